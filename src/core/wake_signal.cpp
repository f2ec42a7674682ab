/*
 * One flag under a mutex carries the wake-up: notify sets it, while take and wait_for read and
 * clear it in one step.
 */
#include "core/wake_signal.hpp"

#include <mutex>
#include <utility>

namespace ovik {

void WakeSignal::notify() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

bool WakeSignal::take() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, false);
}

bool WakeSignal::pending() {
  std::lock_guard lock(mu_);
  return pending_;
}

bool WakeSignal::wait_for(Clock& clock, Clock::duration timeout, std::stop_token stop) {
  std::unique_lock lock(mu_);
  clock.wait_until(cv_, lock, clock.now() + timeout, stop, [&] { return pending_; });
  // Rereading the flag lets a notification that coincides with the timeout count.
  return std::exchange(pending_, false);
}

}  // namespace ovik
