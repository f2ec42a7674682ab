// A thread starter whose n-th start fails as a system out of threads does (std::system_error,
// as std::jthread throws); every other start is the system's.
#pragma once

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

#include "core/thread_start.hpp"

namespace ovik::test {

inline ThreadStarter failing_start(int nth) {
  auto starts = std::make_shared<std::atomic<int>>(0);
  return [starts, nth](std::function<void()> fn) {
    if (++*starts == nth)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::jthread(std::move(fn));
  };
}

}  // namespace ovik::test
