// SpeedLimiter: the one global token bucket shared by every segment worker of every download.
// Charged after the fact: a worker writes a chunk, charges its size and sleeps for the returned
// delay outside every lock. Never fails, never blocks beyond its own short mutex.
//
// Invariant: right after a refill and before a charge, `bucket` is at most a quarter second of
// traffic (0.25 x rate). Debts have no lower bound and carry over to the next caller.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/clock.hpp"
#include "core/lock_rank.hpp"

namespace ovik {

class SpeedLimiter {
 public:
  // No limit; the refill clock starts now.
  explicit SpeedLimiter(std::shared_ptr<Clock> clock = steady_clock());

  // Sets the limit in bytes per second (none or 0: unlimited), empties the bucket and restarts
  // the refill clock. Any thread.
  void set_speed_limit(std::optional<uint64_t> bytes_per_second);
  // Charges `bytes` just received; returns how long the caller waits before reading on (zero:
  // no wait). With no limit it costs one atomic load. Any thread.
  std::chrono::nanoseconds throttle_delay(uint64_t bytes);
  // The current limit, 0 when none; read without the lock.
  uint64_t rate() const { return rate_.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<Clock> clock_;
  std::atomic<uint64_t> rate_{0};
  LeafMutex mu_;
  double bucket_ = 0;                // bytes that may still be read without waiting
  Clock::time_point last_refill_{};  // when bucket_ was last refilled
};

}  // namespace ovik
