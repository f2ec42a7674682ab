/*
 * Makes time-ordered ids and reads the clock. new_id() gathers random words and a millisecond
 * reading before it locks, then one process-wide generator turns them into UUIDv7 text. The
 * generator remembers its last millisecond and counter, so ids keep rising even when threads
 * arrive out of order or the clock steps back.
 */
#include "core/ids.hpp"

#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "core/lock_rank.hpp"

namespace ovik {
namespace detail {

constexpr uint64_t kCounterBits = 42;
constexpr uint64_t kCounterMask = (uint64_t{1} << kCounterBits) - 1;

std::string IdGenerator::next(uint64_t clock_ms, uint64_t random_seed41, uint32_t random_tail) {
  // A 41-bit seed leaves the top bit of the 42-bit counter clear, so at least 2^41 increments fit
  // before it overflows.
  const uint64_t seed = random_seed41 & ((uint64_t{1} << 41) - 1);
  if (!started || clock_ms > last_ms) {
    last_ms = clock_ms;
    counter = seed;
    started = true;
  } else {
    ++counter;
    if (counter > kCounterMask) {
      // Counter overflow: borrow the next millisecond until the clock catches up.
      counter = seed;
      ++last_ms;
    }
  }
  const uint64_t ms = last_ms & ((uint64_t{1} << 48) - 1);
  // The counter's top 12 bits follow the version and its low 30 follow the variant in lo, so text
  // order is millisecond first, then counter.
  const uint64_t hi = (ms << 16) | (uint64_t{7} << 12) | (counter >> 30);
  const uint64_t lo =
      (uint64_t{2} << 62) | ((counter & ((uint64_t{1} << 30) - 1)) << 32) | random_tail;
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xffff,
                     hi & 0xffff, lo >> 48, lo & 0xffffffffffffULL);
}

int64_t epoch_ms_from_ns(int64_t ns) {
  // Whole milliseconds only: 1,999,999 ns gives 1.
  return ns < 0 ? 0 : ns / 1'000'000;
}

}  // namespace detail

namespace {
void random_bytes(void* out, int n) {
  if (RAND_bytes(static_cast<unsigned char*>(out), n) != 1) {
    // The OS random source is not expected to fail; fall back to a weaker source over aborting.
    auto* p = static_cast<unsigned char*>(out);
    uint64_t x = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int i = 0; i < n; ++i) {
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      p[i] = static_cast<unsigned char>(x >> 56);
    }
  }
}
}  // namespace

std::string new_id() {
  static LeafMutex mu;
  static detail::IdGenerator gen;
  uint64_t seed;
  uint32_t tail;
  random_bytes(&seed, sizeof seed);
  random_bytes(&tail, sizeof tail);
  const uint64_t clock = static_cast<uint64_t>(now_ms());
  std::lock_guard lock(mu);
  return gen.next(clock, seed, tail);
}

int64_t now_ms() {
  using namespace std::chrono;
  return detail::epoch_ms_from_ns(
      duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace ovik
