// WakeSignal: a wake-up that holds at most one pending notification, for a loop that sleeps
// between passes until there is work (the grabber's online checks, the extraction task). A
// notification given while nobody waits is kept and ends the next wait at once; further ones add
// nothing. Thread-safe: notify from any thread, wait from one loop at a time.
#pragma once

#include <condition_variable>
#include <stop_token>

#include "core/clock.hpp"
#include "core/lock_rank.hpp"

namespace ovik {

class WakeSignal {
 public:
  void notify();
  // Waits until a notification (consumed, true), until `timeout` has passed on `clock` or until
  // `stop` is requested (false for both). The clock owns the wait (Clock::wait_until): the
  // steady clock sleeps until one of the three, a test's clock ends it when moved.
  bool wait_for(Clock& clock, Clock::duration timeout, std::stop_token stop);
  // Consumes a pending notification without waiting; true when there was one.
  bool take();
  // Whether a notification waits to be consumed.
  bool pending();

 private:
  LeafMutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

}  // namespace ovik
