#include "core/clock.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace ovik {
namespace {

using namespace std::chrono;

// Callers treat true as "the full wait passed" (a check's time limit, a retry pause): a wait
// ended by a stop request must never read as one.
TEST(SteadyClock, AWaitEndedByAStopRequestIsNotAFullWait) {
  std::stop_source stop;
  // The answer must be false whether the request comes before or during the wait; the pause
  // only makes "during" the likely case, so that a wrong answer there shows.
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(20));
    stop.request_stop();
  });
  const bool full = steady_clock()->sleep_for(hours(1), stop.get_token());
  stopper.join();
  EXPECT_FALSE(full);
  EXPECT_FALSE(steady_clock()->sleep_for(hours(1), stop.get_token())) << "already stopped";
}

TEST(SteadyClock, AWaitThatPassesIsAFullWait) {
  EXPECT_TRUE(steady_clock()->sleep_for(milliseconds(1), std::stop_source().get_token()));
  EXPECT_TRUE(steady_clock()->sleep_for(milliseconds(0), std::stop_source().get_token()));
}

}  // namespace
}  // namespace ovik
