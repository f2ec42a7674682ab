// How the engine (and net, for its timed transfers) starts threads: through one starter that
// tests replace with one that fails, so that a thread the system cannot give is a value the
// caller handles, never an abort.
#pragma once

#include <functional>
#include <thread>

#include "core/error.hpp"

namespace ovik {

// Starts a thread running `fn`; throws std::system_error when it cannot, as std::jthread does.
// Tests inject one that fails.
using ThreadStarter = std::function<std::jthread(std::function<void()> fn)>;
std::jthread start_system_thread(std::function<void()> fn);

// Runs `start`; a thread that cannot start fails with "Couldn't start a thread: ...". The
// caller's std::jthread joins the thread.
Result<std::jthread> start_thread_with(const ThreadStarter& start, std::function<void()> fn);

}  // namespace ovik
