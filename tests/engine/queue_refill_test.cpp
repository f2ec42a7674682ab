// The slot refill never leaves free slots beside queued downloads for good: a refill that the
// store refuses (its disk full) is made again after a short pause on the engine's clock, and
// the schedule step fills free slots too.
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/queue.hpp"
#include "engine/schedule.hpp"
#include "store/downloads.hpp"
#include "support/engine_fixture.hpp"
#include "support/http_server.hpp"
#include "support/wait_until.hpp"

namespace ovik {
namespace {

using namespace std::chrono_literals;

class QueueRefill : public EngineFixture {
 protected:
  std::string status_of(const std::string& id) {
    auto d = get_download(*db, id);
    return d ? std::string(download_status_text(d->status)) : "missing";
  }
  // The store refuses every change of a download's row, as on a full disk.
  void fill_the_disk(bool full) {
    auto r = db->with([&](Conn& c) {
      return c.exec(full ? "CREATE TEMP TRIGGER full_disk BEFORE UPDATE ON downloads BEGIN "
                           "SELECT RAISE(FAIL, 'database or disk is full'); END;"
                         : "DROP TRIGGER full_disk");
    });
    ASSERT_TRUE(r) << r.error().message();
  }
  test::HttpServer server;
};

TEST_F(QueueRefill, ARefillTheFullStoreRefusedIsMadeAgainOnceThereIsSpace) {
  set_setting("max_parallel_downloads", "2");
  test::Resource file;
  file.size = 1000;
  server.serve("/f", file);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i)
    ids.push_back(add_download(server.url("/f"), fmt::format("f{}.bin", i), "queued"));

  fill_the_disk(true);
  pump_queue(engine);  // as after a job's end: the start's status write fails
  EXPECT_EQ(engine->running_jobs(), 0u);
  // It keeps trying, each pause longer than the last.
  ASSERT_TRUE(test::wait_until([&] { return clock->sleeps_at_least(1s).size() >= 3; }));
  const auto pauses = clock->sleeps_at_least(1s);
  EXPECT_EQ(std::vector(pauses.begin(), pauses.begin() + 3),
            (std::vector<Clock::duration>{1s, 2s, 4s}));
  for (const auto& id : ids) EXPECT_EQ(status_of(id), "queued");

  fill_the_disk(false);
  for (const auto& id : ids) ASSERT_TRUE(sink.wait_state(id, "complete")) << id;
}

TEST_F(QueueRefill, TheScheduleStepFillsFreeSlotsBesideQueuedDownloads) {
  test::Resource file;
  file.size = 1000;
  server.serve("/f", file);
  // Written "queued" with no refill to come: nothing else would start it.
  const std::string id = add_download(server.url("/f"), "f.bin", "queued");
  schedule_step(engine);
  ASSERT_TRUE(sink.wait_state(id, "complete"));
}

}  // namespace
}  // namespace ovik
