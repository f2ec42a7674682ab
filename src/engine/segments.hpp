// Segments: the live byte ranges of a running download and the rules that hand them out.
// The job plans or loads them once; workers ask for ranges through next_segment_for_worker,
// which also splits the running range with the most bytes left when no free range remains, so
// every connection stays busy to the end. Nothing here touches the network; splits and
// snapshots reach the store.
//
// Invariants, per range: start <= durable <= received, and received <= end + 1 when end is
// set. A done range is never handed out again; `held` is never cleared.
//
// Locks: the list lock, each range's own; their order is in core/lock_rank.hpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/lock_rank.hpp"
#include "store/db.hpp"
#include "store/segments.hpp"

namespace ovik {

// Failed requests of a range that may pass are repeated this often before its worker gives up.
inline constexpr int kRangeRepeats = 6;

// Why a range's request is to be repeated: no data came within the read limit (the server
// stopped sending), the connection could not be made, broke off or the answer ended short, or
// the server answered that it is busy (5xx, 429, 408).
enum class RepeatReason { Stalled, Dropped, Busy };

// A range's worker waiting to repeat its request: which repeat comes (1 to kRangeRepeats),
// when it goes out (epoch milliseconds) and why.
struct RepeatWait {
  int attempt = 0;
  int64_t at_ms = 0;
  RepeatReason reason = RepeatReason::Dropped;
};

struct SegmentState {
  SegmentState(int64_t start_, std::optional<int64_t> end_, int64_t received_, int64_t row_id_)
      : start(start_), end(end_), received(received_), durable(received_), row_id(row_id_) {}

  mutable RankedMutex<LockRank::SegmentRange> mu;  // guards every field below but start and row_id
  const int64_t start;
  std::optional<int64_t> end;  // inclusive; none for the open range of an unknown size
  int64_t received;            // next byte to fetch; everything before it has arrived
  int64_t durable;             // everything before it is flushed to disk
  bool done = false;
  bool held = false;                 // handed to a worker
  bool active = false;               // a request streams into the range
  std::optional<RepeatWait> repeat;  // while its worker waits to repeat a failed request
  const int64_t row_id;
};
using SegmentPtr = std::shared_ptr<SegmentState>;

// What the range rules need of a job: the job's context extends it (job.hpp).
struct SegmentContext {
  std::string download_id;
  DbPtr db;
  int64_t min_split_bytes = 1048576;
  bool split_enabled = false;  // the link is resumable: ranges may be split
  std::stop_source cancel;     // cancelled: no more ranges are handed out
  RankedMutex<LockRank::SegmentList> segments_mu;
  std::vector<SegmentPtr> segments;  // planned order (ascending start), splits appended
  std::atomic<uint64_t> flushes{0};  // flushes that moved a range's durable bytes
};

struct SegmentSnapshot {
  int64_t row_id = 0;
  int64_t downloaded = 0;                         // durable - start
  SegmentStatus status = SegmentStatus::Pending;  // done, active or pending
};

// The ranges of a new download: up to `workers` equal ranges of at least `min_split` bytes
// (the last takes the remainder) for a resumable known size; one range for a known size that
// is not resumable; one open range from 0 otherwise.
std::vector<PlannedRange> plan_segments(std::optional<int64_t> size, bool resumable,
                                        int64_t workers, int64_t min_split);

// Live state from stored rows (ordered by start). A row whose bytes reach past its end is done.
std::vector<SegmentPtr> live_segments_from_rows(const std::vector<SegmentRow>& rows);

// A range for a free worker: the first range neither done nor held, else (splits allowed) the
// upper half of the held range with the most bytes left, when at least 2 x min_split remain.
// None when cancelled or nothing is left; the store's failure when a split cannot be stored.
Result<SegmentPtr> next_segment_for_worker(SegmentContext& ctx);

int64_t received_total(SegmentContext& ctx);
bool all_segments_done(SegmentContext& ctx);
// Stores every range's durable bytes and status, and the download's total.
Status save_segment_progress(SegmentContext& ctx);
// Caller holds the list lock.
std::vector<SegmentSnapshot> segment_snapshots(const std::vector<SegmentPtr>& segments);

}  // namespace ovik
