// Clock: the one source of time and waiting for the download engine and the layers below it.
// Every timer of the engine (retry pauses, the progress tick, the slot refill, flush deadlines,
// the limiter's refill) and the time limits of net's own transfers go through it, so tests can
// run hours of pauses in milliseconds. Safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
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

  // Waits on `cv` until `ready()` holds, `deadline` passes on this clock or `stop` is requested.
  // `lock` holds the mutex that guards what `ready` reads, on entry and on return, as with
  // std::condition_variable_any; whoever changes that state notifies `cv` after changing it
  // under the mutex. Answers ready()'s last value, so false means the time ran out or a stop.
  // The steady clock waits whole (no wake-up until one of the three); a clock moved by hand
  // ends the wait within a few milliseconds of real time after it passes the deadline.
  template <typename Lock, typename Ready>
  bool wait_until(std::condition_variable_any& cv, Lock& lock, time_point deadline,
                  std::stop_token stop, Ready&& ready) {
    AnyLock any{&lock, [](void* l) { static_cast<Lock*>(l)->lock(); },
                [](void* l) { static_cast<Lock*>(l)->unlock(); }};
    return wait_on(cv, any, deadline, std::move(stop), std::function<bool()>(ready));
  }

 protected:
  // A lock of any type as condition_variable_any takes it: it only locks and unlocks.
  struct AnyLock {
    void* target;
    void (*lock_fn)(void*);
    void (*unlock_fn)(void*);
    void lock() { lock_fn(target); }
    void unlock() { unlock_fn(target); }
  };
  // The wait behind wait_until. This one suits a clock that need not follow real time: it
  // reads the clock again every few milliseconds of real time, so a clock moved by hand ends it.
  virtual bool wait_on(std::condition_variable_any& cv, AnyLock& lock, time_point deadline,
                       std::stop_token stop, const std::function<bool()>& ready);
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
