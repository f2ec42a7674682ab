/*
 * Turns a byte rate into waiting times: a charge first adds what the time since the last one has
 * earned, then subtracts its own size, and a negative balance becomes the delay. One mutex keeps
 * balance and timestamp in step.
 */
#include "engine/speed_limiter.hpp"

#include <algorithm>
#include <cmath>

namespace ovik {

SpeedLimiter::SpeedLimiter(std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)), last_refill_(clock_->now()) {}

void SpeedLimiter::set_speed_limit(std::optional<uint64_t> bytes_per_second) {
  rate_.store(bytes_per_second.value_or(0), std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  bucket_ = 0;
  last_refill_ = clock_->now();
}

std::chrono::nanoseconds SpeedLimiter::throttle_delay(uint64_t bytes) {
  const uint64_t rate = rate_.load(std::memory_order_relaxed);
  if (rate == 0) return std::chrono::nanoseconds::zero();
  std::lock_guard lock(mu_);
  const auto now = clock_->now();
  double elapsed = 0;
  if (now > last_refill_) elapsed = std::chrono::duration<double>(now - last_refill_).count();
  const double r = static_cast<double>(rate);
  // The cap applies to the refilled amount before the chunk is charged.
  bucket_ = std::min(bucket_ + elapsed * r, 0.25 * r) - static_cast<double>(bytes);
  last_refill_ = now;
  if (bucket_ >= 0) return std::chrono::nanoseconds::zero();
  // The debt divided by the rate is the wait: at 1000 bytes per second, a balance of -500 gives
  // half a second.
  return std::chrono::nanoseconds(std::llround(-bucket_ / r * 1e9));
}

}  // namespace ovik
