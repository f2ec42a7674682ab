// TestClock: the clock every test injects. It keeps the length of every sleep begun, in order, and
// moves when the test advances it; what a sleep does is chosen when the clock is made:
//   Instant  the sleep passes at once and moves the clock by its length. Time moves only by
//            sleeps and advances, so a test computes exact times.
//   Fast     the clock follows real time; a sleep lasts at most `cap` of real time while the clock
//            jumps ahead by its full length, so long pauses pass at once and short polls still
//            give other threads real time.
//   Held     the sleep lasts until the test has advanced the clock past its end or its stop is
//            requested, so a test decides exactly when a time limit passes; step() ends the
//            sleep under way and waits for the next, one round of a task that sleeps between
//            rounds.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "core/clock.hpp"

namespace ovik::test {

class TestClock : public Clock {
 public:
  enum Mode { Instant, Fast, Held };

  explicit TestClock(Mode mode, duration cap = std::chrono::milliseconds(2))
      : mode_(mode), cap_(cap) {}

  time_point now() override {
    std::lock_guard lock(mu_);
    ++reads_;
    cv_.notify_all();
    return now_locked();
  }
  bool sleep_for(duration d, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    sleeps_.push_back(d);
    if (mode_ == Instant) {
      offset_ += d;
      return !stop.stop_requested();
    }
    if (mode_ == Fast) {
      lock.unlock();
      const duration real = std::min(d, cap_);
      if (!steady_clock()->sleep_for(real, stop)) return false;
      lock.lock();
      offset_ += d - real;
      return true;
    }
    const auto end = now_locked() + d;
    const uint64_t id = ++next_id_;
    pending_.push_back({id, d, end});
    ++sleepers_;
    cv_.notify_all();
    const bool passed = cv_.wait(lock, stop, [&] { return now_locked() >= end; });
    --sleepers_;
    std::erase_if(pending_, [&](const Pending& p) { return p.id == id; });
    return passed;
  }
  void advance(duration d) {
    {
      std::lock_guard lock(mu_);
      offset_ += d;
      // A sleep that has run its course no longer counts as pending, even before its thread wakes.
      const auto now = now_locked();
      std::erase_if(pending_, [&](const Pending& p) { return p.end <= now; });
    }
    cv_.notify_all();
  }

  // The length of every sleep begun so far, in order.
  std::vector<duration> sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  // The sleeps of at least `min` (retry pauses stand out from ticks this way).
  std::vector<duration> sleeps_at_least(duration min) {
    std::lock_guard lock(mu_);
    std::vector<duration> out;
    for (auto d : sleeps_)
      if (d >= min) out.push_back(d);
    return out;
  }
  // Held: waits (real time, up to 20 s) for a sleep in progress, moves the clock to the end of
  // the earliest one and waits until a sleep begun after that is in progress: the sleeper has
  // woken, done its round and sleeps again (or, false, did not within 20 s).
  bool step() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return !pending_.empty(); }))
      return false;
    const auto end = std::ranges::min(pending_, {}, &Pending::end).end;
    const size_t begun = sleeps_.size();
    if (end > now_locked()) offset_ += end - now_locked();
    const auto now = now_locked();
    std::erase_if(pending_, [&](const Pending& p) { return p.end <= now; });
    cv_.notify_all();
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return sleeps_.size() > begun; });
  }
  // How often now() has been read so far.
  uint64_t reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }
  // Waits (real time, up to 20 s) until now() has been read `total` times in all. A task that
  // polls the clock has seen a time the test set once it has read the clock after the test
  // moved it, and has acted on that time once it has read the clock again.
  bool wait_reads(uint64_t total) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return reads_ >= total; });
  }
  // Held: waits (real time, up to 20 s) until at least `n` sleeps are in progress.
  bool wait_sleepers(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return sleepers_ >= n; });
  }
  // Held: waits (real time, up to 20 s) until a sleep of exactly `d` is in progress.
  bool wait_sleeper(duration d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::ranges::any_of(pending_, [&](const Pending& p) { return p.length == d; });
    });
  }

 private:
  time_point now_locked() const {
    if (mode_ == Fast) return std::chrono::steady_clock::now() + offset_;
    return time_point(std::chrono::hours(1000)) + offset_;
  }

  struct Pending {
    uint64_t id;
    duration length;
    time_point end;
  };
  const Mode mode_;
  const duration cap_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  duration offset_{};
  std::vector<duration> sleeps_;
  int sleepers_ = 0;
  uint64_t reads_ = 0;
  uint64_t next_id_ = 0;
  std::vector<Pending> pending_;
};

// A calendar clock that moves only when the test sets or advances it.
class ManualWallClock : public WallClock {
 public:
  explicit ManualWallClock(int64_t ms) : ms_(ms) {}
  int64_t now_ms() override { return ms_.load(); }
  void set(int64_t ms) { ms_.store(ms); }
  void advance(std::chrono::milliseconds d) { ms_ += d.count(); }

 private:
  std::atomic<int64_t> ms_;
};

inline std::shared_ptr<TestClock> instant_clock() {
  return std::make_shared<TestClock>(TestClock::Instant);
}
inline std::shared_ptr<TestClock> fast_clock() {
  return std::make_shared<TestClock>(TestClock::Fast);
}
inline std::shared_ptr<TestClock> held_clock() {
  return std::make_shared<TestClock>(TestClock::Held);
}

}  // namespace ovik::test
