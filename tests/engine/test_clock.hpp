// Clocks for engine tests.
// ManualClock: time moves only when the test says so; sleeps are recorded and advance it.
// FastClock: real time plus a virtual offset; every wait is recorded and lasts at most `cap`
// of real time while the clock jumps ahead by the full amount, so long pauses pass at once.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/clock.hpp"

namespace ovik::testing {

class ManualClock : public Clock {
 public:
  time_point now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool sleep_for(duration d, std::stop_token stop) override {
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
    now_ += d;
    return !stop.stop_requested();
  }
  void advance(duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  std::vector<duration> sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  time_point now_ = time_point(std::chrono::hours(1000));
  std::vector<duration> sleeps_;
};

class FastClock : public Clock {
 public:
  explicit FastClock(duration cap = std::chrono::milliseconds(2)) : cap_(cap) {}
  time_point now() override {
    std::lock_guard lock(mu_);
    return std::chrono::steady_clock::now() + offset_;
  }
  bool sleep_for(duration d, std::stop_token stop) override {
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
    }
    const duration real = std::min(d, cap_);
    if (!steady_clock()->sleep_for(real, stop)) return false;
    std::lock_guard lock(mu_);
    offset_ += d - real;
    return true;
  }
  // The recorded waits of at least `min` (retry pauses stand out from ticks this way).
  std::vector<duration> sleeps_at_least(duration min) {
    std::lock_guard lock(mu_);
    std::vector<duration> out;
    for (auto d : sleeps_)
      if (d >= min) out.push_back(d);
    return out;
  }

 private:
  std::mutex mu_;
  duration cap_;
  duration offset_{};
  std::vector<duration> sleeps_;
};

}  // namespace ovik::testing
