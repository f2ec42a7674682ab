#include "core/clock.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "core/ids.hpp"
#include "core/lock_rank.hpp"

namespace ovik {
namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  bool sleep_for(duration d, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    if (d <= duration::zero()) return true;
    LeafMutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // wait_for with a stop token answers the predicate's value, which says nothing here (it is
    // false both when the time passed and when stopped): the stop request tells them apart.
    cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
  }

 protected:
  bool wait_on(std::condition_variable_any& cv, AnyLock& lock, time_point deadline,
               std::stop_token stop, const std::function<bool()>& ready) override {
    return cv.wait_until(lock, stop, deadline, ready);
  }
};

class SystemWallClock final : public WallClock {
 public:
  int64_t now_ms() override { return ovik::now_ms(); }
};

}  // namespace

bool Clock::wait_on(std::condition_variable_any& cv, AnyLock& lock, time_point deadline,
                    std::stop_token stop, const std::function<bool()>& ready) {
  // Real time between readings: short enough that a clock moved by a test ends the wait
  // promptly, long enough not to spin.
  constexpr auto kSlice = std::chrono::milliseconds(5);
  for (;;) {
    if (ready()) return true;
    if (stop.stop_requested()) return false;
    const auto left = deadline - now();
    if (left <= duration::zero()) return false;
    cv.wait_for(lock, stop, std::min<duration>(left, kSlice), ready);
  }
}

std::shared_ptr<WallClock> system_wall_clock() {
  static auto clock = std::make_shared<SystemWallClock>();
  return clock;
}

std::shared_ptr<Clock> steady_clock() {
  static auto clock = std::make_shared<SteadyClock>();
  return clock;
}

}  // namespace ovik
