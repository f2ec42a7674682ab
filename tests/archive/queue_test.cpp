// The extraction queue: when a package's archives are queued, retries with typed passwords, the
// task working off a backlog, and the progress throttle.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include <fmt/format.h>

#include "archive/job_fixture.hpp"
#include "archive/progress.hpp"
#include "archive/queue.hpp"
#include "core/ids.hpp"
#include "store/downloads.hpp"
#include "store/segments.hpp"
#include "support/store_reads.hpp"
#include "support/wait_until.hpp"

namespace ovik::test {
namespace {

namespace fs = std::filesystem;

// Builds packages in the store and completes their downloads one at a time, the way the queue sees
// them in use.
class Queue : public ArchiveJobTest {
 protected:
  // A package of downloads with these file names in dest, all paused.
  std::string package(const std::vector<std::string>& names, std::optional<bool> extract = {}) {
    std::vector<NewDownloadRow> rows;
    for (size_t i = 0; i < names.size(); ++i) {
      NewDownloadRow r;
      r.id = new_id();
      r.url = "http://127.0.0.1/" + names[i];
      r.file_name = names[i];
      r.save_dir = dest.string();
      r.sort_order = static_cast<int64_t>(i);
      rows.push_back(r);
      ids.push_back(r.id);
    }
    // The rows go in with the package in one call, and sort_order follows the order of the names.
    auto id = create_package_with_downloads(db(),
                                            NewPackage{"p", dest.string(), PackageStage::Downloads,
                                                       LinkSource::Manual, std::nullopt, true},
                                            rows);
    EXPECT_TRUE(id);
    // Without a value the package has no flag of its own, and the auto_extract setting decides.
    if (extract) {
      EXPECT_TRUE(set_package_extract(db(), *id, extract));
    }
    return *id;
  }
  // The row must be marked complete before the hook runs, because the hook decides from the stored
  // state whether the package still has unfinished downloads.
  void complete(size_t i) {
    auto d = get_download(db(), ids[i]);
    ASSERT_TRUE(mark_download_complete(db(), ids[i], d->file_name, 1));
    after_download_complete(*engine, ids[i]);
  }
  int64_t sets() { return scalar(db(), "SELECT count(*) FROM archive_sets"); }
  // Grows across every package() call in a test, so the index given to complete() counts over all
  // packages made so far, not within the latest one.
  std::vector<std::string> ids;
};

TEST_F(Queue, APackagesSetsAreQueuedOnceOnItsLastCompletion) {
  const std::string p = package({"a.zip", "b.part1.rar", "b.part2.rar"});
  complete(0);
  complete(1);
  // a.zip is already whole here, but nothing is queued while another download of the package is
  // unfinished.
  EXPECT_EQ(sets(), 0);
  complete(2);
  // Three files make two sets: the zip alone, and both rar parts together.
  EXPECT_EQ(sets(), 2);
  EXPECT_EQ(events.count("archive:changed"), 1);
  auto list = *list_archive_sets(db());
  EXPECT_EQ(list[0].kind, ArchiveSetKind::Rar);
  EXPECT_EQ(list[0].parts, (std::vector<std::string>{(dest / "b.part1.rar").string(),
                                                     (dest / "b.part2.rar").string()}));
  EXPECT_EQ(list[1].first_part, (dest / "a.zip").string());
  // Looked at again: nothing new, no event.
  EXPECT_EQ(queue_package_archives(*engine, p, false), 0u);
  EXPECT_EQ(events.count("archive:changed"), 1);
}

// A completion in a package whose other downloads are all complete but one costs the same at 10
// downloads and at 2,000: the rest of the package is asked about, never read.
TEST_F(Queue, ACompletionCostsTheSameInASmallAndAHugePackage) {
  std::map<size_t, std::pair<uint64_t, uint64_t>> cost;  // rows, steps
  for (size_t n : {10, 2000}) {
    std::vector<std::string> names;
    for (size_t i = 0; i < n; ++i) names.push_back(fmt::format("{}-{}.bin", n, i));
    // Drops the ids of the previous size, so that front() and back() below both belong to the
    // package just made.
    ids.clear();
    const std::string p = package(names);
    // "paused" sorts after "complete": a walk over the package's complete rows would meet them
    // all before it.
    ASSERT_TRUE(db().with([&](Conn& c) {
      return c.run(
          "UPDATE downloads SET status = CASE WHEN id = ?2 THEN 'paused' ELSE 'complete' END, "
          "completed_at = 1 WHERE package_id = ?1",
          p, ids.back());
    }));
    // Created after the package is set up, so the two figures cover the completion hook and not
    // the inserts and the update.
    StoreReads reads(db());
    after_download_complete(*engine, ids.front());
    cost[n] = {reads.rows(), reads.steps()};
  }
  // The equality below would also hold if both sizes were equally costly, so the row count gets a
  // fixed ceiling too.
  EXPECT_LE(cost[2000].first, 3u);
  EXPECT_EQ(cost[2000], cost[10]);
  EXPECT_EQ(sets(), 0);
}

TEST_F(Queue, TheFlagTheSettingAndForceDecide) {
  const std::string off = package({"off.zip"}, false);
  complete(0);
  EXPECT_EQ(sets(), 0);
  // The last argument forces queueing, which overrides the package's own false flag.
  EXPECT_EQ(queue_package_archives(*engine, off, true), 1u);

  set("auto_extract", "false");
  package({"unset.zip"});
  // Index 1 is unset.zip, since off.zip took index 0. With no flag and the setting off, the count
  // stays at the one forced set.
  complete(1);
  EXPECT_EQ(sets(), 1);
  package({"on.zip"}, true);
  // A true flag on the package wins over the setting that is off, so the count goes from 1 to 2.
  complete(2);
  EXPECT_EQ(sets(), 2);

  const std::string plain = package({"notes.txt", "image.png"});
  complete(3);
  complete(4);
  const int before = events.count("archive:changed");
  // Force cannot make a set out of files that are not archives, and with nothing queued no event
  // is sent.
  EXPECT_EQ(queue_package_archives(*engine, plain, true), 0u);
  EXPECT_EQ(events.count("archive:changed"), before);
}

TEST_F(Queue, ARetryKeepsOnlyANonEmptyPasswordAndTheLaterOneWins) {
  const ArchiveSet s = record({"x.zip"});
  ASSERT_TRUE(
      set_archive_status(db(), s.id, ArchiveSetStatus::NeedsPassword, "wrong_password", 0, {}, {}));
  // No password and an empty one are treated alike: the set goes back to waiting and no password
  // is kept for it. The second round starts from a set that is already waiting, and the retry
  // still succeeds.
  for (const std::optional<std::string>& none :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ASSERT_TRUE(retry_archive_set(*engine, s.id, none, true));
    EXPECT_FALSE(retry_passwords(*engine).contains(s.id));
    EXPECT_EQ(get_archive_set(db(), s.id)->status, ArchiveSetStatus::Waiting);
  }
  ASSERT_TRUE(retry_archive_set(*engine, s.id, "first", false));
  ASSERT_TRUE(retry_archive_set(*engine, s.id, "second", true));
  // The second retry replaces the whole entry, so the remember choice changes from false to true
  // along with the text.
  auto kept = retry_passwords(*engine).take(s.id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->password, "second");
  EXPECT_TRUE(kept->remember);
  // One event for each retry: two from the loop and two with a password.
  EXPECT_EQ(events.count("archive:changed"), 4);
}

TEST_F(Queue, TheTaskWorksOffABacklogWithoutWaitingForASignal) {
  const fs::path src = scratch / "src";
  materialise(src, sample_tree());
  for (const std::string n : {"one.zip", "two.zip", "three.zip"})
    ASSERT_EQ(run_tool({"7zz", "a", "-bd", "-tzip", (dest / n).string(), "top.txt"}, src), 0);
  const std::vector<std::string> names = {"one.zip", "two.zip", "three.zip"};
  const std::string p = package(names);
  // Marks the rows directly and skips the completion hook, so nothing is queued until the explicit
  // call below.
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(mark_download_complete(db(), ids[i], names[i], 1));
  // Should an assertion leave the test early, the jthread destructor requests a stop and joins, so
  // the task does not outlive the test's locals.
  std::jthread task([&](std::stop_token stop) { extractor_task(*engine, stop, options); });
  // A single call queues all three sets, so the task must go on to the next one by itself after
  // finishing each.
  ASSERT_EQ(queue_package_archives(*engine, p, true), 3u);
  test::wait_until(
      [&] { return scalar(db(), "SELECT count(*) FROM archive_sets WHERE status = 'done'") >= 3; });
  // The task is stopped and joined before the results are read, so it cannot change them during
  // the checks.
  task.request_stop();
  task.join();
  auto list = *list_archive_sets(db());
  ASSERT_EQ(list.size(), 3u);
  for (const auto& s : list) EXPECT_EQ(s.status, ArchiveSetStatus::Done) << s.name;
  // Each archive is unpacked into a folder named after it without the extension, which keeps the
  // three copies of top.txt apart.
  for (const std::string n : {"one", "two", "three"})
    EXPECT_EQ(read_file(dest / n / "top.txt"), sample_tree().at("top.txt"));
}

TEST(ArchiveProgress, AtMostOneEventPer250MillisecondsAndTheRatioCapped) {
  Events events;
  auto clock = test::instant_clock();
  ArchiveProgressReporter reporter(events, "set", "pkg", clock);
  // The last call comes at 1990 ms. Events go out at 0, 250, 500 and so on up to 1750 ms, which
  // makes eight.
  for (int i = 0; i < 200; ++i) {  // every 10 ms for two seconds
    emit_archive_progress(reporter, static_cast<uint64_t>(i), 200);
    clock->advance(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(events.count("archive:progress"), 8);
  EXPECT_LE(events.count("archive:progress"), 9);

  Events other;
  ArchiveProgressReporter fresh(other, "s", "p", clock);
  // A total of zero gives a ratio of 0.0 instead of a division by zero, and a missing total below
  // does the same.
  fresh.emit(5, 0);
  // Exactly 250 ms is enough for the next event; without these steps the throttle would swallow
  // the second and third calls.
  clock->advance(std::chrono::milliseconds(250));
  fresh.emit(5, std::nullopt);
  clock->advance(std::chrono::milliseconds(250));
  // 50 of 10 would be a ratio of 5, which is capped at 1.0.
  fresh.emit(50, 10);
  auto all = other.all();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].payload, (nlohmann::json{{"id", "s"}, {"packageId", "p"}, {"progress", 0.0}}));
  EXPECT_EQ(all[1].payload["progress"], 0.0);
  EXPECT_EQ(all[2].payload["progress"], 1.0);
}

}  // namespace
}  // namespace ovik::test
