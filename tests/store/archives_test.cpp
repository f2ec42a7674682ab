/*
 * Exercises the queue of archive sets and the saved archive passwords, with temporary stores set
 * up inside each test. Small helpers create a package, then sets or sealed passwords, and hand
 * back plain ids; the tests drive those rows through insert, claim, status update and requeue, and
 * check them through the store calls as well as raw SQL. Raw SQL also forces states that are hard
 * to reach otherwise, such as fixed recording times and damaged values. Order matters: a set needs
 * its package row first, and a status update links a password only if that password is already
 * stored. Table dumps taken before and after a call show that refused or unmatched calls change
 * nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "download_rows.hpp"
#include "store/archives.hpp"
#include "store/packages.hpp"
#include "store/vault.hpp"
#include "support/temp_store.hpp"

namespace ovik {
namespace {

using test::dump;
using test::scalar;
using test::sql;
using test::where_id;

// Gives back an empty string on failure, because EXPECT_TRUE records the failure without ending
// the test. The streamed message is evaluated only when the check fails, so error() is not touched
// on success.
std::string package(Db& db, std::string name = "pkg") {
  auto id =
      create_package(db, NewPackage{std::move(name), "/home/u/Downloads", PackageStage::Downloads,
                                    LinkSource::Manual, std::nullopt, true});
  EXPECT_TRUE(id) << id.error().message();
  return id ? *id : std::string();
}

// An empty parts list means a set with one part, first itself. The result is wrapped twice: the
// outer level says whether the store call worked, the inner one whether a row was recorded.
// Repeating a package and first part leaves the inner level empty, which counts as a failure here,
// so tests of duplicates call insert_archive_set directly.
std::string add_set(Db& db, const std::string& pkg, const std::string& first,
                    std::vector<std::string> parts = {}) {
  if (parts.empty()) parts = {first};
  auto id = insert_archive_set(db, pkg, ArchiveSetKind::Zip, first + " set", first, parts);
  EXPECT_TRUE(id && *id) << first;
  return id && *id ? **id : std::string();
}

// An empty queue and a store error both come back as nullopt, but the error also records a test
// failure, so comparing with nullopt cannot quietly pass on a broken claim.
std::optional<std::string> claim_id(Db& db) {
  auto c = claim_next_archive_set(db);
  EXPECT_TRUE(c) << c.error().message();
  if (!c || !*c) return std::nullopt;
  return (*c)->id;
}

// Seals the clear text before the insert, so callers work only with the id. Equal texts still make
// separate rows, which the merge test depends on.
std::string add_password(Db& db, std::string_view clear) {
  auto id = insert_archive_password(db, seal_secret(clear).value());
  EXPECT_TRUE(id) << id.error().message();
  return id ? *id : std::string();
}

std::vector<std::string> password_ids(Db& db) {
  std::vector<std::string> out;
  // Held in a local so that the list outlives the loop; before C++23, ranging directly over the
  // value of a temporary result can leave the loop with a dangling reference.
  const auto rows = list_archive_passwords(db).value();
  for (const auto& p : rows) out.push_back(p.id);
  return out;
}

// The fixed row order lets two dumps be compared as strings, and selecting every column means that
// even a changed updated_at shows up as a difference.
constexpr std::string_view kSetRows = "SELECT * FROM archive_sets ORDER BY rowid";

TEST(ArchiveSets, InsertReadsBackEveryFieldAndItsJson) {
  test::TempStore s;
  const auto pkg = package(*s);
  auto id = insert_archive_set(*s, pkg, ArchiveSetKind::Rar, "Holiday", "/d/Holiday.part1.rar",
                               {"/d/Holiday.part1.rar", "/d/Holiday.part2.rar"});
  ASSERT_TRUE(id && *id);
  auto set = get_archive_set(*s, **id);
  ASSERT_TRUE(set) << set.error().message();
  // The store picks created_at, so the expected record borrows it from the one read back; the
  // check after this one at least requires it to be positive.
  EXPECT_EQ(*set, (ArchiveSet{**id,
                              pkg,
                              ArchiveSetKind::Rar,
                              "Holiday",
                              "/d/Holiday.part1.rar",
                              {"/d/Holiday.part1.rar", "/d/Holiday.part2.rar"},
                              ArchiveSetStatus::Waiting,
                              std::nullopt,
                              0.0,
                              std::nullopt,
                              set->created_at}));
  EXPECT_GT(set->created_at, 0);
  // Gives 1 only if both conditions hold: a new set has equal recording and update times and no
  // password.
  EXPECT_EQ(scalar(*s, "SELECT updated_at = created_at AND password_id IS NULL FROM archive_sets"),
            1);
  // dump ends each column with a bar and each row with a newline, hence the tail of the expected
  // text.
  EXPECT_EQ(dump(*s, "SELECT parts FROM archive_sets"),
            R"(["/d/Holiday.part1.rar","/d/Holiday.part2.rar"]|)"
            "\n");

  const std::string created = std::to_string(set->created_at);
  // ordered_json keeps the order in which keys are written, so this pins the order from id to
  // createdAt. Unset optionals must appear as null instead of being left out.
  EXPECT_EQ(nlohmann::ordered_json(*set).dump(),
            R"({"id":")" + **id + R"(","packageId":")" + pkg +
                R"(","kind":"rar","name":"Holiday","firstPart":"/d/Holiday.part1.rar",)"
                R"("parts":["/d/Holiday.part1.rar","/d/Holiday.part2.rar"],"status":"waiting",)"
                R"("error":null,"progress":0.0,"extractedTo":null,"createdAt":)" +
                created + "}");
  // Inside an event payload the same record carries its keys sorted.
  ASSERT_TRUE(set_archive_status(*s, **id, ArchiveSetStatus::Failed, "damaged", 0.25, "/d/Holiday",
                                 std::nullopt));
  EXPECT_EQ(
      nlohmann::json(get_archive_set(*s, **id).value()).dump(),
      R"({"createdAt":)" + created +
          R"(,"error":"damaged","extractedTo":"/d/Holiday","firstPart":"/d/Holiday.part1.rar",)"
          R"("id":")" +
          **id + R"(","kind":"rar","name":"Holiday","packageId":")" + pkg +
          R"(","parts":["/d/Holiday.part1.rar","/d/Holiday.part2.rar"],"progress":0.25,)"
          R"("status":"failed"})");

  // Every kind is stored and sent as its word.
  const std::pair<ArchiveSetKind, std::string> kinds[] = {
      {ArchiveSetKind::Zip, "zip"}, {ArchiveSetKind::SevenZip, "7z"}, {ArchiveSetKind::Rar, "rar"},
      {ArchiveSetKind::Tar, "tar"}, {ArchiveSetKind::Tgz, "tgz"},     {ArchiveSetKind::Gz, "gz"},
      {ArchiveSetKind::Bz2, "bz2"}, {ArchiveSetKind::Xz, "xz"}};
  // The word is part of the path, so the eight first parts differ. With one shared path, only the
  // first insert would record a row and the check on the inner value would fail for the second
  // kind.
  for (const auto& [kind, word] : kinds) {
    const std::string first = "/k/a." + word;
    auto added = insert_archive_set(*s, pkg, kind, "a", first, {first});
    ASSERT_TRUE(added && *added) << word;
    EXPECT_EQ(dump(*s, "SELECT kind FROM archive_sets" + where_id(**added)), word + "|\n");
    const ArchiveSet back = get_archive_set(*s, **added).value();
    EXPECT_EQ(back.kind, kind) << word;
    EXPECT_EQ(nlohmann::ordered_json(back)["kind"], word);
  }

  // An empty list is stored as an empty JSON array.
  auto empty = insert_archive_set(*s, pkg, ArchiveSetKind::Gz, "notes", "/d/notes.gz", {});
  // Inserted directly, since add_set would replace the empty list with the first part.
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ(dump(*s, "SELECT parts FROM archive_sets" + where_id(**empty)), "[]|\n");
  EXPECT_TRUE(get_archive_set(*s, **empty)->parts.empty());

  // An unknown id has its own error code, apart from the "db" code used for refused or damaged
  // rows.
  auto missing = get_archive_set(*s, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "not_found");
}

// Package id and first part together identify a set and are compared exactly. A repeat is a
// successful call that returns no id, so callers must tell it apart from an error.
TEST(ArchiveSets, ASetIsRecordedOncePerPackageAndFirstPart) {
  test::TempStore s;
  const auto pkg = package(*s, "one");
  const auto other = package(*s, "two");
  const auto first = add_set(*s, pkg, "/d/a.zip");
  const auto done = add_set(*s, pkg, "/d/b.zip");
  ASSERT_TRUE(set_archive_status(*s, done, ArchiveSetStatus::Done, std::nullopt, 1.0, "/d/b",
                                 std::nullopt));

  struct Case {
    std::string package_id;
    std::string first_part;
    bool recorded;
  };
  const std::vector<Case> cases = {
      {pkg, "/d/a.zip", false},   // waiting already
      {pkg, "/d/b.zip", false},   // finished sets count too
      {pkg, "/d/A.zip", true},    // letter case tells paths apart
      {other, "/d/a.zip", true},  // the same file name in another package
      {pkg, "/d/a.zip ", true},   // no trimming
  };
  for (const auto& c : cases) {
    // Counted anew for each case because the table grows along the way: it starts with 2 rows,
    // three of the five cases add one, and it ends with 5.
    const auto before = scalar(*s, "SELECT count(*) FROM archive_sets");
    auto id = insert_archive_set(*s, c.package_id, ArchiveSetKind::Zip, "x", c.first_part,
                                 {c.first_part});
    ASSERT_TRUE(id) << c.first_part << ": " << id.error().message();
    EXPECT_EQ(id->has_value(), c.recorded) << c.first_part;
    EXPECT_EQ(scalar(*s, "SELECT count(*) FROM archive_sets"), before + (c.recorded ? 1 : 0));
  }
  // The repeated insert must not have disturbed the set it matched.
  EXPECT_EQ(get_archive_set(*s, first)->status, ArchiveSetStatus::Waiting);

  // Values the table refuses fail as store errors and leave nothing behind.
  const auto rows = dump(*s, kSetRows);
  // The package id has no row behind it. Unlike a duplicate, this is an error, and the dump shows
  // that no half-written set remains.
  auto r =
      insert_archive_set(*s, "no-such", ArchiveSetKind::Zip, "x", "/d/new.zip", {"/d/new.zip"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "db");
  EXPECT_EQ(dump(*s, kSetRows), rows);
}

// A claim takes the waiting set with the smallest created_at, marks it extracting and clears its
// error and progress, but keeps its folder. Requeueing leaves created_at alone, which is what puts
// a retried set back in its old place.
TEST(ArchiveSets, ClaimTakesTheOldestWaitingSetAndRequeuedOnesKeepTheirPlace) {
  test::TempStore s;
  // Nothing to claim is a success holding no set, so a caller polling the queue need not treat it
  // as an error.
  EXPECT_EQ(claim_next_archive_set(*s).value(), std::nullopt);

  const auto pkg = package(*s);
  // Recorded in this order, but the recording times say c, then a, then b, then d.
  const auto a = add_set(*s, pkg, "/d/a.zip");
  const auto b = add_set(*s, pkg, "/d/b.zip");
  const auto c = add_set(*s, pkg, "/d/c.zip");
  const auto d = add_set(*s, pkg, "/d/d.zip");
  // Fixed times make the expected order c (100), a (200), b (300), d (400) independent of the
  // clock, and different from the order of insertion, so a claim that followed insertion order
  // would fail.
  sql(*s, "UPDATE archive_sets SET created_at = 200" + where_id(a));
  sql(*s, "UPDATE archive_sets SET created_at = 300" + where_id(b));
  sql(*s, "UPDATE archive_sets SET created_at = 100" + where_id(c));
  sql(*s, "UPDATE archive_sets SET created_at = 400" + where_id(d));
  // A set put back after a failed try, still carrying that try's traces.
  sql(*s,
      "UPDATE archive_sets SET error = 'io', progress = 0.5, extracted_to = '/d/c', "
      "updated_at = 1" +
          where_id(c));

  auto first = claim_next_archive_set(*s);
  ASSERT_TRUE(first && *first) << (first ? "none" : first.error().message());
  EXPECT_EQ((*first)->id, c);
  EXPECT_EQ((*first)->status, ArchiveSetStatus::Extracting);
  EXPECT_EQ((*first)->error, std::nullopt);
  EXPECT_EQ((*first)->progress, 0.0);
  EXPECT_EQ((*first)->extracted_to, "/d/c");
  EXPECT_EQ((*first)->created_at, 100);
  // updated_at was forced to 1 above, so a larger value proves that the claim stamped the row.
  EXPECT_GT(scalar(*s, "SELECT updated_at FROM archive_sets" + where_id(c)), 1);

  // c is extracting now, so the next smallest time is 200.
  EXPECT_EQ(claim_id(*s), a);
  ASSERT_TRUE(set_archive_status(*s, a, ArchiveSetStatus::NeedsPassword, "wrong_password", 0.0,
                                 std::nullopt, std::nullopt));
  // The person retries a while later: a goes ahead of b and d, which waited all along.
  ASSERT_TRUE(requeue_archive_set(*s, a));
  auto back = get_archive_set(*s, a).value();
  EXPECT_EQ(back.status, ArchiveSetStatus::Waiting);
  EXPECT_EQ(back.error, std::nullopt);
  EXPECT_EQ(back.created_at, 200);
  // a (200) is again ahead of b (300). Had the requeue written a new recording time, b would have
  // come first.
  EXPECT_EQ(claim_id(*s), a);
  EXPECT_EQ(claim_id(*s), b);

  // Any status goes back, "done" and "extracting" included, keeping folder and recording time.
  ASSERT_TRUE(
      set_archive_status(*s, a, ArchiveSetStatus::Done, std::nullopt, 1.0, "/d/a", std::nullopt));
  ASSERT_TRUE(requeue_archive_set(*s, a));
  // b is still extracting from the claim above, so this covers a requeue in the middle of a run.
  ASSERT_TRUE(requeue_archive_set(*s, b));
  for (const auto& id : {a, b}) {
    auto set = get_archive_set(*s, id).value();
    EXPECT_EQ(set.status, ArchiveSetStatus::Waiting) << id;
    EXPECT_EQ(set.progress, 0.0) << id;
  }
  EXPECT_EQ(get_archive_set(*s, a)->extracted_to, "/d/a");
  // a, b and d come out by time and then the queue is empty: c is still extracting since the first
  // claim, so it is not handed out again.
  EXPECT_EQ(claim_id(*s), a);
  EXPECT_EQ(claim_id(*s), b);
  EXPECT_EQ(claim_id(*s), d);
  EXPECT_EQ(claim_id(*s), std::nullopt);

  const auto rows = dump(*s, kSetRows);
  // An unknown id is not an error for a requeue; it matches no row and changes nothing.
  EXPECT_TRUE(requeue_archive_set(*s, "nope"));
  EXPECT_EQ(dump(*s, kSetRows), rows);
}

// Four threads drain 40 sets over two connections, two threads on each, which tests contention
// within one Db object and between separate connections. Comparing sorted lists catches both kinds
// of mistake: a set claimed twice adds an entry, and a set passed over leaves one out.
TEST(ArchiveSets, TwoClaimersNeverGetTheSameSet) {
  test::TempStore s;
  const auto pkg = package(*s);
  std::vector<std::string> all;
  for (int i = 0; i < 40; ++i) all.push_back(add_set(*s, pkg, "/d/" + std::to_string(i) + ".zip"));
  // A second copy of the application on the same file claims through its own connection.
  auto other = Db::open_raw(s.db_path.string());
  ASSERT_TRUE(other) << other.error().message();

  // Guards the two vectors below, which all four threads append to. Problems are collected as text
  // and checked once the threads have ended, so one bad claim does not hide the others.
  std::mutex mu;
  std::vector<std::string> claimed;
  std::vector<std::string> failures;
  auto claimer = [&](Db& db) {
    // Local to each thread and starting at the lowest value, so the first set passes. Order is
    // checked per claimer only, because threads may reach the lock in a different order from their
    // claims.
    int64_t last = std::numeric_limits<int64_t>::min();
    for (;;) {
      auto c = claim_next_archive_set(db);
      // Locked after the claim, not before it. Holding the mutex during the claim would run the
      // claims one by one and hide the very race this test looks for.
      std::lock_guard lock(mu);
      if (!c) {
        failures.push_back(c.error().message());
        return;
      }
      // No waiting set is left. Claimed sets are extracting and are not offered again, so each
      // thread gets here once the 40 are gone.
      if (!*c) return;
      if ((*c)->status != ArchiveSetStatus::Extracting)
        failures.push_back((*c)->id + " is " + std::string(kArchiveSetStatuses.text((*c)->status)));
      // Each claimer sees the sets in their recording order.
      if ((*c)->created_at < last) failures.push_back((*c)->id + " out of order");
      // The comparison above is strict because sets inserted within one clock step can share a
      // created_at.
      last = (*c)->created_at;
      claimed.push_back((*c)->id);
    }
  };
  {
    // A jthread joins when destroyed, so leaving this block waits for all claimers. Only after
    // that may the vectors be read without the lock.
    std::vector<std::jthread> threads;
    // std::ref is needed because a thread copies its arguments, and the claimer must work on the
    // given connection. The lambda is copied too, but it captures by reference, so the copies
    // share the mutex and the vectors.
    for (Db* db : {s.db.get(), s.db.get(), other->get(), other->get()})
      threads.emplace_back(claimer, std::ref(*db));
  }
  EXPECT_EQ(failures, std::vector<std::string>{});
  std::sort(claimed.begin(), claimed.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(claimed, all);
  EXPECT_EQ(scalar(*s, "SELECT count(*) FROM archive_sets WHERE status = 'extracting'"), 40);
}

// Status, error and progress are written as given, while nullopt for the folder or the password
// means that the stored one stays. A failed retry therefore does not lose where an earlier run
// unpacked to or which password worked.
TEST(ArchiveSets, StatusUpdatesKeepTheFolderAndPasswordOfAnEarlierSuccess) {
  test::TempStore s;
  const auto pkg = package(*s);
  const auto id = add_set(*s, pkg, "/d/a.7z");
  const auto pw = add_password(*s, "secret");
  ASSERT_TRUE(set_archive_status(*s, id, ArchiveSetStatus::Extracting, std::nullopt, 0.5,
                                 std::nullopt, std::nullopt));
  EXPECT_EQ(get_archive_set(*s, id)->progress, 0.5);
  ASSERT_TRUE(set_archive_status(*s, id, ArchiveSetStatus::Done, std::nullopt, 1.0, "/d/a", pw));
  // The two trailing nullopt values must leave "/d/a" and pw from the call before in place, while
  // the error and progress are replaced.
  ASSERT_TRUE(set_archive_status(*s, id, ArchiveSetStatus::Failed, "missing_part", 0.0,
                                 std::nullopt, std::nullopt));
  auto set = get_archive_set(*s, id).value();
  EXPECT_EQ(set.status, ArchiveSetStatus::Failed);
  EXPECT_EQ(set.error, "missing_part");
  EXPECT_EQ(set.progress, 0.0);
  EXPECT_EQ(set.extracted_to, "/d/a");
  EXPECT_EQ(dump(*s, "SELECT password_id FROM archive_sets"), pw + "|\n");
  // A status without an error word clears the old one.
  ASSERT_TRUE(
      set_archive_status(*s, id, ArchiveSetStatus::Done, std::nullopt, 1.0, "/d/a2", std::nullopt));
  EXPECT_EQ(get_archive_set(*s, id)->error, std::nullopt);
  // A folder that is given does replace the stored one.
  EXPECT_EQ(get_archive_set(*s, id)->extracted_to, "/d/a2");

  struct Bad {
    ArchiveSetStatus status;
    std::optional<std::string> error;
    double progress;
    std::optional<std::string> password_id;
  };
  // Each entry breaks one rule: an error word that is not accepted, or a progress above 1, below 0
  // or not a number. SQLite turns a bound NaN into NULL, and a range check alone passes on NULL,
  // so that case needs its own entry.
  const std::vector<Bad> refused = {
      {ArchiveSetStatus::Failed, "exploded", 0.0, std::nullopt},
      {ArchiveSetStatus::Extracting, std::nullopt, 1.5, std::nullopt},
      {ArchiveSetStatus::Extracting, std::nullopt, -0.1, std::nullopt},
      {ArchiveSetStatus::Extracting, std::nullopt, std::numeric_limits<double>::quiet_NaN(),
       std::nullopt},
  };
  const auto rows = dump(*s, kSetRows);
  for (const auto& b : refused) {
    // A new folder is passed along with each bad value so that a partial write would show in the
    // dump below.
    auto r = set_archive_status(*s, id, b.status, b.error, b.progress, "/d/other", b.password_id);
    ASSERT_FALSE(r) << kArchiveSetStatuses.text(b.status) << " " << b.progress;
    EXPECT_EQ(r.error().code(), "db");
  }
  // An unknown id succeeds without writing. The comparison that follows covers this call and the
  // four refused ones together.
  EXPECT_TRUE(set_archive_status(*s, "nope", ArchiveSetStatus::Done, std::nullopt, 1.0, "/x",
                                 std::nullopt));
  EXPECT_EQ(dump(*s, kSetRows), rows);

  // A password removed while the set was unpacked with it: the outcome is still written, and the
  // set keeps the password it had.
  ASSERT_TRUE(set_archive_status(*s, id, ArchiveSetStatus::Done, std::nullopt, 1.0, "/d/a3",
                                 "removed-meanwhile"));
  EXPECT_EQ(get_archive_set(*s, id)->extracted_to, "/d/a3");
  EXPECT_EQ(dump(*s, "SELECT password_id FROM archive_sets"), pw + "|\n");
}

// The list spans packages and statuses and is ordered by created_at alone: b (10), c (20), a (30),
// although they were inserted as a, b, c and only a is still waiting.
TEST(ArchiveSets, ListHoldsEverySetOldestFirstAndGoesWithItsPackage) {
  test::TempStore s;
  const auto one = package(*s, "one");
  const auto two = package(*s, "two");
  const auto a = add_set(*s, one, "/d/a.zip");
  const auto b = add_set(*s, two, "/d/b.tar");
  const auto c = add_set(*s, one, "/d/c.rar");
  sql(*s, "UPDATE archive_sets SET created_at = 30" + where_id(a));
  sql(*s, "UPDATE archive_sets SET created_at = 10" + where_id(b));
  sql(*s, "UPDATE archive_sets SET created_at = 20" + where_id(c));
  ASSERT_TRUE(
      set_archive_status(*s, b, ArchiveSetStatus::Done, std::nullopt, 1.0, "/d/b", std::nullopt));
  ASSERT_TRUE(set_archive_status(*s, c, ArchiveSetStatus::NeedsPassword, "wrong_password", 0.0,
                                 std::nullopt, std::nullopt));
  // Reads the list afresh on each call, so the same helper serves before and after the deletion.
  auto ids = [&] {
    std::vector<std::string> out;
    const auto sets = list_archive_sets(*s).value();
    for (const auto& set : sets) out.push_back(set.id);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{b, c, a}));

  // Package one owns a and c, so deleting its row must take both sets along and leave b.
  sql(*s, "DELETE FROM packages" + where_id(one));
  EXPECT_EQ(ids(), (std::vector<std::string>{b}));
  EXPECT_EQ(get_archive_set(*s, a).error().code(), "not_found");
}

// Parts that do not form a list of strings read as empty, and the set stays usable because its
// first part has a column of its own. Damage in the other columns tried here is an error, and one
// such row makes the whole list fail.
TEST(ArchiveSets, DamagedPartsReadAsEmptyButDamagedRowsFail) {
  test::TempStore s;
  const auto pkg = package(*s);
  const auto id = add_set(*s, pkg, "/d/a.zip", {"/d/a.zip", "/d/a.z01"});
  // All four are valid JSON of the wrong shape: an object, an array with a number in it, a bare
  // string and null. One bad element empties the list, so the array does not keep its leading
  // path.
  for (std::string_view parts : {R"({"a":"b"})", R"(["/d/a.zip",2])", R"("a.zip")", "null"}) {
    sql(*s, "UPDATE archive_sets SET parts = '" + std::string(parts) + "'");
    auto set = get_archive_set(*s, id);
    ASSERT_TRUE(set) << parts << ": " << set.error().message();
    EXPECT_TRUE(set->parts.empty()) << parts;
    EXPECT_EQ(set->first_part, "/d/a.zip");
    EXPECT_EQ(list_archive_sets(*s)->size(), 1u) << parts;
  }

  for (std::string_view damage :
       {"UPDATE archive_sets SET name = x'00'", "UPDATE archive_sets SET created_at = 'soon'",
        "UPDATE archive_sets SET extracted_to = x'2f64'",
        // Only a damaged file holds a status or a kind outside the list.
        "PRAGMA ignore_check_constraints = ON; UPDATE archive_sets SET status = 'lost'",
        "PRAGMA ignore_check_constraints = ON; UPDATE archive_sets SET kind = 'arj'"}) {
    test::TempStore t;
    const auto p = package(*t);
    const auto set = add_set(*t, p, "/d/a.zip");
    // An intact neighbour shows that the list call fails as a whole and does not just skip the
    // damaged row.
    add_set(*t, p, "/d/b.zip");
    sql(*t, std::string(damage) + where_id(set));
    auto list = list_archive_sets(*t);
    ASSERT_FALSE(list) << damage;
    EXPECT_EQ(list.error().code(), "db");
    EXPECT_EQ(get_archive_set(*t, set).error().code(), "db") << damage;
  }
}

// Sorted by hits, highest first, then by sort_order. With 3 hits for p3, 1 for p2 and none for p1
// and p4, the list is p3, p2, p1, p4; p1 precedes p4 because it was added earlier.
TEST(ArchivePasswords, TheMostSuccessfulComeFirstThenTheOldest) {
  test::TempStore s;
  EXPECT_TRUE(list_archive_passwords(*s)->empty());
  const auto p1 = add_password(*s, "one");
  // The first password gets position 1 and later ones are appended, so after three additions the
  // highest is 3.
  EXPECT_EQ(scalar(*s, "SELECT sort_order FROM archive_passwords"), 1);
  const auto p2 = add_password(*s, "two");
  const auto p3 = add_password(*s, "three");
  EXPECT_EQ(scalar(*s, "SELECT max(sort_order) FROM archive_passwords"), 3);
  // Recording times do not outrank the order of adding.
  sql(*s, "UPDATE archive_passwords SET created_at = 1" + where_id(p3));
  // p3 now has the earliest recording time and must still come last.
  EXPECT_EQ(password_ids(*s), (std::vector<std::string>{p1, p2, p3}));

  auto fresh = list_archive_passwords(*s).value();
  EXPECT_EQ(fresh[0].hits, 0);
  EXPECT_EQ(fresh[0].last_used_at, std::nullopt);

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(record_archive_password_hit(*s, p3));
  ASSERT_TRUE(record_archive_password_hit(*s, p2));
  const auto p4 = add_password(*s, "four");
  EXPECT_EQ(password_ids(*s), (std::vector<std::string>{p3, p2, p1, p4}));
  auto rows = list_archive_passwords(*s).value();
  EXPECT_EQ(rows[0].hits, 3);
  // The fallback of 0 turns a missing time into a failed comparison instead of a read from an
  // empty optional.
  EXPECT_GT(rows[0].last_used_at.value_or(0), 0);
  EXPECT_EQ(rows[1].hits, 1);
  EXPECT_EQ(rows[2].last_used_at, std::nullopt);

  const auto before = dump(*s, "SELECT * FROM archive_passwords ORDER BY rowid");
  // Both calls accept an unknown id, so a password deleted in the meantime does not cause an
  // error.
  EXPECT_TRUE(record_archive_password_hit(*s, "nope"));
  EXPECT_TRUE(delete_archive_password(*s, "nope"));
  EXPECT_EQ(dump(*s, "SELECT * FROM archive_passwords ORDER BY rowid"), before);

  // Text where sealed bytes belong makes the whole list fail, even though the other three rows are
  // intact.
  sql(*s, "UPDATE archive_passwords SET value_enc = 'text, not bytes'" + where_id(p1));
  auto damaged = list_archive_passwords(*s);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().code(), "db");
}

// Only the link goes away: the set keeps its row and its Done status, and its password_id becomes
// NULL.
TEST(ArchivePasswords, DeletingAPasswordLeavesTheSetsItOpened) {
  test::TempStore s;
  const auto pkg = package(*s);
  const auto set = add_set(*s, pkg, "/d/a.rar");
  const auto keep = add_password(*s, "keep");
  const auto gone = add_password(*s, "gone");
  ASSERT_TRUE(set_archive_status(*s, set, ArchiveSetStatus::Done, std::nullopt, 1.0, "/d/a", gone));
  ASSERT_TRUE(delete_archive_password(*s, gone));
  EXPECT_EQ(password_ids(*s), (std::vector<std::string>{keep}));
  auto after = get_archive_set(*s, set);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, ArchiveSetStatus::Done);
  EXPECT_EQ(scalar(*s, "SELECT count(*) FROM archive_sets WHERE password_id IS NULL"), 1);
}

// Three rows with the same clear text are folded into keep. Hits add up to 2 + 3 + 0 = 5, the
// latest use is the larger of 100 and 300, and the set opened by a now points to keep. b was not
// used, and its missing time must not blank the result.
TEST(ArchivePasswords, MergingAddsHitsKeepsTheLatestUseAndRepointsTheSets) {
  test::TempStore s;
  const auto pkg = package(*s);
  const auto keep = add_password(*s, "same");
  const auto a = add_password(*s, "same");
  const auto b = add_password(*s, "same");
  const auto other = add_password(*s, "other");
  sql(*s, "UPDATE archive_passwords SET hits = 2, last_used_at = 100" + where_id(keep));
  sql(*s, "UPDATE archive_passwords SET hits = 3, last_used_at = 300" + where_id(a));
  const auto opened_by_a = add_set(*s, pkg, "/d/a.zip");
  const auto opened_by_other = add_set(*s, pkg, "/d/b.zip");
  ASSERT_TRUE(
      set_archive_status(*s, opened_by_a, ArchiveSetStatus::Done, std::nullopt, 1.0, "/d/a", a));
  ASSERT_TRUE(set_archive_status(*s, opened_by_other, ArchiveSetStatus::Done, std::nullopt, 1.0,
                                 "/d/b", other));

  // The list also names keep itself and an id without a row. Counting keep as a duplicate would
  // give 7 hits instead of 5, or delete the row being merged into.
  ASSERT_TRUE(merge_archive_passwords(*s, keep, {a, b, keep, "gone"}));
  EXPECT_EQ(password_ids(*s), (std::vector<std::string>{keep, other}));
  EXPECT_EQ(dump(*s, "SELECT hits, last_used_at FROM archive_passwords" + where_id(keep)),
            "5|300|\n");
  // In insertion order: the set opened by a is repointed, the one opened by other is left as it
  // was.
  EXPECT_EQ(dump(*s, "SELECT password_id FROM archive_sets ORDER BY rowid"),
            keep + "|\n" + other + "|\n");
  // Merging again, or into a row that is gone, changes nothing.
  const auto before = dump(*s, "SELECT * FROM archive_passwords ORDER BY rowid");
  // a has no row any more, so its 3 hits must not be added a second time.
  ASSERT_TRUE(merge_archive_passwords(*s, keep, {a}));
  // With no row to merge into, other has to survive, or a saved password would be lost.
  ASSERT_TRUE(merge_archive_passwords(*s, "gone", {other}));
  EXPECT_EQ(dump(*s, "SELECT * FROM archive_passwords ORDER BY rowid"), before);
}

// Looks through the raw bytes of the store's files, since a query would not show copies left in
// the log.
TEST(ArchivePasswords, SealedPasswordsLeaveNoClearTextInTheFiles) {
  test::TempStore s;
  const std::string password = "Tr0ub4dor&3-stapler";
  const auto pkg = package(*s);
  add_set(*s, pkg, "/d/visible-marker.zip");
  const auto id = add_password(*s, password);
  const auto rows = list_archive_passwords(*s).value();
  ASSERT_EQ(rows.size(), 1u);
  // Proves that the password really was stored and can be recovered, so its absence below comes
  // from sealing and not from a failed insert.
  EXPECT_EQ(unseal_secret(rows[0].value_enc).value(), password);

  // The database file and its write-ahead log, whatever has been checkpointed so far. The set's
  // path is stored in the clear: finding it shows that the search reads the rows.
  bool marker_seen = false;
  for (const auto& e : std::filesystem::directory_iterator(s.dir.path())) {
    // SQLite names its log and shared-memory files by adding a suffix to the database name, so a
    // prefix match covers them too.
    if (!e.path().filename().string().starts_with("downloads.db")) continue;
    std::ifstream in(e.path(), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Searching for the beginning alone also catches a copy that was cut short.
    EXPECT_EQ(data.find("Tr0ub4dor"), std::string::npos) << e.path();
    // The marker may sit in the database or in the log, so one file containing it is enough.
    marker_seen = marker_seen || data.find("visible-marker") != std::string::npos;
  }
  EXPECT_TRUE(marker_seen);
}

// The length counts characters, not bytes: the sample has 6 ASCII letters, two letters of 2 bytes
// and a sign of 3, which is 13 bytes in UTF-8 but a length of 9.
TEST(ArchivePasswords, TheFrontEndSeesALengthNeverTheText) {
  test::TempStore s;
  ArchivePasswordRow row{"p1", seal_secret("pässwörd✓").value(), 2, 1234};
  auto view = saved_password_view(row);
  EXPECT_EQ(view, (SavedPassword{"p1", 2, 9, 1234}));
  EXPECT_EQ(nlohmann::ordered_json(view).dump(),
            R"({"id":"p1","hits":2,"length":9,"lastUsedAt":1234})");
  EXPECT_EQ(nlohmann::json(view).dump(), R"({"hits":2,"id":"p1","lastUsedAt":1234,"length":9})");

  // Never used; and a value that no longer opens (another key, damaged bytes) shows as length 0.
  const std::vector<std::vector<uint8_t>> unreadable = {{}, std::vector<uint8_t>(40, 7), [] {
                                                          // A properly sealed value with one bit of its last
                                                          // byte flipped: it must no longer open, so the
                                                          // length is 0 and not 3.
                                                          auto v = seal_secret("abc").value();
                                                          v.back() ^= 1;
                                                          return v;
                                                        }()};
  // saved_password_view reports no error for these, so a listing can still show the entry; a
  // missing last use is sent as null.
  for (const auto& sealed : unreadable) {
    auto v = saved_password_view(ArchivePasswordRow{"p2", sealed, 0, std::nullopt});
    EXPECT_EQ(v.length, 0);
    EXPECT_EQ(nlohmann::ordered_json(v).dump(),
              R"({"id":"p2","hits":0,"length":0,"lastUsedAt":null})");
  }
}

}  // namespace
}  // namespace ovik
