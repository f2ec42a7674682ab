/*
 * Drives the store of waiting links from insertion through checking, hiding and restoring to
 * deletion, each test on temporary stores of its own. Packages come mostly from grab, changes go
 * through the store functions, and results are read back with links_in or as raw column dumps.
 * Where a test needs a state the store functions do not give, it writes it with SQL, such as fixed
 * creation times, rules or a damaged value. Batches differ in how they fail: an insert or a delete
 * is undone whole, while a series of hide marks keeps those made before the failing one.
 */
#include <algorithm>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "download_rows.hpp"
#include "grabber_rows.hpp"
#include "store/grabber.hpp"
#include "store/packages.hpp"
#include "support/temp_store.hpp"

namespace ovik {
namespace {

using test::dump;
using test::grab;
using test::grabbed;
using test::links_in;
using test::sql;

// The dump ends a column with a bar and a row with a newline, so expected texts look like
// 'checking|' plus a newline.
std::string availability(Db& db, const std::string& id) {
  return dump(db, "SELECT availability FROM grabbed_links WHERE id = '" + id + "'");
}

TEST(GrabbedLinks, InsertListAndRecord) {
  test::TempStore store;
  auto first = grab(*store, "first", {"https://a.example/one.bin"});
  auto pkg = *create_package(*store, test::grabber_package("second"));
  // Mixed-case host, unsorted query and fragment feed the key check below. It is inserted first
  // but has sort_order 2, so finding it after the plain text shows that sort_order decides, not
  // insertion.
  auto page = grabbed("https://Files.EXAMPLE/dir/b.zip?z=1&a=2#part", 2);
  page.package_id = pkg;
  page.page_url = "https://files.example/page";
  page.referrer = "https://files.example/";
  auto plain = grabbed("not a link", 1);
  plain.package_id = pkg;
  ASSERT_TRUE(insert_grabbed_links(*store, {page, plain}));
  // An empty batch succeeds and adds nothing, as the count of 3 below shows.
  ASSERT_TRUE(insert_grabbed_links(*store, {}));

  // By package order, then link order within the package.
  auto all = list_grabbed_links(*store);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].package_id, first);
  EXPECT_EQ((*all)[1].url, "not a link");
  const GrabbedLink& l = (*all)[2];
  EXPECT_EQ(l.created_at, (*all)[1].created_at);  // one insert, one time
  EXPECT_EQ(l.host, "files.example");
  EXPECT_EQ((*all)[1].host, "");
  // The key lower-cases the host, sorts z=1&a=2 into a=2&z=1 and drops #part. checked_at stays
  // NULL until a check result is stored.
  EXPECT_EQ(dump(*store, "SELECT url_key, referrer, checked_at FROM grabbed_links WHERE id = '" +
                             l.id + "'"),
            "https://files.example/dir/b.zip?a=2&z=1|https://files.example/|NULL|\n");

  nlohmann::ordered_json j = l;
  // ordered_json keeps the order in which keys were written, so this pins the order as well as the
  // values. The name still has its query and fragment because grabbed takes all that follows the
  // last slash.
  EXPECT_EQ(j.dump(), R"({"id":")" + l.id + R"(","packageId":")" + pkg +
                          R"(","url":"https://Files.EXAMPLE/dir/b.zip?z=1&a=2#part",)"
                          R"("name":"b.zip?z=1&a=2#part","sizeBytes":null,"host":"files.example",)"
                          R"("availability":"unknown","resumable":null,"error":null,)"
                          R"("dupOfDownloadId":null,"enabled":true,"sortOrder":2,"createdAt":)" +
                          std::to_string(l.created_at) +
                          R"(,"pageUrl":"https://files.example/page","hiddenBy":null,)"
                          R"("filterExempt":false,"onDisk":null,"viewIds":[]})");
  // Inside an event payload the same keys come sorted.
  nlohmann::json sorted = l;
  std::vector<std::string> keys;
  for (auto& [k, _] : sorted.items()) keys.push_back(k);
  EXPECT_EQ(keys.size(), 18u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // Parsing the ordered text back into the sorting type must give the same dump, so both forms
  // carry equal values.
  EXPECT_EQ(sorted.dump(), nlohmann::json(nlohmann::json::parse(j.dump())).dump());

  // A value of the wrong kind fails the whole list.
  sql(*store, "UPDATE grabbed_links SET name = x'00' WHERE id = '" + l.id + "'");
  // The blob is kept as a blob even in a text column. One bad row of three is enough to lose the
  // list; it is not skipped.
  auto bad = list_grabbed_links(*store);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), "db");
}

TEST(GrabbedLinks, InsertKeepsNothingOfARefusedBatch) {
  test::TempStore store;
  auto pkg = grab(*store, "p", {});
  auto before = dump(*store, "SELECT * FROM grabbed_links");
  struct Case {
    const char* what;
    NewGrabbedLink bad;
  } cases[] = {
      {"unknown package",
       [] {
         auto l = grabbed("https://x.example/b");
         l.package_id = "nope";
         return l;
       }()},
      {"unknown download",
       [&] {
         auto l = grabbed("https://x.example/b");
         l.package_id = pkg;
         // dup_of_download_id must name a stored download; the package in this case does exist.
         l.dup_of_download_id = "nope";
         return l;
       }()},
  };
  for (const auto& c : cases) {
    // The good link goes first, so an insert that kept rows until the first failure would leave it
    // behind and change the dump.
    auto ok = grabbed("https://x.example/a");
    ok.package_id = pkg;
    auto r = insert_grabbed_links(*store, {ok, c.bad});
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code(), "db") << c.what;
    EXPECT_EQ(dump(*store, "SELECT * FROM grabbed_links"), before) << c.what;
  }
}

TEST(GrabbedLinks, DuplicateKeysOfWaitingLinksAndDownloads) {
  test::TempStore store;
  // Sorting the query and dropping #x turns both into a=2&b=1, so two waiting links share one key.
  grab(*store, "p", {"https://a.example/f?b=1&a=2", "https://a.example/f?a=2&b=1#x"});
  auto one = test::add(*store, test::new_row("one.bin", "https://d.example/same"));
  auto two = test::add(*store, test::new_row("two.bin", "https://d.example/same"));
  auto done = test::add(*store, test::new_row("done.bin", "https://d.example/done"));
  sql(*store, "UPDATE downloads SET status = 'complete', completed_at = 1" + test::where_id(done));
  auto keyless = test::add(*store, test::new_row("old.bin", "https://d.example/old"));
  // Of four downloads this one has no key and two share one, which leaves the two entries expected
  // below.
  sql(*store, "UPDATE downloads SET url_key = NULL" + test::where_id(keyless));

  auto keys = load_url_keys(*store);
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(keys->waiting, (std::unordered_set<std::string>{"https://a.example/f?a=2&b=1"}));
  ASSERT_EQ(keys->downloaded.size(), 2u);
  EXPECT_EQ(keys->downloaded.at("https://d.example/done"), done);
  // The map holds one id per key; which of the two downloads it names is left open.
  auto shared = keys->downloaded.at("https://d.example/same");
  EXPECT_TRUE(shared == one || shared == two) << shared;
}

TEST(GrabbedLinks, ClaimOldestFirstThenBySortOrder) {
  test::TempStore store;
  auto older = grab(*store, "older", {"https://a.example/1", "https://a.example/2"});
  auto newer = grab(*store, "newer", {"https://a.example/3"});
  // Fixed times replace those of the inserts. Link 3 has the lowest sort_order but is younger, so
  // it must come last; within the older package link 2 keeps order 2 and goes ahead of link 1 at
  // 9.
  sql(*store, "UPDATE grabbed_links SET created_at = 100 WHERE package_id = '" + older + "'");
  sql(*store, "UPDATE grabbed_links SET created_at = 200 WHERE package_id = '" + newer + "'");
  sql(*store, "UPDATE grabbed_links SET sort_order = 9 WHERE url = 'https://a.example/1'");
  sql(*store, "UPDATE grabbed_links SET sort_order = 1 WHERE url = 'https://a.example/3'");

  auto first = claim_links_to_check(*store, 2);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].second, "https://a.example/2");
  EXPECT_EQ((*first)[1].second, "https://a.example/1");
  // The claim itself writes this state, and it is what keeps the next claim from handing out the
  // same link.
  EXPECT_EQ(availability(*store, (*first)[0].first), "checking|\n");

  auto rest = claim_links_to_check(*store, 64);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ((*rest)[0].second, "https://a.example/3");

  // With nothing left to claim, the call succeeds and writes nothing.
  auto before = dump(*store, "SELECT * FROM grabbed_links");
  auto none = claim_links_to_check(*store, 64);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(dump(*store, "SELECT * FROM grabbed_links"), before);
}

// Two check loops, on one handle or on two connections to the file, split the links between
// them: none is handed out twice, none is lost, and neither claimer fails.
TEST(GrabbedLinks, TwoClaimersNeverGetTheSameLink) {
  for (bool own_connections : {false, true}) {
    SCOPED_TRACE(own_connections ? "two connections" : "one handle");
    test::TempStore store;
    constexpr int kLinks = 300;
    std::vector<std::string> urls;
    for (int i = 0; i < kLinks; ++i) urls.push_back("https://a.example/" + std::to_string(i));
    grab(*store, "p", urls);

    DbPtr second = store.db;
    if (own_connections) {
      auto raw = Db::open_raw(store.db_path.string());
      ASSERT_TRUE(raw) << raw.error().message();
      second = *raw;
    }
    // Each thread writes only to its own slot, so no lock is needed; the totals are read after
    // both joins.
    std::vector<std::string> got[2];
    int failures[2] = {0, 0};
    auto claimer = [&](int n, Db& db) {
      for (;;) {
        // At 7 a time, 300 links take at least 43 non-empty claims (42 * 7 = 294, and 6 more), so
        // the threads have many chances to meet.
        auto batch = claim_links_to_check(db, 7);
        if (!batch) {
          // A failed claim ends this thread and is counted, so a busy database shows up as a
          // failure, not as an endless loop.
          ++failures[n];
          return;
        }
        if (batch->empty()) return;
        for (auto& [id, _] : *batch) got[n].push_back(id);
      }
    };
    std::thread a(claimer, 0, std::ref(*store.db));
    std::thread b(claimer, 1, std::ref(*second));
    a.join();
    b.join();

    EXPECT_EQ(failures[0] + failures[1], 0);
    std::set<std::string> all(got[0].begin(), got[0].end());
    all.insert(got[1].begin(), got[1].end());
    // The set drops repeats: if its size equals the sum of both lists no id came twice, and if it
    // equals 300 none was lost.
    EXPECT_EQ(all.size(), got[0].size() + got[1].size());
    EXPECT_EQ(all.size(), static_cast<size_t>(kLinks));
  }
}

TEST(GrabbedLinks, CheckResultKeepsWhatItDoesNotKnow) {
  test::TempStore store;
  auto pkg = grab(*store, "p", {"https://a.example/f"});
  auto id = links_in(*store, pkg)[0].id;

  ASSERT_TRUE(set_link_check_result(*store, id, LinkAvailability::TempUnavailable, "real.bin", 1234,
                                    true, "Server busy"));
  auto l = links_in(*store, pkg)[0];
  EXPECT_EQ(l.availability, LinkAvailability::TempUnavailable);
  EXPECT_EQ(l.name, "real.bin");
  EXPECT_EQ(l.size_bytes, 1234);
  EXPECT_EQ(l.resumable, true);
  EXPECT_EQ(l.error, "Server busy");
  EXPECT_GT(test::scalar(*store, "SELECT checked_at FROM grabbed_links"), 0);

  // No name, size or resumable means not learned, so the stored ones stay; the error is replaced
  // each time, so leaving it out clears 'Server busy'.
  ASSERT_TRUE(set_link_check_result(*store, id, LinkAvailability::Online, std::nullopt,
                                    std::nullopt, std::nullopt, std::nullopt));
  l = links_in(*store, pkg)[0];
  EXPECT_EQ(l.availability, LinkAvailability::Online);
  EXPECT_EQ(l.name, "real.bin");
  EXPECT_EQ(l.size_bytes, 1234);
  EXPECT_EQ(l.resumable, true);
  EXPECT_EQ(l.error, std::nullopt);

  // false is an answer, unlike an absent value, and overwrites the stored true.
  ASSERT_TRUE(set_link_check_result(*store, id, LinkAvailability::Online, std::nullopt,
                                    std::nullopt, false, std::nullopt));
  EXPECT_EQ(links_in(*store, pkg)[0].resumable, false);
  // An unknown id changes no row and still counts as success.
  EXPECT_TRUE(set_link_check_result(*store, "nope", LinkAvailability::Online, std::nullopt,
                                    std::nullopt, std::nullopt, std::nullopt));
}

TEST(GrabbedLinks, AvailabilityIsStoredAndSentAsItsWordAndAnUnknownWordFailsTheRead) {
  test::TempStore store;
  auto pkg = grab(*store, "p", {"https://a.example/f"});
  auto id = links_in(*store, pkg)[0].id;
  // These words are the column's text and the JSON value alike, so renaming one would touch both
  // stored files and what is sent.
  const std::pair<LinkAvailability, std::string> words[] = {
      {LinkAvailability::Unknown, "unknown"},
      {LinkAvailability::Checking, "checking"},
      {LinkAvailability::Online, "online"},
      {LinkAvailability::Offline, "offline"},
      {LinkAvailability::TempUnavailable, "temp_unavailable"},
  };
  for (const auto& [value, word] : words) {
    ASSERT_TRUE(set_link_check_result(*store, id, value, std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt));
    EXPECT_EQ(availability(*store, id), word + "|\n");
    const GrabbedLink l = links_in(*store, pkg)[0];
    EXPECT_EQ(l.availability, value) << word;
    EXPECT_EQ(nlohmann::ordered_json(l)["availability"], word);
  }

  // Only a damaged file holds another word: the row fails like a value of the wrong kind.
  sql(*store,
      "PRAGMA ignore_check_constraints = ON; UPDATE grabbed_links SET availability = "
      "'maybe'; PRAGMA ignore_check_constraints = OFF");
  // Switching the CHECK constraints off is what lets 'maybe' in. Both the list and the single read
  // must fail and not fall back to unknown.
  auto listed = list_grabbed_links(*store);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().code(), "db");
  auto one = get_grabbed_link(*store, id);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().code(), "db");
}

TEST(GrabbedLinks, HideMarkOnDiskAndRestore) {
  test::TempStore store;
  auto pkg = grab(
      *store, "p",
      {"https://a.example/1", "https://a.example/2", "https://a.example/3", "https://a.example/4"});
  auto links = links_in(*store, pkg);
  // hidden_by refers to a row of rules, so the rule has to exist before links can be marked with
  // it.
  sql(*store,
      "INSERT INTO rules (id, kind, name, created_at, updated_at) "
      "VALUES ('r1', 'filter', 'no isos', 1, 1)");
  ASSERT_TRUE(set_link_hidden_by(*store, links[0].id, "r1"));
  // Many in one go: a refused mark ends it with its failure; the marks before it stay.
  auto unknown_rule = set_links_hidden_by(
      *store, {{links[1].id, "r1"}, {links[2].id, "r1"}, {links[3].id, "nope"}, {links[0].id, {}}});
  ASSERT_FALSE(unknown_rule);
  EXPECT_EQ(unknown_rule.error().code(), "db");
  // Trace of the call: links[1] and links[2] are marked, links[3] names a missing rule and stops
  // it, so the last entry, which would have cleared links[0], is not reached.
  EXPECT_EQ(links_in(*store, pkg)[2].hidden_by, "r1");
  EXPECT_EQ(links_in(*store, pkg)[3].hidden_by, std::nullopt);
  EXPECT_EQ(links_in(*store, pkg)[0].hidden_by, "r1");
  // By ids: the links that exist, each once, in the list's order.
  auto by_ids = list_grabbed_links_by_ids(*store, {links[2].id, "nope", links[0].id, links[2].id});
  ASSERT_TRUE(by_ids) << by_ids.error().message();
  ASSERT_EQ(by_ids->size(), 2u);
  EXPECT_EQ((*by_ids)[0], links_in(*store, pkg)[0]);
  EXPECT_EQ((*by_ids)[1], links_in(*store, pkg)[2]);
  ASSERT_TRUE(set_link_on_disk(*store, links[3].id, "/home/u/Downloads/4"));
  EXPECT_EQ(links_in(*store, pkg)[3].on_disk, "/home/u/Downloads/4");
  ASSERT_TRUE(set_link_on_disk(*store, links[3].id, std::nullopt));
  EXPECT_EQ(links_in(*store, pkg)[3].on_disk, std::nullopt);

  // By id: each existing link counts, hidden or not, as often as it is named.
  auto some = restore_hidden_links(*store, {links[0].id, links[0].id, "nope", links[3].id});
  ASSERT_TRUE(some) << some.error().message();
  // links[0] counts twice and links[3] once although it was not hidden; 'nope' counts nothing.
  EXPECT_EQ(*some, 3u);
  auto now = links_in(*store, pkg);
  EXPECT_EQ(now[0].hidden_by, std::nullopt);
  EXPECT_TRUE(now[0].filter_exempt);
  EXPECT_TRUE(now[3].filter_exempt);
  EXPECT_EQ(now[1].hidden_by, "r1");

  // Deleting the rule shows what it hid without exempting it from filters.
  sql(*store, "DELETE FROM rules WHERE id = 'r1'");
  now = links_in(*store, pkg);
  EXPECT_EQ(now[1].hidden_by, std::nullopt);
  EXPECT_FALSE(now[1].filter_exempt);

  // With no ids: every hidden link, and only those.
  sql(*store,
      "INSERT INTO rules (id, kind, name, created_at, updated_at) "
      "VALUES ('r2', 'filter', 'again', 1, 1)");
  ASSERT_TRUE(set_link_hidden_by(*store, links[2].id, "r2"));
  // links[1] lost its mark with rule r1, so links[2] is the one hidden link and the count is 1.
  auto all = restore_hidden_links(*store, {});
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, 1u);
  now = links_in(*store, pkg);
  EXPECT_TRUE(now[2].filter_exempt);
  EXPECT_FALSE(now[1].filter_exempt);
  EXPECT_EQ(*restore_hidden_links(*store, {}), 0u);
}

TEST(GrabbedLinks, DeleteItemsAndEmptyPackages) {
  test::TempStore store;
  auto kept = grab(*store, "kept", {"https://a.example/1", "https://a.example/2"});
  auto gone = grab(*store, "gone", {"https://a.example/3"});
  auto emptied = grab(*store, "emptied", {"https://a.example/4"});
  auto idle = *create_package(*store, test::grabber_package("idle"));
  auto downloads =
      *create_package(*store, NewPackage{"dl", "/home/u/Downloads", PackageStage::Downloads,
                                         LinkSource::Manual, std::nullopt, false});
  auto emptied_link = links_in(*store, emptied)[0].id;

  // One call, several paths: kept loses one of two links, emptied loses its last and is swept,
  // gone is deleted by id with its link, and idle is swept without being named. The downloads
  // package is named but stays, and unknown ids are ignored.
  ASSERT_TRUE(delete_grabber_items(*store, {links_in(*store, kept)[0].id, emptied_link, "nope"},
                                   {gone, downloads, "nope"}));
  auto left = list_packages(*store, PackageStage::Grabber);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].id, kept);
  EXPECT_EQ(links_in(*store, kept).size(), 1u);
  EXPECT_EQ(test::scalar(*store, "SELECT count(*) FROM grabbed_links"), 1);
  EXPECT_FALSE(get_package(*store, idle));
  EXPECT_EQ(list_packages(*store, PackageStage::Downloads)->size(),
            1u);  // not the grabber's to remove

  // Two empty lists still sweep empty grabber packages.
  auto idle2 = *create_package(*store, test::grabber_package("idle2"));
  ASSERT_TRUE(delete_grabber_items(*store, {}, {}));
  EXPECT_FALSE(get_package(*store, idle2));

  // A failing step keeps nothing of the call.
  sql(*store,
      "CREATE TRIGGER no_package_delete BEFORE DELETE ON packages "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The trigger refuses the package delete; the link named in the same call must then still be
  // there.
  auto before = dump(*store, "SELECT * FROM grabbed_links");
  auto r = delete_grabber_items(*store, {links_in(*store, kept)[0].id}, {kept});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "db");
  EXPECT_EQ(dump(*store, "SELECT * FROM grabbed_links"), before);
}

}  // namespace
}  // namespace ovik
