// GateClock: time moves only when the test advances it; a sleep lasts until the clock has moved
// past its end or its stop is requested, so a test decides exactly when a time limit passes.
#pragma once

#include <condition_variable>
#include <mutex>

#include "engine/clock.hpp"

namespace ovik::test {

class GateClock : public Clock {
 public:
  time_point now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool sleep_for(duration d, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    const auto end = now_ + d;
    ++sleepers_;
    cv_.notify_all();
    const bool passed = cv_.wait(lock, stop, [&] { return now_ >= end; });
    --sleepers_;
    return passed;
  }
  void advance(duration d) {
    {
      std::lock_guard lock(mu_);
      now_ += d;
    }
    cv_.notify_all();
  }
  // Waits (real time, up to 20 s) until at least `n` sleeps are in progress.
  bool wait_sleepers(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return sleepers_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  time_point now_ = time_point(std::chrono::hours(1000));
  int sleepers_ = 0;
};

}  // namespace ovik::test
