/*
 * Wraps the creation of std::jthread in a replaceable starter and turns a std::system_error into a
 * failed Result; other exceptions pass through to the caller.
 */
#include "core/thread_start.hpp"

#include <system_error>

#include <fmt/format.h>

namespace ovik {

std::jthread start_system_thread(std::function<void()> fn) {
  return std::jthread(std::move(fn));
}

Result<std::jthread> start_thread_with(const ThreadStarter& start, std::function<void()> fn) {
  try {
    return start(std::move(fn));
  } catch (const std::system_error& e) {
    return fail(AppError::other(fmt::format("Couldn't start a thread: {}", e.what())));
  }
}

}  // namespace ovik
