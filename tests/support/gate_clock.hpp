// GateClock: time moves only when the test advances it; a sleep lasts until the clock has moved
// past its end or its stop is requested, so a test decides exactly when a time limit passes.
// It also keeps the length of every sleep, so a test can wait for one pause in particular
// (a relay task's 20 s time-out beside its reconnection pause).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/clock.hpp"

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
    const uint64_t id = ++next_id_;
    pending_.push_back({id, d, end});
    started_.push_back(d);
    cv_.notify_all();
    const bool passed = cv_.wait(lock, stop, [&] { return now_ >= end; });
    --sleepers_;
    std::erase_if(pending_, [&](const Pending& p) { return p.id == id; });
    return passed;
  }
  void advance(duration d) {
    {
      std::lock_guard lock(mu_);
      now_ += d;
      // A sleep that has run its course no longer counts as pending, even before its thread wakes.
      std::erase_if(pending_, [&](const Pending& p) { return p.end <= now_; });
    }
    cv_.notify_all();
  }
  // Waits (real time, up to 20 s) until at least `n` sleeps are in progress.
  bool wait_sleepers(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return sleepers_ >= n; });
  }
  // Waits (real time, up to 20 s) until a sleep of exactly `d` is in progress.
  bool wait_sleeper(duration d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::ranges::any_of(pending_, [&](const Pending& p) { return p.length == d; });
    });
  }
  // The length of every sleep begun so far, in order.
  std::vector<duration> started() {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  time_point now_ = time_point(std::chrono::hours(1000));
  int sleepers_ = 0;
  struct Pending {
    uint64_t id;
    duration length;
    time_point end;
  };
  uint64_t next_id_ = 0;
  std::vector<Pending> pending_;
  std::vector<duration> started_;
};

}  // namespace ovik::test
