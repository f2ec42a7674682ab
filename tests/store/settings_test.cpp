/*
 * Checks how the settings readers and the writer treat the JSON text kept in the `settings` table,
 * against a store that each test builds for itself. Values go in through `set_setting`, or through
 * `put_raw` when the text must get past the table's check, and come back through the typed readers
 * or `load_settings`. A reader hides bad text and database errors behind a default or nullopt,
 * while the writer and `load_settings` report a database failure as an error with code "db".
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "store/settings.hpp"
#include "support/temp_store.hpp"

using namespace ovik;
using ovik::test::scalar;
using ovik::test::TempStore;

namespace {

// Stores `text` as it is, even when it is not JSON (as a damaged or foreign file might hold it).
void put_raw(Db& db, std::string_view key, std::string_view text) {
  // The check is switched off for this one insert. It goes back on before the insert's own result
  // is looked at, so a failed insert can't leave the connection accepting non-JSON text in the
  // later steps of the test.
  auto r = db.with([&](Conn& c) -> Status {
    if (auto e = c.exec("PRAGMA ignore_check_constraints = ON"); !e) return e;
    auto w = c.run("INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?1, ?2, 1)",
                   key, text);
    if (auto e = c.exec("PRAGMA ignore_check_constraints = OFF"); !e) return e;
    if (!w) return fail(w.error());
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();
}

}  // namespace

TEST(Settings, IntegerReaderTakesOnlyPlainDecimalIntegers) {
  TempStore s;
  ASSERT_TRUE(s.db);
  // The absent case must stay first: the later rows write key "k" and nothing deletes it between
  // rounds. The last four rows sit on the edges of int64_t: 9223372036854775807 is read as it is,
  // one more doesn't fit and gives the default 3 instead of a clamped or wrapped number.
  const std::vector<std::pair<std::optional<std::string>, int64_t>> cases = {
      // stored text (nullopt: absent) -> result with the default 3
      {std::nullopt, 3},
      {"null", 3},
      {"\"3\"", 3},
      {"3.0", 3},
      {"1e3", 3},
      {" 3", 3},
      {"3 ", 3},
      {"", 3},
      {"-", 3},
      {"+-3", 3},
      {"0x10", 3},
      {"true", 3},
      {"12", 12},
      {"-4", -4},
      {"+7", 7},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 3},
      {"-9223372036854775809", 3},
  };
  for (const auto& [stored, want] : cases) {
    if (stored) put_raw(*s, "k", *stored);
    EXPECT_EQ(setting_i64(*s, "k", 3), want) << (stored ? "'" + *stored + "'" : "absent");
  }
  // The seeded speed limit is null: no limit.
  EXPECT_EQ(setting_i64(*s, "global_speed_limit_bps", 0), 0);
  // The seeded 8 differs from the default 1, so this fails if the reader falls back although a
  // good value is stored.
  EXPECT_EQ(setting_i64(*s, "connections_per_download", 1), 8);
}

TEST(Settings, BooleanAndStringReadersFallBackOnEveryOtherValue) {
  TempStore s;
  ASSERT_TRUE(s.db);
  // Seeded as the JSON string "normal": reads as the caller's default until a boolean is saved.
  EXPECT_TRUE(setting_bool(*s, "show_progress_dialog", true));
  EXPECT_FALSE(setting_bool(*s, "show_progress_dialog", false));
  ASSERT_TRUE(set_setting(*s, "show_progress_dialog", "false"));
  EXPECT_FALSE(setting_bool(*s, "show_progress_dialog", true));

  EXPECT_EQ(setting_string(*s, "theme"), "system");
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> strings = {
      {std::nullopt, std::nullopt},  {"5", std::nullopt},           {"null", std::nullopt},
      {"[\"a\"]", std::nullopt},     {"dark", std::nullopt},        {" \"dark\" ", "dark"},
      {"\"a\\u00e9\"", "a\xc3\xa9"}, {"\"a\" \"b\"", std::nullopt},
  };
  for (const auto& [stored, want] : strings) {
    SCOPED_TRACE(stored.value_or("absent"));
    if (stored) put_raw(*s, "str", *stored);
    EXPECT_EQ(setting_string(*s, "str"), want);
    // The raw reader hands back the stored text unchanged, blanks and broken JSON included.
    EXPECT_EQ(setting_json(*s, "str"), stored);
    // Asking with both defaults tells a real fallback from a reader that gives one fixed answer.
    EXPECT_TRUE(setting_bool(*s, "str", true));
    EXPECT_FALSE(setting_bool(*s, "str", false));
  }
  // Reading never writes a default back.
  EXPECT_EQ(scalar(*s, "SELECT count(*) FROM settings WHERE key = 'never_set'"), 0);
  EXPECT_EQ(setting_i64(*s, "never_set", 1), 1);
  EXPECT_EQ(scalar(*s, "SELECT count(*) FROM settings WHERE key = 'never_set'"), 0);
}

TEST(Settings, WritesReplaceOneRowAndRefuseTextThatIsNotJson) {
  TempStore s;
  ASSERT_TRUE(s.db);
  ASSERT_TRUE(set_setting(*s, "theme", "\"dark\""));
  const int64_t first = scalar(*s, "SELECT updated_at FROM settings WHERE key = 'theme'");
  ASSERT_TRUE(set_setting(*s, "theme", "\"light\""));
  EXPECT_EQ(scalar(*s, "SELECT count(*) FROM settings WHERE key = 'theme'"), 1);
  // Not a strict comparison, because both writes can fall on the same clock reading.
  EXPECT_GE(scalar(*s, "SELECT updated_at FROM settings WHERE key = 'theme'"), first);
  EXPECT_EQ(setting_string(*s, "theme"), "light");

  // Without quotes the word is not JSON, so the write is refused and the row keeps "light".
  auto bad = set_setting(*s, "theme", "normal");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), "db");
  EXPECT_EQ(setting_string(*s, "theme"), "light");
}

TEST(Settings, LoadSettingsHoldsUnparseableValuesAsNull) {
  TempStore s;
  ASSERT_TRUE(s.db);
  put_raw(*s, "broken", "{not json");
  auto all = load_settings(*s);
  ASSERT_TRUE(all) << all.error().message();
  // The 18 seeded rows and "broken" make 19, so a setting added to the seed changes this number.
  // One bad value doesn't fail the load or drop its key.
  EXPECT_EQ(all->size(), 19u);
  EXPECT_TRUE(all->at("broken").is_null());
  EXPECT_EQ(all->at("min_split_bytes"), 1048576);
  EXPECT_EQ(all->at("theme"), "system");
  EXPECT_EQ(all->at("grabber_check_online"), true);
}

TEST(Settings, AnUnreadableTableFailsLoadingButReadersGiveDefaults) {
  TempStore s;
  ASSERT_TRUE(s.db);
  ASSERT_TRUE(s->with([](Conn& c) { return c.exec("DROP TABLE settings"); }));
  auto all = load_settings(*s);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().code(), "db");
  EXPECT_EQ(setting_i64(*s, "max_parallel_downloads", 4), 4);
  EXPECT_TRUE(setting_bool(*s, "auto_extract", true));
  EXPECT_EQ(setting_string(*s, "theme"), std::nullopt);
  EXPECT_EQ(setting_json(*s, "theme"), std::nullopt);
  EXPECT_EQ(set_setting(*s, "theme", "\"dark\"").error().code(), "db");
}
