/*
 * Pins the `code`, the display text and the JSON form of `ovik::AppError` values. One table drives
 * each listed factory through the same three checks; two further tests fix the order of the JSON
 * members and the text built from a system error number.
 */
#include <gtest/gtest.h>

#include "core/error.hpp"

using ovik::AppError;

TEST(AppError, CodesAndMessages) {
  struct Case {
    AppError e;
    const char* code;
    const char* message;
  } cases[] = {
      {AppError::invalid_url(), "invalid_url", "That doesn't look like a link."},
      {AppError::http(404), "http", "The server answered 404."},
      {AppError::needs_refresh(410), "needs_refresh",
       "The link has expired or needs a login (server answered 410)."},
      {AppError::network("timed out"), "network", "Couldn't reach the server: timed out"},
      {AppError::range_ignored(), "range_ignored",
       "The server stopped honouring byte ranges, so this download has to start over."},
      {AppError::io("No space left on device"), "io", "Disk error: No space left on device"},
      {AppError::db("locked"), "db", "Database error: locked"},
      {AppError::not_found(), "not_found", "Not found."},
      {AppError::other(""), "other", ""},
      {AppError::other("Choose a folder to save to."), "other", "Choose a folder to save to."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.code(), c.code);
    EXPECT_EQ(ovik::app_error_display(c.e), c.message);
    // The two dumps are compared as text and `ordered_json` keeps insertion order, so a serializer
    // that wrote `message` before `code` would fail here.
    EXPECT_EQ(ovik::serialize_app_error(c.e).dump(),
              nlohmann::ordered_json({{"code", c.code}, {"message", c.message}}).dump());
  }
}

TEST(AppError, JsonKeepsCodeBeforeMessage) {
  EXPECT_EQ(ovik::serialize_app_error(AppError::http(503)).dump(),
            R"({"code":"http","message":"The server answered 503."})");
}

TEST(AppError, IoCarriesTheSystemDescription) {
  // The words after the prefix are the usual system text for ENOENT.
  EXPECT_EQ(ovik::app_error_from_io(ENOENT).message(), "Disk error: No such file or directory");
}
