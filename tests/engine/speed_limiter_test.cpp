#include "engine/speed_limiter.hpp"

#include <gtest/gtest.h>

#include "support/test_clock.hpp"

namespace ovik {
namespace {

using namespace std::chrono;

constexpr uint64_t kMiB = 1048576;

double secs(nanoseconds d) {
  return duration<double>(d).count();
}

TEST(SpeedLimiter, WithoutLimitNeverWaitsNorTouchesTheBucket) {
  auto clock = test::instant_clock();
  SpeedLimiter lim(clock);
  EXPECT_EQ(lim.throttle_delay(100 * kMiB), nanoseconds::zero());
  // Had the huge charge touched the bucket, this would owe 100 s now.
  lim.set_speed_limit(kMiB);
  clock->advance(seconds(10));
  EXPECT_EQ(lim.throttle_delay(16384), nanoseconds::zero());
}

TEST(SpeedLimiter, WorkedNumbersAtOneMebibytePerSecond) {
  auto clock = test::instant_clock();
  SpeedLimiter lim(clock);
  lim.set_speed_limit(kMiB);
  // Idle 10 s: the refill is capped at a quarter second (262,144); 245,760 left, no wait.
  clock->advance(seconds(10));
  EXPECT_EQ(lim.throttle_delay(16384), nanoseconds::zero());
  // 0.01 s later 300,000 bytes: bucket 245,760 + 10,485.76 - 300,000 = -43,754.24.
  clock->advance(milliseconds(10));
  EXPECT_NEAR(secs(lim.throttle_delay(300000)), 43754.24 / kMiB, 1e-9);
  EXPECT_NEAR(43754.24 / kMiB, 0.041727, 1e-6);

  // Right after set_speed_limit, 65,536 bytes 1 ms later: (65,536 - 1,048.576) / rate.
  lim.set_speed_limit(kMiB);
  clock->advance(milliseconds(1));
  EXPECT_NEAR(secs(lim.throttle_delay(65536)), 0.0615, 5e-5);
}

TEST(SpeedLimiter, BucketAndDebtRules) {
  struct Case {
    const char* name;
    seconds idle;
    uint64_t first, second;  // two charges at the same instant
    double wait_first, wait_second;
  };
  const Case cases[] = {
      // An idle minute refills only a quarter second: a full second's chunk waits 0.75 s.
      {"idle minute", seconds(60), kMiB, 0, 0.75, 0.75},
      // Two 1 MiB charges from an empty bucket: the second pays for the first one's debt too.
      {"shared debt", seconds(0), kMiB, kMiB, 1.0, 2.0},
      // A zero charge refills (nothing here, no time passed) and still reports the debt.
      {"zero bytes", seconds(0), 2 * kMiB, 0, 2.0, 2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = test::instant_clock();
    SpeedLimiter lim(clock);
    lim.set_speed_limit(kMiB);
    clock->advance(c.idle);
    EXPECT_NEAR(secs(lim.throttle_delay(c.first)), c.wait_first, 1e-9);
    EXPECT_NEAR(secs(lim.throttle_delay(c.second)), c.wait_second, 1e-9);
  }
}

TEST(SpeedLimiter, ChangingTheLimitEmptiesTheBucket) {
  auto clock = test::instant_clock();
  SpeedLimiter lim(clock);
  lim.set_speed_limit(kMiB);
  EXPECT_GT(lim.throttle_delay(2 * kMiB), seconds(1));  // a debt of 2 s
  lim.set_speed_limit(std::nullopt);
  EXPECT_EQ(lim.rate(), 0u);
  lim.set_speed_limit(kMiB);
  // The debt is gone: a charge right after starts from an empty bucket.
  EXPECT_NEAR(secs(lim.throttle_delay(kMiB / 2)), 0.5, 1e-9);
}

TEST(SpeedLimiter, ClockGoingBackRefillsNothing) {
  auto clock = test::instant_clock();
  SpeedLimiter lim(clock);
  lim.set_speed_limit(kMiB);
  clock->advance(-seconds(5));
  EXPECT_NEAR(secs(lim.throttle_delay(kMiB / 4)), 0.25, 1e-9);
}

}  // namespace
}  // namespace ovik
