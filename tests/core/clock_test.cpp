#include "core/clock.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_clock.hpp"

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

// An idle thread must not wake to look: the steady clock's wait asks its condition on entry and
// at the end, never in between (a loop of short waits would ask a dozen times here).
TEST(SteadyClock, AWaitUntilDoesNotWakeBeforeItsEnd) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  int asked = 0;
  auto& clock = *steady_clock();
  EXPECT_FALSE(clock.wait_until(cv, lock, clock.now() + milliseconds(60), {}, [&] {
    ++asked;
    return false;
  }));
  EXPECT_LE(asked, 3);
}

// What ends a wait, on the real clock and on a test's clock that only moves when told.
TEST(Clock, AWaitUntilEndsOnItsConditionItsStopOrTheClockPassingItsEnd) {
  enum End { Condition, Stop, Deadline };
  struct Case {
    const char* name;
    std::shared_ptr<Clock> clock;
    End end;
  };
  const Case cases[] = {
      {"steady, condition", steady_clock(), Condition},
      {"steady, stop", steady_clock(), Stop},
      {"held, condition", test::held_clock(), Condition},
      {"held, stop", test::held_clock(), Stop},
      {"held, moved past the end", test::held_clock(), Deadline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::condition_variable_any cv;
    bool ready = false;
    std::stop_source stop;
    std::atomic<bool> waiting = false;
    std::thread ender([&] {
      while (!waiting) std::this_thread::yield();
      if (c.end == Condition) {
        std::lock_guard lock(mu);
        ready = true;
      }
      if (c.end == Stop) stop.request_stop();
      if (c.end == Deadline) static_cast<test::TestClock&>(*c.clock).advance(hours(2));
      cv.notify_all();
    });
    const auto deadline = c.clock->now() + hours(1);
    std::unique_lock lock(mu);
    waiting = true;
    const bool answer =
        c.clock->wait_until(cv, lock, deadline, stop.get_token(), [&] { return ready; });
    lock.unlock();
    ender.join();
    EXPECT_EQ(answer, c.end == Condition);
  }
}

}  // namespace
}  // namespace ovik
