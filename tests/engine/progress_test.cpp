#include "engine/progress.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ovik
