/*
 * Samples a job's live ranges, turns the sample into a JSON event and sends it, round after round
 * until stopped. Each round of progress_task derives a rate from the bytes received since the
 * round before, smooths it and passes it to build_progress_event, whose result the to_json
 * overloads convert. The previous total, time and speed are locals of that loop, so an event is
 * built from the ranges and its arguments alone.
 */
#include "engine/progress.hpp"

#include <algorithm>

namespace ovik {

using namespace std::chrono_literals;

ProgressEvent build_progress_event(SegmentContext& ctx, std::optional<int64_t> size, double speed) {
  ProgressEvent e;
  {
    // The list stays locked for the whole walk, each range just while it is copied. One range's
    // numbers therefore agree with each other, but two ranges may be read at slightly different
    // moments.
    std::lock_guard list_lock(ctx.segments_mu);
    e.segments.reserve(ctx.segments.size());
    for (auto& s : ctx.segments) {
      std::lock_guard lock(s->mu);
      e.segments.push_back({s->start, s->end, s->received - s->start, s->active});
      if (const auto& r = s->repeat; r) {
        // Of the repeats (attempt 2, at 900), (3, 1500) and (3, 1200), the last is kept.
        const bool further = !e.retry || r->attempt > e.retry->attempt ||
                             (r->attempt == e.retry->attempt && r->at_ms < e.retry->at_ms);
        if (further) e.retry = ProgressRetry{r->attempt, kRangeRepeats, r->at_ms, r->reason};
      }
    }
  }
  std::stable_sort(e.segments.begin(), e.segments.end(),
                   [](const auto& a, const auto& b) { return a.start < b.start; });
  // Summed from the copies, so the totals match the segments sent in the same event.
  for (auto& s : e.segments) {
    e.downloaded_bytes += s.done;
    if (s.active) ++e.connections;
  }
  // With 1000 bytes in size, 400 done and a speed of 200, 3 seconds are left. At a speed of 1 or
  // less the estimate stays empty, which also avoids dividing by zero.
  if (size && speed > 1.0) {
    e.eta_secs = static_cast<double>(std::max<int64_t>(*size - e.downloaded_bytes, 0)) / speed;
  }
  e.id = ctx.download_id;
  e.size_bytes = size;
  e.speed_bps = speed;
  return e;
}

ProgressEvent finished_progress_event(const std::string& id, int64_t size) {
  ProgressEvent e;
  e.id = id;
  e.downloaded_bytes = size;
  e.size_bytes = size;
  return e;
}

std::string_view repeat_reason_text(RepeatReason r) {
  switch (r) {
    case RepeatReason::Stalled:
      return "stalled";
    case RepeatReason::Dropped:
      return "dropped";
    case RepeatReason::Busy:
      return "busy";
  }
  return "dropped";
}

void to_json(nlohmann::json& j, const SegmentProgressView& s) {
  j = nlohmann::json::object();
  j["start"] = s.start;
  j["end"] = s.end ? nlohmann::json(*s.end) : nlohmann::json(nullptr);
  j["done"] = s.done;
  j["active"] = s.active;
}

void to_json(nlohmann::json& j, const ProgressRetry& r) {
  j = nlohmann::json::object();
  j["attempt"] = r.attempt;
  j["attempts"] = r.attempts;
  j["atMs"] = r.at_ms;
  j["reason"] = std::string(repeat_reason_text(r.reason));
}

void to_json(nlohmann::json& j, const ProgressEvent& e) {
  j = nlohmann::json::object();
  j["id"] = e.id;
  j["downloadedBytes"] = e.downloaded_bytes;
  j["sizeBytes"] = e.size_bytes ? nlohmann::json(*e.size_bytes) : nlohmann::json(nullptr);
  j["speedBps"] = e.speed_bps;
  j["etaSecs"] = e.eta_secs ? nlohmann::json(*e.eta_secs) : nlohmann::json(nullptr);
  j["connections"] = e.connections;
  j["segments"] = e.segments;
  j["retry"] = e.retry ? nlohmann::json(*e.retry) : nlohmann::json(nullptr);
}

nlohmann::json progress_event_json(const ProgressEvent& e) {
  return nlohmann::json(e);
}

// From 100, a rate of 200 gives 120 and a rate of 0 gives 80.
double smoothed_speed(double speed, double rate) {
  return speed == 0.0 ? rate : 0.2 * rate + 0.8 * speed;
}

void progress_task(std::optional<int64_t> size, JobContext& ctx, std::stop_token stop,
                   EventSink& events) {
  auto last_tick = ctx.clock->now();
  // Taken before the first wait, so bytes from an earlier run don't count as speed.
  int64_t last_total = received_total(ctx);
  double speed = 0;
  uint64_t saved_flushes = ctx.flushes.load();
  for (uint64_t ticks = 1;; ++ticks) {
    if (!ctx.clock->sleep_for(250ms, stop)) return;
    const auto now = ctx.clock->now();
    const int64_t total = received_total(ctx);
    const double elapsed = std::max(std::chrono::duration<double>(now - last_tick).count(), 0.001);
    // A total that went down counts as a rate of 0, not a negative one.
    const double rate = static_cast<double>(std::max<int64_t>(total - last_total, 0)) / elapsed;
    speed = smoothed_speed(speed, rate);
    last_tick = now;
    last_total = total;
    events.emit("download:progress", progress_event_json(build_progress_event(ctx, size, speed)));
    // Flushed bytes are saved on the first tick after their flush, so a crash loses little more
    // than what was not flushed yet; the statuses are saved about once a second regardless.
    const uint64_t flushes = ctx.flushes.load();
    if (ticks % 4 == 0 || flushes != saved_flushes) {
      // Holds the count read before the save: a flush that ends during the save differs from it on
      // the next tick and causes another save.
      saved_flushes = flushes;
      // A save that fails is made again on a later tick, and the job's end saves once more.
      (void)save_segment_progress(ctx);
    }
  }
}

}  // namespace ovik
