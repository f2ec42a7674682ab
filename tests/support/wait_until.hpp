// wait_until: for a condition the code under test gives no signal of (a row in the store, a file
// a child writes, a request the server saw). Polls until it holds or a real-time limit passes;
// the limit only bounds a hang, so it is generous, and no test may depend on how soon the
// condition comes.
#pragma once

#include <chrono>
#include <thread>

namespace ovik::test {

// True once `done()` holds; false when it still does not after `limit`.
template <typename Done>
bool wait_until(Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace ovik::test
