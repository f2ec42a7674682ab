// Ids and the clock of the whole system.
// new_id: UUIDv7 text (36 lower-case chars), strictly increasing within the process.
// now_ms: epoch milliseconds, never negative. Both are safe from any thread and never fail.
#pragma once

#include <cstdint>
#include <string>

namespace ovik {

std::string new_id();
int64_t now_ms();

namespace detail {
// The id generator with an explicit clock reading and random words, for tests.
struct IdGenerator {
  uint64_t last_ms = 0;
  uint64_t counter = 0;  // 42 bits
  bool started = false;
  std::string next(uint64_t clock_ms, uint64_t random_seed41, uint32_t random_tail);
};
// Epoch milliseconds of a duration since the epoch in nanoseconds; 0 before 1970.
int64_t epoch_ms_from_ns(int64_t ns_since_epoch);
}  // namespace detail

}  // namespace ovik
