/*
 * Covers creating, renaming, deleting and listing download categories on a store that starts with
 * six built-in ones. Names are unique without regard to letter case, and built-in categories can
 * be edited but not deleted. Most tests change a category through the store calls and then read
 * the list back, where the position identifies the built-in ones.
 */
#include <gtest/gtest.h>

#include "download_rows.hpp"
#include "store/categories.hpp"
#include "support/temp_store.hpp"

namespace ovik {
namespace {

// The tests append the refused name in quotes as the caller typed it, so "VIDEO" is reported and
// not the stored "Video".
const std::string kTaken = "There's already a category called ";
const std::string kBuiltin =
    "Built-in categories can't be deleted. You can change their folder and file types.";

// File types are kept as given: neither the capitals of "EPUB" nor the dot of ".mobi" is changed.
TEST(Categories, CreateListsAfterTheBuiltIns) {
  test::TempStore store;
  auto id = create_category(*store, "Books", {"EPUB", ".mobi"}, "/home/u/Books");
  ASSERT_TRUE(id) << id.error().message();
  auto all = list_categories(*store);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 7u);
  EXPECT_EQ(all->front().name, "General");
  EXPECT_EQ(all->back(), (Category{*id, "Books", {"EPUB", ".mobi"}, "/home/u/Books", false}));
  EXPECT_EQ(test::scalar(*store, "SELECT sort_order FROM categories WHERE name = 'Books'"), 6);
  EXPECT_EQ(test::dump(*store,
                       "SELECT file_types, site_patterns FROM categories "
                       "WHERE name = 'Books'"),
            "[\"EPUB\",\".mobi\"]|[]|\n");
  nlohmann::ordered_json j = all->back();
  EXPECT_EQ(j.dump(), R"({"id":")" + *id +
                          R"(","name":"Books","fileTypes":["EPUB",".mobi"],)"
                          R"("defaultDir":"/home/u/Books","isBuiltin":false})");
}

TEST(Categories, NameRefusals) {
  test::TempStore store;
  auto books = *create_category(*store, "Books", {}, "/b");
  auto dup = create_category(*store, "VIDEO", {}, "/v");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code(), "other");
  EXPECT_EQ(dup.error().message(), kTaken + "\"VIDEO\".");

  // A category does not clash with itself, so saving it under its own name, or with other
  // capitals, is allowed.
  EXPECT_TRUE(update_category(*store, books, "Books", {}, "/b"));
  EXPECT_TRUE(update_category(*store, books, "BOOKS", {}, "/b"));
  auto clash = update_category(*store, books, "music", {}, "/b");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message(), kTaken + "\"music\".");
  // The refused rename must leave the last accepted spelling.
  EXPECT_EQ(list_categories(*store)->back().name, "BOOKS");

  for (auto r : {update_category(*store, "nope", "X", {}, "/x"), delete_category(*store, "nope")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "not_found");
  }
}

TEST(Categories, BuiltInsAreProtected) {
  test::TempStore store;
  auto video = list_categories(*store)->at(4);
  ASSERT_EQ(video.name, "Video");
  ASSERT_TRUE(video.is_builtin);
  auto refused = delete_category(*store, video.id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "other");
  EXPECT_EQ(refused.error().message(), kBuiltin);
  EXPECT_EQ(list_categories(*store)->size(), 6u);

  // A built-in category takes a new name, folder and types, and keeps its position and its
  // built-in mark.
  ASSERT_TRUE(update_category(*store, video.id, "Films", {"mkv"}, "/films"));
  EXPECT_EQ(list_categories(*store)->at(4), (Category{video.id, "Films", {"mkv"}, "/films", true}));
}

TEST(Categories, DeleteLeavesDownloadsWithoutCategory) {
  test::TempStore store;
  auto id = *create_category(*store, "Books", {"epub"}, "/b");
  auto row = test::new_row("a.epub");
  row.category_id = id;
  auto dl = test::add(*store, row);
  ASSERT_TRUE(delete_category(*store, id));
  EXPECT_EQ(list_categories(*store)->size(), 6u);
  // The download itself stays; only its link to the category is cleared.
  EXPECT_EQ(get_download(*store, dl)->category_id, std::nullopt);
}

TEST(Categories, UnreadableFileTypesListEmpty) {
  test::TempStore store;
  // Valid JSON of the wrong shape: an object, an array of numbers and a bare string. The outer
  // quotes belong to SQL. The category must stay listed, just without types.
  for (auto bad : {"'{\"a\":1}'", "'[1,2]'", "'\"zip\"'"}) {
    test::sql(*store,
              std::string("UPDATE categories SET file_types = ") + bad + " WHERE name = 'Music'");
    auto music = list_categories(*store)->at(3);
    EXPECT_EQ(music.name, "Music");
    EXPECT_TRUE(music.file_types.empty()) << bad;
  }
}

}  // namespace
}  // namespace ovik
