/*
 * Checks the order in which downloads leave the queue, which ones may be started or retried, and
 * how statuses and retry counts change. put() stores a download and then overwrites chosen
 * columns, which lets a test build ties and states directly. The tests compare whole id lists, so
 * both the filter and the order are checked at once. Rows that must be left out are added without
 * keeping their ids.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "download_rows.hpp"
#include "store/queues.hpp"
#include "support/store_reads.hpp"
#include "support/temp_store.hpp"

namespace ovik {
namespace {

using test::sql;

// Adds a download with the given columns set directly; returns its id.
std::string put(Db& db, const std::string& name, const std::string& set) {
  // The row is stored with the defaults of new_row first, so columns missing from the set text
  // keep them; a row is queued and enabled unless told otherwise. The text goes into the SQL
  // unchanged and must be a valid assignment list.
  auto id = test::add(db, test::new_row(name));
  sql(db, "UPDATE downloads SET " + set + " WHERE id = '" + id + "'");
  return id;
}

TEST(Queues, WaitingListOrder) {
  test::TempStore store;
  // 'high' has the worst sort order but the best priority, so only a priority compared first can
  // put it ahead. 'low' and 'later' tie on priority and differ in sort order.
  sql(*store,
      "INSERT INTO packages (id, name, save_dir, stage, priority, sort_order, created_at, "
      "updated_at) VALUES ('high', 'h', '/d', 'downloads', 2, 9, 1, 1), "
      "('low', 'l', '/d', 'downloads', 0, 1, 1, 1), ('later', 'x', '/d', 'downloads', 0, 2, 1, 1)");
  // Its own priority is the lowest here, yet it comes first: the package's priority is compared
  // before the download's.
  auto in_high = put(*store, "a", "package_id = 'high', priority = -2");
  // Leads the packages of priority 0 through its own priority of 2, even ahead of the loose
  // download, whose package order of 0 is smaller.
  auto low_top = put(*store, "b", "package_id = 'low', priority = 2");
  // Sort order comes before age: this row is the newest of the three but has order 1. The next two
  // tie at order 2, so their creation times decide, 5 before 6.
  auto low_first = put(*store, "c", "package_id = 'low', sort_order = 1, created_at = 10");
  auto low_older = put(*store, "d", "package_id = 'low', sort_order = 2, created_at = 5");
  auto low_newer = put(*store, "e", "package_id = 'low', sort_order = 2, created_at = 6");
  auto loose = put(*store, "f", "sort_order = 0");  // no package: priority 0, order 0
  auto later_pkg = put(*store, "g", "package_id = 'later'");
  // Disabled and paused downloads are not waiting, so these two must not show up.
  put(*store, "h", "enabled = 0");
  put(*store, "i", "status = 'paused'");

  auto ids = list_queued_download_ids(*store);
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_EQ(*ids, (std::vector<std::string>{in_high, low_top, loose, low_first, low_older,
                                            low_newer, later_pkg}));
  // The optional number cuts the list after ordering, which leaves its first two entries.
  EXPECT_EQ(list_queued_download_ids(*store, 2).value(),
            (std::vector<std::string>{in_high, low_top}));
  // The first, taken one at a time as the refill takes them, comes in the same order.
  std::vector<std::string> taken;
  // Ends when no queued download is left. The status change inside is what moves it on; without it
  // the same id would come back forever.
  while (auto first = first_queued_download_id(*store).value()) {
    taken.push_back(*first);
    sql(*store, "UPDATE downloads SET status = 'downloading'" + test::where_id(*first));
  }
  EXPECT_EQ(taken, *ids);
}

// The refill picks the next download after every job end: in a package of 2,000 queued
// downloads that pick costs what it costs in a package of 10.
TEST(Queues, TheFirstQueuedCostsTheSameInASmallAndAHugePackage) {
  // Work done for one pick, keyed by the size of the package.
  std::map<int, uint64_t> steps;
  for (int n : {10, 2000}) {
    test::TempStore store;
    sql(*store,
        "INSERT INTO packages (id, name, save_dir, stage, created_at, updated_at) "
        "VALUES ('p', 'p', '/d', 'downloads', 1, 1)");
    // Queued in reverse order of their sort order: the last one made comes first.
    sql(*store, "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
                    std::to_string(n) +
                    ") INSERT INTO downloads (id, url, file_name, save_dir, status, package_id, "
                    "sort_order, created_at, updated_at) SELECT 'd' || i, 'http://h/' || i, "
                    "'f' || i, '/d', 'queued', 'p', -i, 1, 1 FROM k");
    // Sort order is the negated number, so with 2000 rows d2000 holds -2000 and comes first.
    const std::string last = "d" + std::to_string(n);
    // Created after the inserts, so that only the pick is measured.
    test::StoreReads reads(*store);
    EXPECT_EQ(first_queued_download_id(*store).value(), last);
    steps[n] = reads.steps();
  }
  // Equal, not just close: a pick that read or sorted the whole package would need more steps for
  // 2000 rows than for 10.
  EXPECT_EQ(steps[2000], steps[10]);
}

TEST(Queues, ManyStatusesChangeInOneGoStoppingAtAMissingRow) {
  test::TempStore store;
  auto paused = put(*store, "a", "status = 'paused', error_code = 'network', error_message = 'x'");
  auto queued = put(*store, "b", "status = 'queued'");
  auto done = put(*store, "c", "status = 'complete', completed_at = 1");
  auto running = put(*store, "d", "status = 'paused'");
  auto after = put(*store, "e", "status = 'error'");
  const DownloadStatus from[] = {DownloadStatus::Paused, DownloadStatus::Error};
  // The missing id stands before the last real one, so stopping there and going past it give
  // different results.
  const std::vector<std::string> ids = {paused, queued, done, running, "gone", after};
  // The running download is in a status that may change, but the list of exceptions holds it back.
  auto r = change_download_statuses(*store, ids, {running}, from, DownloadStatus::Queued);
  ASSERT_TRUE(r) << r.error().message();
  // Queued and complete are not among the statuses to change from, so those rows are passed over
  // without an error.
  EXPECT_EQ(r->changed, (std::vector<std::string>{paused}));
  // The place of the missing id in the list, counted from 0: four ids stand before "gone". The
  // change made ahead of it is kept.
  EXPECT_EQ(r->missing, 4u);
  auto status = [&](const std::string& id) {
    return test::dump(*store, "SELECT status, error_code FROM downloads" + test::where_id(id));
  };
  EXPECT_EQ(status(paused), "queued|NULL|\n");  // its error cleared
  EXPECT_EQ(status(running), "paused|NULL|\n");
  EXPECT_EQ(status(after), "error|NULL|\n");  // after the missing row: untouched
  // The last argument makes the call go on past missing rows. Only the last download changes now,
  // as the first is already queued, and no missing place is reported although "gone" is still in
  // the list.
  r = change_download_statuses(*store, ids, {running}, from, DownloadStatus::Queued, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->changed, (std::vector<std::string>{after}));
  EXPECT_FALSE(r->missing);
}

TEST(Queues, StartableOrderIgnoresPackages) {
  test::TempStore store;
  sql(*store,
      "INSERT INTO packages (id, name, save_dir, stage, priority, created_at, updated_at) "
      "VALUES ('high', 'h', '/d', 'downloads', 2, 1, 1)");
  // In the package with the highest priority, yet expected last, because only the download's own
  // values count here.
  auto queued = put(*store, "a", "package_id = 'high', sort_order = 3");
  auto paused = put(*store, "b", "status = 'paused', sort_order = 1, created_at = 7");
  auto failed = put(*store, "c", "status = 'error', sort_order = 1, created_at = 3");
  // Its own priority of 1 outweighs the worst sort order. The two rows with order 1 are then split
  // by creation time, 3 before 7.
  auto urgent = put(*store, "d", "status = 'paused', priority = 1, sort_order = 9");
  // None of these four may be started: finished, needing a refresh, already running, or disabled.
  put(*store, "e", "status = 'complete', completed_at = 1");
  put(*store, "f", "status = 'needs_refresh'");
  put(*store, "g", "status = 'downloading'");
  put(*store, "h", "status = 'paused', enabled = 0");

  auto ids = list_startable_download_ids(*store);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{urgent, failed, paused, queued}));
}

TEST(Queues, RetryableFailures) {
  test::TempStore store;
  // An update time of 100 lies well before the limit of 1000 used below, so each case can spoil
  // one condition at a time.
  const std::string failed = "status = 'error', updated_at = 100, ";
  // One failed download per case, and whether it is offered for a retry. For "http" errors the
  // number in the message decides: 503, 429 and 408 are listed, 404 is not. The same number under
  // another code does not help, as the expired case shows.
  struct Case {
    const char* what;
    std::string set;
    bool listed;
  } cases[] = {
      {"503", failed + "error_code = 'http', error_message = 'The server answered 503.'", true},
      {"429", failed + "error_code = 'http', error_message = 'The server answered 429.'", true},
      {"408", failed + "error_code = 'http', error_message = 'The server answered 408.'", true},
      {"network", failed + "error_code = 'network', error_message = 'x'", true},
      {"404", failed + "error_code = 'http', error_message = 'The server answered 404.'", false},
      {"expired", failed + "error_code = 'needs_refresh', error_message = 'answered 503'", false},
      {"io", failed + "error_code = 'io', error_message = 'Disk error: full'", false},
      {"counter at limit", failed + "error_code = 'network', retry_count = 3", false},
      {"tried recently", failed + "error_code = 'network', last_try_at = 1000", false},
      {"updated recently", "status = 'error', updated_at = 1000, error_code = 'network'", false},
      {"disabled", failed + "error_code = 'network', enabled = 0", false},
      {"paused", "status = 'paused', updated_at = 100, error_code = 'network'", false},
  };
  for (const auto& c : cases) {
    test::TempStore one;
    put(*one, "a", c.set);
    // Both limits are exclusive. With a limit of 3, a download retried 3 times is left out, and so
    // is one whose last try lies exactly at 1000. Where no try is noted, an update at 1000 keeps
    // it out as well.
    auto ids = list_retryable_download_ids(*one, 3, 1000);
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->size(), c.listed ? 1u : 0u) << c.what;
  }

  // Never tried first, then the oldest try.
  auto late = put(*store, "a", failed + "error_code = 'network', last_try_at = 50");
  // The rows are added in the reverse of the expected order, so insertion order cannot pass for
  // the right one.
  auto early = put(*store, "b", failed + "error_code = 'network', last_try_at = 20");
  auto never = put(*store, "c", failed + "error_code = 'network'");
  auto ids = list_retryable_download_ids(*store, 3, 1000);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{never, early, late}));
}

TEST(Queues, RetryCounterAndStatuses) {
  test::TempStore store;
  // A fixed old stamp, to show below that counting a retry does not renew updated_at.
  auto a = put(*store, "a", "updated_at = 9");
  auto b = put(*store, "b", "status = 'paused'");
  ASSERT_TRUE(increment_retry_count(*store, a));
  ASSERT_TRUE(increment_retry_count(*store, a));
  EXPECT_EQ(test::scalar(*store, "SELECT retry_count FROM downloads WHERE id = '" + a + "'"), 2);
  EXPECT_EQ(test::scalar(*store, "SELECT updated_at FROM downloads WHERE id = '" + a + "'"), 9);
  ASSERT_TRUE(reset_retry_count(*store, a));
  EXPECT_EQ(test::scalar(*store, "SELECT retry_count FROM downloads WHERE id = '" + a + "'"), 0);
  // An unknown id is not an error; there is just no row to count on.
  EXPECT_TRUE(increment_retry_count(*store, "nope"));

  // The answer follows the order of the request: b is repeated as asked, and the missing id is
  // dropped without a gap or an error.
  auto st = download_statuses(*store, {b, "gone", a, b});
  ASSERT_TRUE(st);
  using P = std::pair<std::string, DownloadStatus>;
  EXPECT_EQ(*st, (std::vector<P>{{b, DownloadStatus::Paused},
                                 {a, DownloadStatus::Queued},
                                 {b, DownloadStatus::Paused}}));

  // A status outside the vocabulary (a damaged file) proves nothing: the list fails.
  sql(*store, "PRAGMA ignore_check_constraints = ON; UPDATE downloads SET status = 'stalled'" +
                  test::where_id(a));
  // b is sound, but one unreadable row fails the whole call.
  auto damaged = download_statuses(*store, {b, a});
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().code(), "db");
}

}  // namespace
}  // namespace ovik
