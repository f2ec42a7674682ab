#include "engine/progress.hpp"

#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "store/segments.hpp"
#include "support/engine_fixture.hpp"
#include "support/test_clock.hpp"

namespace ovik {
namespace {

TEST(Progress, SpeedSmoothing) {
  // The first tick (speed 0) takes the raw rate; later ticks move 20 % towards the new rate;
  // a stall decays the speed by 0.8 a tick without reaching 0.
  EXPECT_DOUBLE_EQ(smoothed_speed(0, 4000), 4000);
  EXPECT_DOUBLE_EQ(smoothed_speed(4000, 1000), 3400);
  EXPECT_DOUBLE_EQ(smoothed_speed(1000, 0), 800);
  EXPECT_GT(smoothed_speed(smoothed_speed(800, 0), 0), 0);
}

TEST(Progress, EventFromLiveRanges) {
  SegmentContext ctx;
  ctx.download_id = "d";
  auto a = std::make_shared<SegmentState>(0, 999, 600, 1);
  a->durable = 100;  // arrived but not flushed still counts as downloaded here
  a->active = true;
  auto b = std::make_shared<SegmentState>(1000, 1999, 1000, 2);
  auto split = std::make_shared<SegmentState>(500, 999, 700, 3);  // appended by a split
  a->end = 499;
  a->received = 400;
  ctx.segments = {a, b, split};

  struct Case {
    std::optional<int64_t> size;
    double speed;
    std::optional<double> eta;
  };
  const Case cases[] = {
      {2000, 100.0, (2000.0 - 600) / 100.0},
      {2000, 1.0, std::nullopt},  // not above 1 byte per second
      {std::nullopt, 5000.0, std::nullopt},
      {100, 50.0, 0.0},  // more arrived than the size: no negative time
  };
  for (const auto& c : cases) {
    auto e = build_progress_event(ctx, c.size, c.speed);
    EXPECT_EQ(e.downloaded_bytes, 400 + 0 + 200);
    EXPECT_EQ(e.connections, 1);
    EXPECT_EQ(e.eta_secs, c.eta);
    ASSERT_EQ(e.segments.size(), 3u);
    EXPECT_EQ(e.segments[1].start, 500);  // listed by start, not list order
  }
  auto j = progress_event_json(build_progress_event(ctx, std::nullopt, 0));
  EXPECT_TRUE(j["sizeBytes"].is_null());
  EXPECT_TRUE(j["etaSecs"].is_null());
  EXPECT_EQ(j["segments"][0],
            (nlohmann::json{{"start", 0}, {"end", 499}, {"done", 400}, {"active", true}}));
}

// While workers wait to repeat their requests, the event names the one furthest into its
// repeats (of two as far, the one that goes out first); none waiting, none named.
TEST(Progress, TheRetryShownIsTheWorkerFurthestIntoItsRepeats) {
  SegmentContext ctx;
  ctx.download_id = "d";
  for (int64_t i = 0; i < 4; ++i)
    ctx.segments.push_back(std::make_shared<SegmentState>(i * 100, i * 100 + 99, i * 100, i));
  EXPECT_TRUE(progress_event_json(build_progress_event(ctx, 400, 0))["retry"].is_null());

  ctx.segments[0]->repeat = RepeatWait{2, 5000, RepeatReason::Dropped};
  ctx.segments[1]->repeat = RepeatWait{3, 9000, RepeatReason::Busy};
  ctx.segments[2]->repeat = RepeatWait{3, 8000, RepeatReason::Stalled};
  EXPECT_EQ(
      progress_event_json(build_progress_event(ctx, 400, 0))["retry"],
      (nlohmann::json{{"attempt", 3}, {"attempts", 6}, {"atMs", 8000}, {"reason", "stalled"}}));
}

class ProgressSaves : public EngineFixture {};

TEST_F(ProgressSaves, FlushedBytesAreSavedOnTheNextTickAndUnflushedOnesNever) {
  const std::string id = add_download("http://127.0.0.1:1/f", "f.bin");
  ASSERT_TRUE(insert_segments(*db, id, {{0, 999}, {1000, 1999}}));
  auto rows = list_segments(*db, id);
  ASSERT_TRUE(rows);
  auto step_clock = test::held_clock();  // one step() is one whole round of the progress task
  JobContext ctx(default_http_client().value());
  ctx.download_id = id;
  ctx.db = db;
  ctx.clock = step_clock;
  ctx.segments = live_segments_from_rows(*rows);
  auto stored = [&] {
    auto r = list_segments(*db, id);
    EXPECT_TRUE(r);
    return r ? (*r)[0].downloaded_bytes : -1;
  };
  auto move = [&](int64_t received, std::optional<int64_t> durable) {
    auto& s = *ctx.segments[0];
    std::lock_guard lock(s.mu);
    s.received = received;
    if (durable) s.durable = *durable;
  };

  std::stop_source stop;
  std::thread task([&] { progress_task(2000, ctx, stop.get_token(), sink); });
  ASSERT_TRUE(step_clock->wait_sleepers(1));
  // A worker flushed 500 bytes and has 100 more in flight: the first tick saves the 500,
  // without waiting for the once-a-second save that a crash might not live to see.
  move(600, 500);
  ctx.flushes.fetch_add(1);
  ASSERT_TRUE(step_clock->step());
  EXPECT_EQ(stored(), 500);
  // Bytes that arrived but were not flushed are never stored, on the regular save either.
  move(900, std::nullopt);
  for (int tick = 2; tick <= 4; ++tick) ASSERT_TRUE(step_clock->step());
  EXPECT_EQ(stored(), 500);
  stop.request_stop();
  task.join();
  EXPECT_EQ(sink.events().size(), 4u);
}

}  // namespace
}  // namespace ovik
