/*
 * Checks the watch folder store against a temporary database: adding, refusal of a duplicate, list
 * order, the JSON form and deletion.
 */
#include <gtest/gtest.h>

#include "download_rows.hpp"
#include "store/watch_folders.hpp"
#include "support/temp_store.hpp"

namespace ovik {
namespace {

TEST(WatchFolders, AddListRemove) {
  test::TempStore store;
  // These paths differ only in case or a trailing slash, and each must be accepted as a folder of
  // its own.
  for (auto p : {"/home/u/Links", "/home/u/links", "/home/u/Links/"})
    ASSERT_TRUE(add_watch_folder(*store, p)) << p;
  // Fixed times make the order certain: 5 lists before 10, although the row with 10 was added
  // first.
  test::sql(*store, "UPDATE watch_folders SET created_at = 10 WHERE path = '/home/u/Links'");
  test::sql(*store, "UPDATE watch_folders SET created_at = 5 WHERE path = '/home/u/links'");
  auto again = add_watch_folder(*store, "/home/u/Links");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), "other");
  EXPECT_EQ(again.error().message(), "That folder is already watched.");

  auto all = list_watch_folders(*store);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].path, "/home/u/links");
  EXPECT_EQ((*all)[1].path, "/home/u/Links");
  EXPECT_TRUE((*all)[0].enabled);
  nlohmann::ordered_json j = (*all)[0];
  EXPECT_EQ(j.dump(), R"({"id":")" + (*all)[0].id + R"(","path":"/home/u/links","enabled":true})");

  ASSERT_TRUE(delete_watch_folder(*store, (*all)[0].id));
  // Deleting an unknown id succeeds and removes nothing.
  EXPECT_TRUE(delete_watch_folder(*store, "nope"));
  EXPECT_EQ(list_watch_folders(*store)->size(), 2u);
}

}  // namespace
}  // namespace ovik
