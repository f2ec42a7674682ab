// The limits that steer the engine while downloads run (the global speed limit, downloads at
// once, connections per download) and the queue as the front end shows it. A new speed limit
// reaches every running worker through the shared limiter at once; a higher parallel limit
// starts queued downloads before the reply. Main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "core/error.hpp"
#include "engine/engine.hpp"

namespace ovik::app {

// The highest speed limit: the page and the phone carry numbers as doubles, exact up to this,
// so a stored limit always reads back as it was set.
inline constexpr uint64_t kMaxSpeedLimitBps = (uint64_t{1} << 53) - 1;

struct Limits {
  std::optional<uint64_t> speed_limit_bps;  // the limiter's rate; none for no limit
  int64_t max_parallel = 3;                 // as stored, unclamped
  int64_t connections_per_download = 8;     // as stored, unclamped
};

struct LimitsPatch {
  std::optional<bool> speed_limit_on;
  std::optional<uint64_t> speed_limit_bps;  // read only with speed_limit_on true
  std::optional<int64_t> max_parallel;
  std::optional<int64_t> connections_per_download;
};

struct QueueStatus {
  uint64_t running = 0;
  int64_t max_parallel = 3;
  std::vector<std::string> queued;  // in start order
};

Limits limits_get(Engine& engine);
// Checks, stores, changes the limiter, pumps the queue, emits limits:changed. A failed write
// ends it at once: what was stored before stays, and neither the pump nor the event follows.
Result<Limits> limits_set(const EnginePtr& engine, const LimitsPatch& patch);
Result<QueueStatus> queue_status(Engine& engine);

void register_limits_commands(CommandTable& table);

template <>
struct Record<Limits> {
  static constexpr std::string_view name = "Limits";
  static constexpr auto fields = std::make_tuple(
      field("speedLimitBps", &Limits::speed_limit_bps), field("maxParallel", &Limits::max_parallel),
      field("connectionsPerDownload", &Limits::connections_per_download));
};

template <>
struct Record<LimitsPatch> {
  static constexpr std::string_view name = "LimitsPatch";
  static constexpr auto fields =
      std::make_tuple(field("speedLimitOn", &LimitsPatch::speed_limit_on),
                      field("speedLimitBps", &LimitsPatch::speed_limit_bps),
                      field("maxParallel", &LimitsPatch::max_parallel),
                      field("connectionsPerDownload", &LimitsPatch::connections_per_download));
};

template <>
struct Record<QueueStatus> {
  static constexpr std::string_view name = "QueueStatus";
  static constexpr auto fields = std::make_tuple(field("running", &QueueStatus::running),
                                                 field("maxParallel", &QueueStatus::max_parallel),
                                                 field("queued", &QueueStatus::queued));
};

}  // namespace ovik::app
