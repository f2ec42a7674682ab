/*
 * Checks the functions that add, list, change and delete download rows, each test on a store of
 * its own. Rows go in through the add helper, raw SQL then puts them into the state a case needs
 * (status, times, sizes, triggers that force a failure), the function under test runs, and counts
 * or full dumps show what changed. Much of it concerns changes that touch several tables or rows,
 * which must happen whole or not at all: link history, segments, packages and the list of files to
 * remove.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "download_rows.hpp"
#include "store/download_files.hpp"
#include "store/downloads.hpp"
#include "store/segments.hpp"
#include "support/temp_store.hpp"

namespace ovik {
namespace {

using test::add;
using test::new_row;
using test::sql;
using test::where_id;

// Pages read in turn make the whole list, in its order, ties in created time included; a
// download added or removed between two pages moves no other one into or out of a page.
TEST(Downloads, PagesFollowTheListAcrossChanges) {
  test::TempStore store;
  std::vector<std::string> ids;
  for (int i = 0; i < 7; i++) {
    auto id =
        add(*store, new_row(fmt::format("f{}.bin", i), fmt::format("https://h.example/{}", i)));
    // Integer division makes the ties: downloads 0 to 2 get 100, 3 to 5 get 101 and 6 gets 102.
    sql(*store, fmt::format("UPDATE downloads SET created_at = {}", 100 + i / 3) + where_id(id));
    ids.push_back(id);
  }
  auto all = list_downloads(*store);
  ASSERT_TRUE(all) << all.error().message();

  // Reads pages until an empty one comes, calling `between` after each page that had rows. With 7
  // rows and a size of 7 that makes two reads: the full page and the empty one that ends the loop.
  auto read_all = [&](int64_t size, const std::function<void(int)>& between) {
    std::vector<std::string> got;
    std::optional<ListCursor> after;
    for (int page = 0;; page++) {
      auto rows = list_downloads_page(*store, after, size);
      EXPECT_TRUE(rows) << rows.error().message();
      if (!rows || rows->empty()) break;
      for (const auto& d : *rows) got.push_back(d.id);
      // The cursor needs both parts. With the time alone, a page that ends inside the three rows
      // of 101 could not say which of them were already read, and the next page would repeat or
      // skip some.
      after = ListCursor{rows->back().created_at, rows->back().id};
      between(page);
    }
    return got;
  };
  std::vector<std::string> order;
  for (const auto& d : *all) order.push_back(d.id);
  // Sizes 1, 2 and 3 end pages inside a group of equal times, 7 is exactly the list and 50 is more
  // than there is.
  for (int64_t size : {1, 2, 3, 7, 50}) EXPECT_EQ(read_all(size, [](int) {}), order) << size;

  // After the first page: a new download (the newest) and the removal of one already read and
  // of one not yet read. The rest come once each, in order.
  const std::string read_one = order[0];
  // With two rows a page, order[4] would open the third page. Once it is gone, that page holds
  // order[5] and order[6].
  const std::string unread = order[4];
  auto got = read_all(2, [&](int page) {
    if (page != 0) return;
    // Keeps the created time the insert gave it, far above 102, so it sorts before the cursor and
    // no later page shows it.
    add(*store, new_row("new.bin", "https://h.example/new"));
    sql(*store, "DELETE FROM downloads" + where_id(read_one));
    sql(*store, "DELETE FROM downloads" + where_id(unread));
  });
  // The removed read_one stays in the expected list, since the first page had returned it before
  // it was deleted.
  std::vector<std::string> want;
  for (const auto& id : order)
    if (id != unread) want.push_back(id);
  EXPECT_EQ(got, want);
  // A size of 0 is not an error; it gives an empty page.
  EXPECT_TRUE(list_downloads_page(*store, std::nullopt, 0)->empty());
}

TEST(Downloads, InsertListReadAndHistory) {
  test::TempStore store;
  auto a = add(*store, new_row("a.bin", "https://one.example/a.bin"));
  // Makes a the oldest whatever the clock said, as inserts made this quickly may get the same
  // time.
  sql(*store, "UPDATE downloads SET created_at = 1" + where_id(a));
  add(*store, new_row("b.bin", "https://two.example/b.bin"));
  auto c = add(*store, new_row("c.bin", "https://one.example/a.bin"));  // same link as a

  auto all = list_downloads(*store);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ(all->back().id, a);  // newest first; a is the oldest

  // By ids: the rows that exist, each once, in the list's order.
  auto some = list_downloads_by_ids(*store, {a, "nope", c, a});
  ASSERT_TRUE(some) << some.error().message();
  ASSERT_EQ(some->size(), 2u);
  EXPECT_EQ(some->front(), all->front());
  EXPECT_EQ(some->back(), all->back());
  EXPECT_TRUE(list_downloads_by_ids(*store, {})->empty());

  auto got = get_download(*store, c);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->url, "https://one.example/a.bin");
  auto missing = get_download(*store, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "not_found");

  // One history entry per link, stamped with its latest use.
  EXPECT_EQ(test::scalar(*store, "SELECT count(*) FROM url_history"), 2);
  // The entry for the link shared by a and c carries c's created time: the second insert moved the
  // stamp of the existing entry instead of adding one.
  EXPECT_EQ(test::scalar(*store,
                         "SELECT used_at FROM url_history WHERE url = "
                         "'https://one.example/a.bin'"),
            test::scalar(*store, ("SELECT created_at FROM downloads" + where_id(c)).c_str()));
  auto recent = list_url_history(*store, 20);
  ASSERT_TRUE(recent);
  EXPECT_EQ(recent->size(), 2u);
  // With this link set back to 5, the other is the more recent, so a limit of 1 must return that
  // one.
  sql(*store, "UPDATE url_history SET used_at = 5 WHERE url = 'https://one.example/a.bin'");
  recent = list_url_history(*store, 1);
  ASSERT_TRUE(recent);
  EXPECT_EQ(*recent, std::vector<std::string>{"https://two.example/b.bin"});
}

TEST(Downloads, InsertRefusals) {
  test::TempStore store;
  add(*store, new_row("Movie.mkv"));
  // Each row breaks one rule and is valid otherwise: the names x, y and z do not collide with
  // Movie.mkv, so the refusal comes from the field set in that case.
  struct Case {
    const char* what;
    NewDownloadRow row;
  } cases[] = {
      {"same folder and name in another case", new_row("MOVIE.MKV")},
      {"unknown category",
       [] {
         auto r = new_row("x.bin");
         r.category_id = "nope";
         return r;
       }()},
      {"unknown package",
       [] {
         auto r = new_row("y.bin");
         r.package_id = "nope";
         return r;
       }()},
      {"negative size",
       [] {
         auto r = new_row("z.bin");
         r.size_bytes = -1;
         return r;
       }()},
  };
  for (auto& c : cases) {
    auto r = insert_download(*store, c.row);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code(), "db") << c.what;
  }
  // The store is shared by all the cases, so a refused row that stayed behind in any of them would
  // show in this count.
  EXPECT_EQ(test::scalar(*store, "SELECT count(*) FROM downloads"), 1);
  EXPECT_EQ(test::scalar(*store, "SELECT count(*) FROM url_history"), 1);
}

// The row and its history entry are one change: when the second cannot be written, the first
// does not stay behind under a reported failure.
TEST(Downloads, InsertIsAllOrNothing) {
  test::TempStore store;
  // RAISE(ABORT) undoes the failing statement but leaves the transaction open, so a download row
  // already inserted disappears only if insert_download rolls the transaction back.
  sql(*store,
      "CREATE TRIGGER no_history BEFORE INSERT ON url_history "
      "BEGIN SELECT RAISE(ABORT, 'forced'); END");
  auto r = insert_download(*store, new_row("a.bin"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("forced"), std::string::npos);
  EXPECT_EQ(test::scalar(*store, "SELECT count(*) FROM downloads"), 0);
}

TEST(Downloads, UpdatePatch) {
  test::TempStore store;
  auto id = add(*store, new_row("a.bin", "https://first.example/a.bin"));
  // updated_at is set to 1 so that a later touch is sure to show as a difference in the dumps.
  sql(*store,
      "UPDATE downloads SET final_url = 'https://cdn.example/a.bin', updated_at = 1, "
      "status = 'needs_refresh', error_code = 'needs_refresh', error_message = 'old'" +
          where_id(id));
  auto before = test::dump(*store, "SELECT * FROM downloads");

  ASSERT_TRUE(update_download(*store, id, {}));
  auto after_empty = test::dump(*store, "SELECT * FROM downloads");
  // Putting updated_at back to 1 and finding the dump equal to the first one proves that the empty
  // patch changed no other column.
  sql(*store, "UPDATE downloads SET updated_at = 1");
  EXPECT_EQ(test::dump(*store, "SELECT * FROM downloads"), before);
  EXPECT_NE(after_empty, before);  // only updated_at moved

  DownloadPatch p;
  p.url = "https://second.example/a.bin";
  p.description = "notes";
  // A new link turns needs_refresh into paused and clears final_url, which belonged to the old
  // link. The error fields and the host stay as they were; refresh_download_url, tested below,
  // clears the error fields too.
  ASSERT_TRUE(update_download(*store, id, p));
  auto d = get_download(*store, id);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->url, "https://second.example/a.bin");
  EXPECT_EQ(d->status, DownloadStatus::Paused);
  EXPECT_EQ(d->final_url, std::nullopt);
  EXPECT_EQ(d->error_code, "needs_refresh");
  EXPECT_EQ(d->error_message, "old");
  EXPECT_EQ(d->host, "first.example");
  EXPECT_EQ(d->description, "notes");

  // A new link leaves an "error" download in "error".
  sql(*store, "UPDATE downloads SET status = 'error'" + where_id(id));
  p = {};
  p.url = "https://third.example/a.bin";
  ASSERT_TRUE(update_download(*store, id, p));
  EXPECT_EQ(get_download(*store, id)->status, DownloadStatus::Error);

  // A collision with another unfinished download fails; an unknown id is no failure.
  auto other = add(*store, new_row("b.bin"));
  // The patch is emptied first, so that the rename is the one change tried. Both rows have the
  // same folder, and "A.BIN" equals "a.bin" when case is ignored; the first row, in "error", still
  // counts as unfinished.
  p = {};
  p.file_name = "A.BIN";
  auto clash = update_download(*store, other, p);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().code(), "db");
  // The patch still holds the name that clashed above, but no row matches the id, so nothing is
  // changed and the call succeeds.
  EXPECT_TRUE(update_download(*store, "nope", p));
}

TEST(Downloads, RefreshLink) {
  test::TempStore store;
  auto failed = add(*store, new_row("a.bin", "https://old.example/a.bin"));
  auto done = add(*store, new_row("b.bin", "https://old.example/b.bin"));
  sql(*store,
      "UPDATE downloads SET status = 'error', error_code = 'http', "
      "error_message = 'The server answered 503.', referrer = 'https://ref.example/', "
      "final_url = 'https://cdn.example/a.bin'" +
          where_id(failed));
  sql(*store, "UPDATE downloads SET status = 'complete', completed_at = 1" + where_id(done));
  // A dump of the whole row, updated_at included, so that even a mere touch of the finished
  // download would be noticed.
  auto done_before = test::dump(*store, "SELECT * FROM downloads" + where_id(done));

  // Unlike a link set through update_download, this one also takes a download out of "error" and
  // clears its error fields. An absent referrer, page or user agent means keep what is stored, not
  // clear it.
  ASSERT_TRUE(refresh_download_url(*store, failed, "https://new.example/a.bin", std::nullopt,
                                   "https://page.example/", "UA/1"));
  // For a finished download the call reports success but changes nothing, so success alone does
  // not tell a caller that the link was replaced.
  ASSERT_TRUE(refresh_download_url(*store, done, "https://new.example/b.bin", std::nullopt,
                                   std::nullopt, std::nullopt));
  auto d = get_download(*store, failed);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->status, DownloadStatus::Paused);
  EXPECT_EQ(d->url, "https://new.example/a.bin");
  EXPECT_EQ(d->final_url, std::nullopt);
  EXPECT_EQ(d->error_code, std::nullopt);
  EXPECT_EQ(d->error_message, std::nullopt);
  EXPECT_EQ(d->referrer, "https://ref.example/");  // absent: kept
  EXPECT_EQ(d->page_url, "https://page.example/");
  EXPECT_EQ(d->user_agent, "UA/1");
  EXPECT_EQ(d->host, "old.example");
  EXPECT_EQ(test::dump(*store, "SELECT * FROM downloads" + where_id(done)), done_before);
}

TEST(Downloads, ProbeInfoAndTempPath) {
  test::TempStore store;
  auto id = add(*store, new_row("a.bin"));
  // Gives the row a MIME type beforehand, so that the probe call, which passes none, can be seen
  // to keep it.
  sql(*store, "UPDATE downloads SET mime_type = 'text/plain', updated_at = 7" + where_id(id));
  ASSERT_TRUE(set_download_probe_info(*store, id, "https://cdn.example/a.bin", 100, true, "\"e1\"",
                                      std::nullopt, std::nullopt));
  ASSERT_TRUE(set_download_temp_path(*store, id, "/home/u/Downloads/a.bin.part"));
  auto d = get_download(*store, id);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->final_url, "https://cdn.example/a.bin");
  EXPECT_EQ(d->size_bytes, 100);
  EXPECT_EQ(d->resumable, true);
  EXPECT_EQ(d->etag, "\"e1\"");
  EXPECT_EQ(d->mime_type, "text/plain");
  EXPECT_EQ(d->temp_path, "/home/u/Downloads/a.bin.part");

  // A size below what is already on disk breaks the table's check.
  sql(*store, "UPDATE downloads SET downloaded_bytes = 50" + where_id(id));
  auto small = set_download_probe_info(*store, id, "https://cdn.example/a.bin", 10, false,
                                       std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().code(), "db");
  EXPECT_EQ(get_download(*store, id)->size_bytes, 100);
}

TEST(Downloads, TargetTaken) {
  test::TempStore store;
  auto r = new_row("Report.PDF");
  r.save_dir = "/home/u/Docs";
  auto id = add(*store, r);
  // Folder and file name follow different rules: the name is compared without regard to case, the
  // folder with it, after "." and "..", doubled slashes and a trailing slash are resolved.
  struct Case {
    const char* dir;
    const char* name;
    bool taken;
  } cases[] = {
      {"/home/u/Docs", "report.pdf", true},
      {"/home/u/docs", "Report.PDF", false},  // folders compare with their case
      // One folder written other ways (the stored text stays as given).
      {"/home/u/Docs/", "Report.PDF", true},
      {"/home/u/./Docs//", "Report.PDF", true},
      {"/home/u/x/../Docs", "Report.PDF", true},
      {"/home/u/Docs", "Report.pdf.part", false},
  };
  for (const auto& c : cases) {
    auto t = download_target_taken(*store, c.dir, c.name);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, c.taken) << c.dir << " " << c.name;
  }
  // Passing a download's own id leaves it out of the check, so a row does not clash with itself.
  EXPECT_FALSE(*download_target_taken(*store, "/home/u/Docs", "report.pdf", id));
  // A finished download no longer holds its target: the same question that was answered with true
  // above now gets false.
  sql(*store, "UPDATE downloads SET status = 'complete', completed_at = 1");
  EXPECT_FALSE(*download_target_taken(*store, "/home/u/Docs", "report.pdf"));
}

TEST(Downloads, FindResumableTwin) {
  test::TempStore store;
  // name, status, size, downloaded bytes, updated_at
  struct Row {
    const char* dir;
    const char* status;
    const char* size;
    int64_t done;
    int64_t updated;
  } rows[] = {
      {"/a", "paused", "100", 10, 50},         // candidate, newest paused
      {"/b", "needs_refresh", "100", 10, 20},  // candidate, wins: needs_refresh first
      {"/c", "error", "100", 10, 10},          // candidate
      {"/d", "queued", "100", 10, 90},         // not continuable
      {"/e", "downloading", "100", 10, 90},   {"/f", "paused", "100", 0, 90},  // nothing downloaded
      {"/g", "paused", "NULL", 10, 90},                                        // size unknown
      {"/h", "paused", "101", 10, 90},                                         // other size
  };
  std::vector<std::string> ids;
  for (const auto& r : rows) {
    auto row = new_row("Big.ISO");
    // A folder for each row, since unfinished downloads of one name in one folder would be refused
    // on insert.
    row.save_dir = r.dir;
    ids.push_back(add(*store, row));
    sql(*store, std::string("UPDATE downloads SET size_bytes = ") + r.size +
                    ", downloaded_bytes = " + std::to_string(r.done) + ", status = '" + r.status +
                    "', updated_at = " + std::to_string(r.updated) + where_id(ids.back()));
  }
  // Without a size there is no match, not even with /g, whose own size is unknown: two unknown
  // sizes do not count as equal.
  auto none = find_resumable_download(*store, "big.iso", std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto found = find_resumable_download(*store, "big.iso", 100);
  ASSERT_TRUE(found && *found);
  // /b wins although it was updated at 20 and /a at 50: the status is weighed before the time.
  EXPECT_EQ((*found)->id, ids[1]);
  sql(*store, "DELETE FROM downloads" + where_id(ids[1]));
  found = find_resumable_download(*store, "BIG.iso", 100);
  ASSERT_TRUE(found && *found);
  // With /b deleted, /a and /c remain as candidates, and the paused one comes before the one in
  // "error".
  EXPECT_EQ((*found)->id, ids[0]);
  // No match is a success holding an empty value, so the result and its content are checked apart.
  found = find_resumable_download(*store, "big.iso", 5);
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
}

TEST(Downloads, PriorityAllOrNothing) {
  test::TempStore store;
  auto a = add(*store, new_row("a.bin"));
  auto b = add(*store, new_row("b.bin"));
  // The unknown id in the middle is passed over: it neither fails the call nor keeps b, which
  // follows it, from being changed.
  ASSERT_TRUE(set_downloads_priority(*store, {a, "nope", b}, 2));
  EXPECT_EQ(test::scalar(*store, "SELECT count(*) FROM downloads WHERE priority = 2"), 2);

  auto bad = set_downloads_priority(*store, {a, b}, 3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), "db");
  // The second row would fail on its own; the first is rolled back with it.
  sql(*store, "CREATE TRIGGER no_b BEFORE UPDATE OF priority ON downloads WHEN old.id = '" + b +
                  "' BEGIN SELECT RAISE(ABORT, 'forced'); END");
  ASSERT_FALSE(set_downloads_priority(*store, {a, b}, -1));
  EXPECT_EQ(test::scalar(*store, "SELECT count(*) FROM downloads WHERE priority = 2"), 2);
}

TEST(Downloads, DeleteTakesSegmentsAndEmptyPackages) {
  test::TempStore store;
  // One package for each outcome: mine loses its last download, stale never had one, kept still
  // has one, and grab is empty too but in the grabber stage.
  sql(*store,
      "INSERT INTO packages (id, name, save_dir, stage, created_at, updated_at) VALUES "
      "('mine', 'm', '/d', 'downloads', 1, 1), ('stale', 's', '/d', 'downloads', 1, 1), "
      "('kept', 'k', '/d', 'downloads', 1, 1), ('grab', 'g', '/d', 'grabber', 1, 1);"
      "INSERT INTO archive_sets (id, package_id, kind, name, first_part, created_at, updated_at)"
      " VALUES ('set', 'mine', 'zip', 'a', '/d/a.zip', 1, 1)");
  auto gone = new_row("a.bin");
  gone.package_id = "mine";
  auto id = add(*store, gone);
  auto stays = new_row("b.bin");
  stays.package_id = "kept";
  add(*store, stays);
  ASSERT_TRUE(insert_segments(*store, id, {{0, 9}, {10, 19}}));

  ASSERT_TRUE(delete_download(*store, id));
  EXPECT_EQ(test::scalar(*store, "SELECT count(*) FROM downloads"), 1);
  EXPECT_EQ(test::scalar(*store, "SELECT count(*) FROM segments"), 0);
  // The clean-up is not limited to the deleted download's package: stale goes along with mine.
  // grab stays, as being empty does not remove a package in the grabber stage.
  EXPECT_EQ(test::dump(*store, "SELECT id FROM packages ORDER BY id"), "grab|\nkept|\n");
  // The archive set belonged to mine and goes with it.
  EXPECT_EQ(test::scalar(*store, "SELECT count(*) FROM archive_sets"), 0);
  EXPECT_TRUE(delete_download(*store, "nope"));
}

// The files a delete leaves are listed with it: each partial file, and when asked each finished
// file, of a row that noted the file it made; never a file of a row that noted none.
TEST(Downloads, DeleteListsTheFilesTheRowsMade) {
  // An identity with no zero in it, to stand apart from the empty FileIdentity{} in the cases
  // below, which counts as having made no file.
  const FileIdentity made{7, 42, 1'700'000'000'123'456'789};
  const struct {
    const char* name;
    const char* status;
    std::optional<FileIdentity> file;
    bool with_files;
    const char* listed;  // the path listed, or nullptr
  } cases[] = {
      {"a partial file", "paused", made, false, "/home/u/Downloads/a.bin.part"},
      {"a finished file, asked for", "complete", made, true, "/home/u/Downloads/a.bin"},
      {"a finished file, not asked for", "complete", made, false, nullptr},
      {"nothing of its own on disk", "paused", FileIdentity{}, true, nullptr},
      {"no file noted", "complete", std::nullopt, true, nullptr},
  };
  test::TempStore store;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same name in each case is possible because the case before has deleted its row; two
    // unfinished ones would collide.
    auto id = add(*store, new_row("a.bin"));
    // Where the case has no identity this call is left out entirely, which differs from noting an
    // empty one.
    if (c.file) {
      ASSERT_TRUE(set_download_part_file(*store, id, "/home/u/Downloads/a.bin.part", *c.file));
    }
    // Compared as a string_view, since == on two char pointers would compare addresses. The
    // finished row has no temp_path, so the path listed for it comes from its folder and file
    // name.
    if (std::string_view(c.status) == "complete") {
      sql(*store, "UPDATE downloads SET status = 'complete', completed_at = 1, temp_path = NULL" +
                      where_id(id));
    }
    auto gone = delete_downloads(*store, {id}, c.with_files);
    ASSERT_TRUE(gone) << gone.error().message();
    // The deleted row is returned in every case, whether or not a file of it is listed for
    // removal.
    EXPECT_EQ(gone->rows.size(), 1u);
    auto listed = list_file_removals(*store, 10);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), c.listed ? 1u : 0u);
    if (c.listed) {
      EXPECT_EQ(listed->front().path, c.listed);
      EXPECT_EQ(listed->front().file, made);
      // Dropped by the entry's own id, not the download's. This also empties the list for the next
      // case, which counts its entries from zero.
      ASSERT_TRUE(drop_file_removals(*store, {listed->front().id}));
      EXPECT_TRUE(list_file_removals(*store, 10)->empty());
    }
  }
}

// The row and the package clean-up are one change: a failing clean-up keeps the download and
// its segments instead of reporting a failure for a deletion that happened, and lists no file.
TEST(Downloads, DeleteIsAllOrNothing) {
  test::TempStore store;
  // p has a single download, so deleting that one makes the clean-up try to delete p, and the
  // trigger then fails it after the download's own deletion.
  sql(*store,
      "INSERT INTO packages (id, name, save_dir, stage, created_at, updated_at) VALUES "
      "('p', 'p', '/d', 'downloads', 1, 1);"
      "CREATE TRIGGER keep_packages BEFORE DELETE ON packages "
      "BEGIN SELECT RAISE(ABORT, 'forced'); END");
  auto row = new_row("a.bin");
  row.package_id = "p";
  auto id = add(*store, row);
  ASSERT_TRUE(insert_segments(*store, id, {{0, 9}}));
  // Without a noted file there would be nothing to list, and the zero at the end would hold even
  // if the listing were not rolled back.
  ASSERT_TRUE(set_download_part_file(*store, id, "/d/a.bin.part", FileIdentity{1, 2, 3}));
  // Taken after all the set-up, so that the two dumps differ only by what the failed delete left
  // behind.
  auto before =
      test::dump(*store, "SELECT * FROM downloads") + test::dump(*store, "SELECT * FROM segments");
  ASSERT_FALSE(delete_download(*store, id));
  EXPECT_EQ(
      test::dump(*store, "SELECT * FROM downloads") + test::dump(*store, "SELECT * FROM segments"),
      before);
  EXPECT_EQ(test::scalar(*store, "SELECT count(*) FROM file_removals"), 0);
}

}  // namespace
}  // namespace ovik
