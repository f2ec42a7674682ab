/*
 * Keeps a record of the ranked locks and leaves each thread holds, and aborts the process when a
 * take or release contradicts it. taking() checks the order and then records;
 * took_without_waiting() records without that check; both go through note(), which refuses a
 * ranked lock under a leaf. The record is thread_local, so it needs no lock, and a release must
 * come from the thread that took.
 */
#include "core/lock_rank.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace ovik {

std::string_view lock_rank_name(LockRank rank) {
  switch (rank) {
    case LockRank::QueueRuns:
      return "QueueRuns";
    case LockRank::EngineJobs:
      return "EngineJobs";
    case LockRank::EngineStatus:
      return "EngineStatus";
    case LockRank::SegmentList:
      return "SegmentList";
    case LockRank::SegmentRange:
      return "SegmentRange";
    case LockRank::Store:
      return "Store";
    case LockRank::EngineStates:
      return "EngineStates";
    case LockRank::ArchiveProgress:
      return "ArchiveProgress";
    case LockRank::RelayTasks:
      return "RelayTasks";
    case LockRank::RemoteState:
      return "RemoteState";
    case LockRank::RemoteWriter:
      return "RemoteWriter";
  }
  return "?";
}

namespace lock_ranks {
namespace {

// Rising order: every take checks against the last, and a release keeps the order.
struct Held {
  std::array<LockRank, 16> ranks{};
  size_t count = 0;
  int leaves = 0;
};
thread_local Held held;

[[noreturn]] void broken(const std::string& what) {
  fmt::print(stderr, "lock order broken (see core/lock_rank.hpp): {}\n", what);
  std::fflush(stderr);
  std::abort();
}

void note(LockRank rank) {
  if (held.leaves > 0)
    broken(fmt::format("taking {} while holding a leaf lock", lock_rank_name(rank)));
  // Checked before the shift below, which writes one slot past the current end.
  if (held.count == held.ranks.size())
    broken(fmt::format("taking {} while {} locks are held", lock_rank_name(rank), held.count));
  auto end = held.ranks.begin() + held.count;
  // A try_lock may add a rank below one already held: with 10 and 50 held, 20 moves 50 up and
  // lands between them.
  auto at = std::upper_bound(held.ranks.begin(), end, rank);
  std::move_backward(at, end, end + 1);
  *at = rank;
  ++held.count;
}

}  // namespace

void taking(LockRank rank) {
  // The last entry is the highest, so one comparison covers all; equality also refuses a second
  // lock of the same rank.
  if (held.count > 0 && held.ranks[held.count - 1] >= rank)
    broken(fmt::format("taking {} while holding {}", lock_rank_name(rank),
                       lock_rank_name(held.ranks[held.count - 1])));
  note(rank);
}

void took_without_waiting(LockRank rank) {
  note(rank);
}

void released(LockRank rank) {
  auto end = held.ranks.begin() + held.count;
  auto it = std::find(held.ranks.begin(), end, rank);
  if (it == end) broken(fmt::format("releasing {}, which is not held", lock_rank_name(rank)));
  // Closes the gap in order: releasing 20 from 10, 20, 50 leaves 10, 50.
  std::move(it + 1, end, it);
  --held.count;
}

void leaf_taken() {
  ++held.leaves;
}

void leaf_released() {
  if (held.leaves == 0) broken("releasing a leaf lock, which is not held");
  --held.leaves;
}

}  // namespace lock_ranks
}  // namespace ovik
