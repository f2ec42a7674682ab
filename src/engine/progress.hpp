// Progress reporting: the task beside each job's workers that sends "download:progress" about
// four times a second and saves the ranges' durable progress every fourth round, and on any
// round after a worker's flush moved it. It reads the
// live ranges under their locks, never across a wait, and never touches the store for an event.
// Nothing it does can end a download.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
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

struct ProgressEvent {
  std::string id;
  int64_t downloaded_bytes = 0;
  std::optional<int64_t> size_bytes;
  double speed_bps = 0;
  std::optional<double> eta_secs;
  int64_t connections = 0;
  std::vector<SegmentProgressView> segments;  // by start
};

ProgressEvent build_progress_event(SegmentContext& ctx, std::optional<int64_t> size, double speed);
nlohmann::json progress_event_json(const ProgressEvent& e);

// The speed after one tick: the raw rate when the speed was 0, else 20 % of the way to it.
double smoothed_speed(double speed, double rate);

// Ticks every 250 ms (after each round's work) until `stop`; uses ctx.clock for time.
void progress_task(std::optional<int64_t> size, JobContext& ctx, std::stop_token stop,
                   EventSink& events);

}  // namespace ovik
