// Clock: the one source of time and waiting for the download engine and the layers below it.
// Every timer of the engine (retry pauses, the progress tick, the slot refill, flush deadlines,
// the limiter's refill) and the time limits of net's own transfers go through it, so tests can
// run hours of pauses in milliseconds. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>

namespace ovik {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // A monotonic reading.
  virtual time_point now() = 0;
  // Waits `d` or until `stop` is requested. Returns false when it ended because of `stop`
  // (also when stop was already requested), true when the full wait passed.
  virtual bool sleep_for(duration d, std::stop_token stop) = 0;
};

// The steady clock and real waits; a stop request wakes the wait at once.
std::shared_ptr<Clock> steady_clock();

// The calendar time of the scheduler (daily windows, retry ages, when-done times). Safe from
// any thread.
class WallClock {
 public:
  virtual ~WallClock() = default;
  // Epoch milliseconds, 0 before 1970.
  virtual int64_t now_ms() = 0;
};

// The system's calendar clock.
std::shared_ptr<WallClock> system_wall_clock();

}  // namespace ovik
