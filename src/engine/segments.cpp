/*
 * Cuts a download into byte ranges, hands them to workers and turns their live counters into
 * stored progress. A worker's request claims an idle range or halves a busy one, and the split is
 * stored before the live ranges change. Functions given the context lock its list first, then one
 * range at a time.
 */
#include "engine/segments.hpp"

#include <algorithm>

namespace ovik {

std::vector<PlannedRange> plan_segments(std::optional<int64_t> size, bool resumable,
                                        int64_t workers, int64_t min_split) {
  if (!size || *size <= 0) return {PlannedRange{0, std::nullopt}};
  if (!resumable) return {PlannedRange{0, *size - 1}};
  // With size 10, min_split 3 and 8 workers, k is 3 and d is 3, giving 0-2, 3-5 and 6-9. The inner
  // max calls prevent division by zero and keep the clamp's bounds in order.
  int64_t k = *size / std::max<int64_t>(min_split, 1);
  k = std::clamp<int64_t>(k, 1, std::max<int64_t>(workers, 1));
  const int64_t d = *size / k;
  std::vector<PlannedRange> out;
  out.reserve(k);
  for (int64_t i = 0; i < k; ++i) {
    out.push_back({i * d, i == k - 1 ? *size - 1 : (i + 1) * d - 1});
  }
  return out;
}

std::vector<SegmentPtr> live_segments_from_rows(const std::vector<SegmentRow>& rows) {
  std::vector<SegmentPtr> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    auto s = std::make_shared<SegmentState>(r.start_byte, r.end_byte,
                                            r.start_byte + r.downloaded_bytes, r.id);
    // Ends are inclusive: range 0-99 with 100 bytes stored has received 100, past its end. An open
    // range is done only by its stored status.
    s->done = r.status == SegmentStatus::Done || (r.end_byte && s->received > *r.end_byte);
    out.push_back(std::move(s));
  }
  return out;
}

Result<SegmentPtr> next_segment_for_worker(SegmentContext& ctx) {
  if (ctx.cancel.stop_requested()) return SegmentPtr();
  // Held through the store write and the append, so two workers can't claim or split the same
  // range.
  std::lock_guard list_lock(ctx.segments_mu);
  for (auto& s : ctx.segments) {
    std::lock_guard lock(s->mu);
    if (!s->done && !s->held) {
      s->held = true;
      return s;
    }
  }
  if (!ctx.split_enabled) return SegmentPtr();

  SegmentPtr chosen;
  int64_t most = -1;
  for (auto& s : ctx.segments) {
    std::lock_guard lock(s->mu);
    if (!s->held || s->done || !s->end) continue;
    const int64_t remaining = *s->end - s->received + 1;
    if (remaining >= most) {  // ties go to the later range
      most = remaining;
      chosen = s;
    }
  }
  if (!chosen) return SegmentPtr();

  // The range was unlocked after the scan, so its figures are read again. Keeping the lock through
  // the store write stops received from passing mid.
  std::unique_lock lock(chosen->mu);
  if (!chosen->end) return SegmentPtr();
  const int64_t old_end = *chosen->end;
  const int64_t remaining = old_end - chosen->received + 1;
  if (remaining < 2 * ctx.min_split_bytes) return SegmentPtr();
  // With received 100 and old_end 299, mid is 200: the running worker keeps 100-199 and the new
  // range is 200-299.
  const int64_t mid = chosen->received + remaining / 2;
  auto row = split_segment(*ctx.db, ctx.download_id, chosen->row_id, mid - 1, mid, old_end);
  if (!row) return fail(row.error());
  // The running worker clamps every chunk to the current end, so it stops right before mid.
  chosen->end = mid - 1;
  lock.unlock();

  auto fresh = std::make_shared<SegmentState>(mid, old_end, mid, *row);
  fresh->held = true;
  ctx.segments.push_back(fresh);
  return fresh;
}

int64_t received_total(SegmentContext& ctx) {
  std::lock_guard list_lock(ctx.segments_mu);
  int64_t total = 0;
  for (auto& s : ctx.segments) {
    std::lock_guard lock(s->mu);
    // Counts bytes that have arrived but may not be flushed yet, so it can exceed the stored
    // progress.
    total += s->received - s->start;
  }
  return total;
}

bool all_segments_done(SegmentContext& ctx) {
  std::lock_guard list_lock(ctx.segments_mu);
  for (auto& s : ctx.segments) {
    std::lock_guard lock(s->mu);
    if (!s->done) return false;
  }
  return true;
}

std::vector<SegmentSnapshot> segment_snapshots(const std::vector<SegmentPtr>& segments) {
  std::vector<SegmentSnapshot> out;
  out.reserve(segments.size());
  for (auto& s : segments) {
    std::lock_guard lock(s->mu);
    // Uses durable, not received, so a resume from the row never skips unflushed bytes.
    out.push_back({s->row_id, s->durable - s->start,
                   s->done     ? SegmentStatus::Done
                   : s->active ? SegmentStatus::Active
                               : SegmentStatus::Pending});
  }
  return out;
}

Status save_segment_progress(SegmentContext& ctx) {
  std::vector<SegmentSnapshot> snaps;
  {
    std::lock_guard list_lock(ctx.segments_mu);
    snaps = segment_snapshots(ctx.segments);
  }
  std::vector<SegmentProgress> entries;
  entries.reserve(snaps.size());
  for (auto& s : snaps) entries.push_back({s.row_id, s.downloaded, s.status});
  return save_download_progress(*ctx.db, ctx.download_id, entries);
}

}  // namespace ovik
