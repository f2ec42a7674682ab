#include "grabber/wake.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "engine/engine.hpp"
#include "grabber/online_check.hpp"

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
  const auto deadline = clock.now() + timeout;
  // Real time between clock readings: short enough that an injected clock moved by a test
  // ends the wait promptly, long enough not to spin.
  constexpr auto kSlice = std::chrono::milliseconds(20);
  std::unique_lock lock(mu_);
  for (;;) {
    if (pending_) {
      pending_ = false;
      return true;
    }
    if (stop.stop_requested()) return false;
    const auto left = deadline - clock.now();
    if (left <= Clock::duration::zero()) return false;
    const auto slice = std::min<Clock::duration>(left, kSlice);
    cv_.wait_for(lock, stop, slice, [&] { return pending_; });
  }
}

WakeSignal& grabber_wake(Engine& engine) {
  return engine.layer_state<WakeSignal>();
}

void online_check_loop(Engine& engine, std::stop_token stop) {
  online_check_loop(engine, stop, grabber_wake(engine));
}

void recheck_links_for_host(Engine& engine, const std::string& host) {
  recheck_links_for_host(engine, host, grabber_wake(engine));
}

}  // namespace ovik
