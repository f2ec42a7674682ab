// Progress reporting: the task beside each job's workers that sends "download:progress" about
// four times a second and saves the ranges' durable progress every fourth round, and on any
// round after a worker's flush moved it. It reads the
// live ranges under their locks, never across a wait, and never touches the store for an event.
// Nothing it does can end a download.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"
#include "engine/job.hpp"

namespace ovik {

struct SegmentProgressView {
  int64_t start = 0;
  std::optional<int64_t> end;
  int64_t done = 0;  // received - start
  bool active = false;
};

// While a worker of the job waits to repeat a failed request: the one furthest into its
// repeats (the sooner one of two as far), so that the person hears that the server stopped
// sending or dropped the connection and that OVIK tries again.
struct ProgressRetry {
  int64_t attempt = 0;  // the repeat about to be made, from 1
  int64_t attempts = kRangeRepeats;
  int64_t at_ms = 0;  // when it goes out, epoch milliseconds
  RepeatReason reason = RepeatReason::Dropped;
};

struct ProgressEvent {
  std::string id;
  int64_t downloaded_bytes = 0;
  std::optional<int64_t> size_bytes;
  double speed_bps = 0;
  std::optional<double> eta_secs;
  int64_t connections = 0;
  std::vector<SegmentProgressView> segments;  // by start
  std::optional<ProgressRetry> retry;         // none while no worker waits to repeat
};

ProgressEvent build_progress_event(SegmentContext& ctx, std::optional<int64_t> size, double speed);
// The last event of a download whose file was found whole without a run of its job: every byte
// there, at rest, no ranges.
ProgressEvent finished_progress_event(const std::string& id, int64_t size);

// The "download:progress" payload, the one writer of it; keys sorted as every event's.
void to_json(nlohmann::json& j, const SegmentProgressView& s);
void to_json(nlohmann::json& j, const ProgressRetry& r);
void to_json(nlohmann::json& j, const ProgressEvent& e);
nlohmann::json progress_event_json(const ProgressEvent& e);
// "stalled", "dropped" or "busy".
std::string_view repeat_reason_text(RepeatReason r);

// The speed after one tick: the raw rate when the speed was 0, else 20 % of the way to it.
double smoothed_speed(double speed, double rate);

// Ticks every 250 ms (after each round's work) until `stop`; uses ctx.clock for time.
void progress_task(std::optional<int64_t> size, JobContext& ctx, std::stop_token stop,
                   EventSink& events);

}  // namespace ovik
