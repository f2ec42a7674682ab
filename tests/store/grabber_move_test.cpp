/*
 * Runs move_links_to_downloads, which turns confirmed grabber links into download rows, against
 * temporary stores. The tests make packages with grab, read the stored links back through
 * links_in, wrap them with confirmed and compare the returned ids, the package rows and raw SQL
 * dumps. The rule under test is that a fully confirmed package changes stage under its own id,
 * while a partly confirmed one gets a new downloads package beside it. A call keeps all of its
 * work or none, and it also removes grabber packages left without links.
 */
#include <gtest/gtest.h>

#include "download_rows.hpp"
#include "grabber_rows.hpp"
#include "store/grabber_move.hpp"
#include "store/packages.hpp"
#include "store/segments.hpp"
#include "support/temp_store.hpp"

namespace ovik {
namespace {

using test::dump;
using test::grab;
using test::links_in;
using test::sql;

// An empty file_name falls back to the link's own name. The folder is the same for all items, so
// two items clash as soon as their file names match; tests that repeat a link pass different
// names.
ConfirmedLink confirmed(const GrabbedLink& l, std::string file_name = "") {
  return ConfirmedLink{l, "/home/u/Downloads", file_name.empty() ? l.name : file_name,
                       std::nullopt};
}

// Whole rows ordered by id, so two equal results mean that nothing in these three tables was
// added, removed or changed in between.
std::string everything(Db& db) {
  return dump(db, "SELECT * FROM packages ORDER BY id") +
         dump(db, "SELECT * FROM downloads ORDER BY id") +
         dump(db, "SELECT * FROM grabbed_links ORDER BY id");
}

TEST(MoveLinks, EveryLinkOfAPackageMovesThePackageItself) {
  test::TempStore store;
  auto pkg = grab(*store, "pkg", {"https://Files.example/a.bin?y=2&x=1", "https://f.example/b"});
  // One package is stored, so no WHERE is needed. The old updated_at of 1 lets the later
  // 'updated_at > 1' show that the move stamped the row.
  sql(*store,
      "UPDATE packages SET comment = 'note', priority = 1, extract = 0, auto_start = 0, "
      "password_enc = x'0102', updated_at = 1");
  // page_url and referrer get values here so that the empty ones found on the download show they
  // are not carried over.
  sql(*store,
      "UPDATE grabbed_links SET size_bytes = 10, resumable = 1, page_url = 'p', referrer = 'r'");
  auto links = links_in(*store, pkg);

  // Given in reverse of the stored order: ids[0] belongs to links[1] and ids[1] to links[0], which
  // is why the first link's download is read from ids[1].
  auto ids = move_links_to_downloads(*store, {confirmed(links[1]), confirmed(links[0], "a.bin")});
  ASSERT_TRUE(ids) << ids.error().message();
  ASSERT_EQ(ids->size(), 2u);

  auto moved = get_package(*store, pkg);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->stage, PackageStage::Downloads);
  EXPECT_EQ(moved->sort_order, 1);
  EXPECT_EQ(moved->comment, "note");
  EXPECT_EQ(moved->priority, 1);
  EXPECT_EQ(*get_package_extract(*store, pkg), false);
  EXPECT_EQ(*get_package_password(*store, pkg), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(dump(*store, "SELECT auto_start, updated_at > 1 FROM packages"), "0|1|\n");
  EXPECT_EQ(test::scalar(*store, "SELECT count(*) FROM grabbed_links"), 0);

  auto a = get_download(*store, (*ids)[1]);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->url, "https://Files.example/a.bin?y=2&x=1");
  EXPECT_EQ(a->file_name, "a.bin");
  EXPECT_EQ(a->status, DownloadStatus::Paused);
  EXPECT_EQ(a->downloaded_bytes, 0);
  EXPECT_EQ(a->size_bytes, 10);
  EXPECT_EQ(a->resumable, true);
  EXPECT_EQ(a->package_id, pkg);
  EXPECT_EQ(a->host, "files.example");
  EXPECT_EQ(a->page_url, std::nullopt);
  EXPECT_EQ(a->referrer, std::nullopt);
  // The package's priority of 1 stays with the package; the download starts at 0.
  EXPECT_EQ(a->priority, 0);
  // The url keeps its spelling while url_key lower-cases the host and sorts the query, y=2&x=1
  // becoming x=1&y=2.
  EXPECT_EQ(dump(*store, "SELECT url_key, sort_order, updated_at = created_at FROM downloads" +
                             test::where_id(a->id)),
            "https://files.example/a.bin?x=1&y=2|1|1|\n");
  auto in_order = list_package_downloads(*store, pkg);
  ASSERT_TRUE(in_order);
  ASSERT_EQ(in_order->size(), 2u);
  EXPECT_EQ((*in_order)[0].id, (*ids)[1]);  // the links' order, not the input's
  EXPECT_TRUE(list_segments(*store, a->id)->empty());
  EXPECT_EQ(test::scalar(*store, "SELECT count(*) FROM url_history"), 0);
}

TEST(MoveLinks, SomeLinksOfAPackageGoToACopy) {
  test::TempStore store;
  // Takes place 1 in the downloads list, so the copy must come at 2 and the package moved whole at
  // 3.
  auto existing =
      *create_package(*store, NewPackage{"dl", "/home/u/Downloads", PackageStage::Downloads,
                                         LinkSource::Manual, std::nullopt, false});
  auto big = grab(
      *store, "big",
      {"https://a.example/1", "https://a.example/2", "https://a.example/3", "https://a.example/4"});
  auto small = grab(*store, "small", {"https://b.example/1"});
  sql(*store,
      "UPDATE packages SET comment = 'note', priority = -1, extract = 1, auto_start = 0, "
      "password_enc = x'01', auto_folder = 0, source = 'crawl' WHERE id = '" +
          big + "'");
  auto b = links_in(*store, big);
  auto s = links_in(*store, small);

  // The items of one package need not be adjacent; all go to the target chosen at the first.
  auto ids = move_links_to_downloads(
      *store, {confirmed(b[2], "big3"), confirmed(s[0], "small1"), confirmed(b[0], "big1")});
  ASSERT_TRUE(ids) << ids.error().message();
  auto downloads = list_packages(*store, PackageStage::Downloads);
  ASSERT_TRUE(downloads);
  ASSERT_EQ(downloads->size(), 3u);
  EXPECT_EQ((*downloads)[0].id, existing);
  const Package& copy = (*downloads)[1];
  EXPECT_EQ((*downloads)[2].id, small);  // moved whole, placed after the copy
  EXPECT_EQ(copy.sort_order, 2);
  EXPECT_EQ((*downloads)[2].sort_order, 3);
  EXPECT_NE(copy.id, big);
  EXPECT_EQ(copy.name, "big");
  EXPECT_EQ(copy.comment, "note");
  EXPECT_EQ(copy.priority, -1);
  EXPECT_FALSE(copy.auto_folder);
  EXPECT_EQ(copy.source, LinkSource::Crawl);
  // Extraction, password and auto_start are not copied: the source holds 1, x'01' and 0, the copy
  // reads unset, unset and 1.
  EXPECT_EQ(*get_package_extract(*store, copy.id), std::nullopt);
  EXPECT_EQ(*get_package_password(*store, copy.id), std::nullopt);
  EXPECT_EQ(dump(*store, "SELECT auto_start FROM packages" + test::where_id(copy.id)), "1|\n");
  auto in_copy = list_package_downloads(*store, copy.id);
  ASSERT_EQ(in_copy->size(), 2u);
  // b[0] was the third item but is the first link of its package, so its download leads the copy.
  EXPECT_EQ((*in_copy)[0].id, (*ids)[2]);

  // The grabber package keeps its id, its other links and its own settings.
  auto rest = links_in(*store, big);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].id, b[1].id);
  EXPECT_EQ(get_package(*store, big)->stage, PackageStage::Grabber);
  EXPECT_EQ(*get_package_extract(*store, big), true);

  // A second partial confirmation makes a further copy.
  ASSERT_TRUE(move_links_to_downloads(*store, {confirmed(b[1], "big2")}));
  // One existing package, the first copy, small and the second copy make 4; b[3] is the link still
  // waiting.
  EXPECT_EQ(list_packages(*store, PackageStage::Downloads)->size(), 4u);
  EXPECT_EQ(links_in(*store, big).size(), 1u);
}

// A package moves whole only when every one of its stored links is among the items; otherwise
// it is copied and what was left out stays waiting in the grabber.
TEST(MoveLinks, WhatCountsAsTheWholePackage) {
  struct Case {
    const char* what;
    int links;               // stored links of the package
    std::vector<int> items;  // indexes into them; -1: a link no longer stored
    bool moves_whole;
    int64_t still_waiting;
  } cases[] = {
      {"all of them", 2, {1, 0}, true, 0},
      {"one left out", 2, {0}, false, 1},
      {"the only link named twice", 1, {0, 0}, false, 0},
      {"one named twice, the other left out", 2, {0, 0}, false, 1},
      {"a gone link standing in for one left out", 2, {0, -1}, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempStore store;
    std::vector<std::string> urls;
    for (int i = 0; i < c.links; ++i) urls.push_back("https://a.example/" + std::to_string(i));
    auto pkg = grab(*store, "p", urls);
    auto links = links_in(*store, pkg);
    std::vector<ConfirmedLink> items;
    for (size_t i = 0; i < c.items.size(); ++i) {
      // A gone link is links[0] under an id that is not stored; it keeps its package_id, so it
      // still points at the package. With {0, -1} there are two items for two stored links, and
      // comparing counts alone would wrongly move the package whole.
      GrabbedLink l = c.items[i] < 0 ? links[0] : links[c.items[i]];
      if (c.items[i] < 0) l.id = "gone";
      // Names go by position, f0 and f1, since a link named twice would otherwise ask for one file
      // name twice in the same folder.
      items.push_back(confirmed(l, "f" + std::to_string(i)));
    }
    auto ids = move_links_to_downloads(*store, items);
    ASSERT_TRUE(ids) << ids.error().message();
    EXPECT_EQ(ids->size(), items.size());
    auto p = get_package(*store, pkg);
    EXPECT_EQ(p && p->stage == PackageStage::Downloads, c.moves_whole);
    EXPECT_EQ(test::scalar(*store, "SELECT count(*) FROM downloads"),
              static_cast<int64_t>(items.size()));
    // Never a waiting link inside a downloads package.
    EXPECT_EQ(test::scalar(*store,
                           "SELECT count(*) FROM grabbed_links g JOIN packages p "
                           "ON p.id = g.package_id WHERE p.stage <> 'grabber'"),
              0);
    EXPECT_EQ(test::scalar(*store, "SELECT count(*) FROM grabbed_links"), c.still_waiting);
    // The grabber package stays while it still holds links, and only then.
    if (!c.moves_whole) {
      EXPECT_EQ(p.has_value(), c.still_waiting > 0);
    }
  }
}

TEST(MoveLinks, AFailedMoveLeavesNothingBehind) {
  test::TempStore store;
  test::add(*store, test::new_row("Taken.bin"));  // unfinished, in /home/u/Downloads
  auto whole = grab(*store, "whole", {"https://a.example/1"});
  auto part = grab(*store, "part", {"https://a.example/2", "https://a.example/3"});
  ASSERT_TRUE(
      create_package(*store, test::grabber_package("idle")));  // empty: the sweep would take it
  auto w = links_in(*store, whole);
  auto p = links_in(*store, part);
  struct Case {
    const char* what;
    ConfirmedLink last;
  } cases[] = {
      {"a name taken in the folder", confirmed(p[1], "TAKEN.BIN")},
      {"an unknown category",
       [&] {
         auto c = confirmed(p[1]);
         c.category_id = "nope";
         return c;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The bad item comes last, after one package that would move whole and one that would be
    // copied, so leftovers of either would show. Both cases can share the store because a failed
    // call changes nothing.
    auto before = everything(*store);
    auto r = move_links_to_downloads(*store, {confirmed(w[0]), confirmed(p[0]), c.last});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "db");
    // Covers the idle package too, which a successful call would have removed.
    EXPECT_EQ(everything(*store), before);
  }
}

TEST(MoveLinks, EmptyInputStillSweepsEmptyGrabberPackages) {
  test::TempStore store;
  auto idle = *create_package(*store, test::grabber_package("idle"));
  auto busy = grab(*store, "busy", {"https://a.example/1"});
  auto ids = move_links_to_downloads(*store, {});
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_TRUE(ids->empty());
  EXPECT_FALSE(get_package(*store, idle));
  EXPECT_TRUE(get_package(*store, busy));
  EXPECT_TRUE(list_packages(*store, PackageStage::Downloads)->empty());
}

}  // namespace
}  // namespace ovik
