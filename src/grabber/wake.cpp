/*
 * A wake request stays in a mutex-guarded flag until a take or wait clears it, so one made before
 * the wait is kept and several count as one.
 */
#include "grabber/wake.hpp"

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
  std::unique_lock lock(mu_);
  clock.wait_until(cv_, lock, clock.now() + timeout, stop, [&] { return pending_; });
  // Goes by the flag, not by why the wait ended: a notify just before a timeout still gives true.
  return std::exchange(pending_, false);
}

WakeSignal& grabber_wake(Engine& engine) {
  return engine.layer_state<WakeSignal>();
}

void online_check_loop(Engine& engine, std::stop_token stop) {
  // The third argument selects the other overload, so this does not call itself.
  online_check_loop(engine, stop, grabber_wake(engine));
}

void recheck_links_for_host(Engine& engine, const std::string& host) {
  recheck_links_for_host(engine, host, grabber_wake(engine));
}

}  // namespace ovik
