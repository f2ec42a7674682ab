/*
 * Turns an AppError into what leaves the core: a fixed machine word and an English sentence, each
 * chosen by a switch on the kind. The text and JSON forms are built from those two, so a wording
 * changed in message() changes in both. Operating system failures enter here as Io errors carrying
 * the system's description.
 */
#include "core/error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace ovik {

std::string_view AppError::code() const {
  switch (kind_) {
    case Kind::InvalidUrl:
      return "invalid_url";
    case Kind::Http:
      return "http";
    case Kind::NeedsRefresh:
      return "needs_refresh";
    case Kind::Network:
      return "network";
    case Kind::RangeIgnored:
      return "range_ignored";
    case Kind::Io:
      return "io";
    case Kind::Db:
      return "db";
    case Kind::NotFound:
      return "not_found";
    case Kind::Other:
      return "other";
  }
  // Reached only when kind_ holds a value outside the enumeration.
  return "other";
}

std::string AppError::message() const {
  switch (kind_) {
    case Kind::InvalidUrl:
      return "That doesn't look like a link.";
    case Kind::Http:
      return fmt::format("The server answered {}.", status_);
    case Kind::NeedsRefresh:
      return fmt::format("The link has expired or needs a login (server answered {}).", status_);
    case Kind::Network:
      // Text from network_sentence() stands alone; network("timed out") reads "Couldn't reach the
      // server: timed out".
      return whole_sentence_ ? text_ : "Couldn't reach the server: " + text_;
    case Kind::RangeIgnored:
      return "The server stopped honouring byte ranges, so this download has to start over.";
    case Kind::Io:
      return "Disk error: " + text_;
    case Kind::Db:
      return "Database error: " + text_;
    case Kind::NotFound:
      return "Not found.";
    case Kind::Other:
      return text_;
  }
  return text_;
}

std::string app_error_display(const AppError& e) {
  return e.message();
}

nlohmann::ordered_json serialize_app_error(const AppError& e) {
  nlohmann::ordered_json j;
  j["code"] = std::string(e.code());
  j["message"] = e.message();
  return j;
}

AppError app_error_from_io(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  // The text is copied into a std::string here, while buf is still alive.
  return AppError::io(text);
}

AppError app_error_from_io(std::string description) {
  return AppError::io(std::move(description));
}

}  // namespace ovik
