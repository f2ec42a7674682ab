// The segment worker: fetches byte ranges of the job's final link into the partial file, one
// range at a time, then asks for the next one until none is left, the job is cancelled or an
// error ends it. Runs on a thread of its own with a blocking transfer; the job's stop token
// wakes every transfer and every wait at once.
//
// Per attempt (one request): Range "bytes=p-end" when the link is resumable (then only a 206
// whose Content-Range starts at p is written), each chunk clamped to the range's current end
// (a split may lower it), gathered into one write per receive buffer (written at once while
// a limit is set), written at its offset, charged to the speed limiter (in 16 KiB pieces
// while a limit is set). After more than 8 MiB - 1 unflushed bytes or a second the worker asks
// the job's flush thread for a flush, merged with what other workers ask for, and receives on;
// it waits only if its previous flush has not ended yet. Writeback of each MiB written is
// started at once so that the flush finds little left. The end of a request flushes in place.
// Only flushed bytes become `durable`; each flush that moves it counts in the context's
// `flushes`.
// An answer whose ETag or Last-Modified differs from what the job's probe saw, or whose
// Content-Range names another total size, ends the worker before it writes anything and marks
// `changed_on_server`; the job then starts over.
// Each attempt's handle must reach the partial file the job prepared, and before every write
// that file must still have the download's size (known sizes are made so from the start), or
// for an unknown size reach at least as far as the job has written: otherwise another program
// cut, grew or swapped it, `part_changed` is marked and the worker ends; the job then fails and
// drops what was stored.
// An open-ended range is complete only when the body brought every byte its head announced.
// Failures that may pass (no connection, broken or short body, 5xx, 429, 408) are retried after
// 2, 4, 8, 16, 32 and 32 s per range (kRangeRepeats); the seventh ends the worker with "The
// connection kept dropping.". While it waits, the range's `repeat` says which try comes, when
// and why, for the progress events. It writes to the store only through a split and emits no
// events.
#pragma once

#include "core/error.hpp"
#include "engine/job.hpp"
#include "engine/segments.hpp"

namespace ovik {

Status segment_worker_task(JobContext& ctx, SegmentPtr first);

// The receive buffer of each range request when a job runs `workers` of them.
int64_t receive_buffer_for(int64_t workers);

// A Content-Range value "bytes FIRST-LAST/TOTAL": its first and last byte and, unless the
// server gave "*", the total. None when it is not of that form.
struct ContentRange {
  int64_t first = 0, last = 0;
  std::optional<int64_t> total;
};
std::optional<ContentRange> content_range_bytes(std::string_view value);

// The worker's error when an answer's ETag or Last-Modified differs from the probe's.
inline constexpr std::string_view kChangedOnServer =
    "The file changed on the server during the download.";

}  // namespace ovik
