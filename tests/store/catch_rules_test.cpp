/*
 * Checks the two settings lists that are saved as a whole: catch rules and per-server connection
 * limits. Each replace call swaps the full contents, merging entries that differ only in letter
 * case, and the list calls read the result back sorted. The two differ in which duplicate wins:
 * the first for rules, the last for limits.
 */
#include <gtest/gtest.h>

#include "download_rows.hpp"
#include "store/catch_rules.hpp"
#include "store/server_limits.hpp"
#include "support/temp_store.hpp"

namespace ovik {
namespace {

TEST(CatchRules, SeededStoreListsFileTypesSorted) {
  test::TempStore store;
  auto rules = list_catch_rules(*store);
  ASSERT_TRUE(rules) << rules.error().message();
  EXPECT_EQ(rules->file_types.size(), 39u);
  EXPECT_EQ(rules->file_types.front(), "7z");  // digits before letters
  EXPECT_TRUE(rules->site_exceptions.empty());
}

TEST(CatchRules, ReplaceKeepsFirstSpellingPerKind) {
  test::TempStore store;
  // Marks the seeded rows so that any row surviving the replacement can be found by its id or
  // time.
  test::sql(*store, "UPDATE catch_rules SET id = 'old-' || id, created_at = 1");
  ASSERT_TRUE(replace_catch_rules(*store, {"zip", "MKV", "Zip", "7z", "iso"},
                                  {"Media.example", "zip", "media.EXAMPLE"}));
  auto rules = list_catch_rules(*store);
  ASSERT_TRUE(rules);
  // "Zip" repeats "zip" and is dropped, and sorting ignores case, so MKV stands between iso and
  // zip. Duplicates are judged per kind: "zip" is also kept as a site, which makes 4 + 2 = 6 rows.
  EXPECT_EQ(rules->file_types, (std::vector<std::string>{"7z", "iso", "MKV", "zip"}));
  EXPECT_EQ(rules->site_exceptions, (std::vector<std::string>{"Media.example", "zip"}));
  EXPECT_EQ(test::scalar(*store, "SELECT count(*) FROM catch_rules"), 6);
  EXPECT_EQ(test::scalar(
                *store, "SELECT count(*) FROM catch_rules WHERE id LIKE 'old-%' OR created_at = 1"),
            0);

  // Disabled rules are not listed; two empty lists empty the table.
  test::sql(*store, "UPDATE catch_rules SET enabled = 0 WHERE pattern = 'iso'");
  EXPECT_EQ(list_catch_rules(*store)->file_types, (std::vector<std::string>{"7z", "MKV", "zip"}));
  ASSERT_TRUE(replace_catch_rules(*store, {}, {}));
  EXPECT_EQ(test::scalar(*store, "SELECT count(*) FROM catch_rules"), 0);
  EXPECT_EQ(*list_catch_rules(*store), CatchRules{});
}

TEST(ServerLimits, ReplaceKeepsLastSpellingAndRollsBack) {
  test::TempStore store;
  ASSERT_TRUE(
      replace_server_limits(*store, {{"b.example", 3}, {"*.Files.example", 4}, {"B.EXAMPLE", 6}}));
  auto limits = list_server_limits(*store);
  ASSERT_TRUE(limits);
  // "B.EXAMPLE" with 6 replaces "b.example" with 3, spelling included.
  EXPECT_EQ(*limits, (std::vector<ServerLimit>{{"*.Files.example", 4}, {"B.EXAMPLE", 6}}));
  auto saved = test::dump(*store, "SELECT * FROM server_limits ORDER BY host_pattern");

  // Values just outside the accepted range. The bad entry comes second, so the valid one before
  // it, and the removal of the old rows, must be undone as well.
  for (int64_t bad : {0, 33}) {
    auto r = replace_server_limits(*store, {{"c.example", 2}, {"d.example", bad}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "db");
    EXPECT_EQ(test::dump(*store, "SELECT * FROM server_limits ORDER BY host_pattern"), saved);
  }
}

TEST(ServerLimits, Json) {
  ServerLimit l{"*.example.com", 4};
  EXPECT_EQ(nlohmann::ordered_json(l).dump(), R"({"host":"*.example.com","maxConnections":4})");
  EXPECT_EQ(nlohmann::json::parse(R"({"maxConnections":2,"host":"a"})").get<ServerLimit>(),
            (ServerLimit{"a", 2}));
  // A missing limit is an error and is not filled in with a default.
  EXPECT_THROW(nlohmann::json::parse(R"({"host":"a"})").get<ServerLimit>(),
               nlohmann::json::exception);
}

}  // namespace
}  // namespace ovik
