#include "app/commands/limits.hpp"

#include "engine/queue.hpp"
#include "store/queues.hpp"
#include "store/settings.hpp"

namespace ovik::app {

Limits limits_get(Engine& engine) {
  Limits l;
  if (uint64_t rate = engine.limiter()->rate()) l.speed_limit_bps = rate;
  l.max_parallel = setting_i64(*engine.db(), "max_parallel_downloads", 3);
  l.connections_per_download = setting_i64(*engine.db(), "connections_per_download", 8);
  return l;
}

Result<Limits> limits_set(const EnginePtr& engine, const LimitsPatch& p) {
  Db& db = *engine->db();
  if (p.max_parallel && (*p.max_parallel < 1 || *p.max_parallel > 20))
    return fail(AppError::other("Downloads at once must be between 1 and 20."));
  if (p.connections_per_download &&
      (*p.connections_per_download < 1 || *p.connections_per_download > 32))
    return fail(AppError::other("Connections per download must be between 1 and 32."));
  if (p.speed_limit_on == true &&
      (!p.speed_limit_bps || *p.speed_limit_bps < 1024 || *p.speed_limit_bps > kMaxSpeedLimitBps))
    return fail(AppError::other("Set a speed limit of at least 1 KB/s."));

  // The limiter follows its setting only once the setting is stored.
  if (p.speed_limit_on == true) {
    if (auto r = set_setting(db, "global_speed_limit_bps", std::to_string(*p.speed_limit_bps)); !r)
      return fail(r.error());
    engine->limiter()->set_speed_limit(*p.speed_limit_bps);
  } else if (p.speed_limit_on == false) {
    if (auto r = set_setting(db, "global_speed_limit_bps", "null"); !r) return fail(r.error());
    engine->limiter()->set_speed_limit(std::nullopt);
  }
  if (p.max_parallel) {
    if (auto r = set_setting(db, "max_parallel_downloads", std::to_string(*p.max_parallel)); !r)
      return fail(r.error());
  }
  if (p.connections_per_download) {
    if (auto r = set_setting(db, "connections_per_download",
                             std::to_string(*p.connections_per_download));
        !r)
      return fail(r.error());
  }
  pump_queue(engine);
  Limits reply = limits_get(*engine);
  engine->events().emit("limits:changed", nullptr);
  return reply;
}

Result<QueueStatus> queue_status(Engine& engine) {
  QueueStatus q;
  q.running = engine.running_jobs();
  q.max_parallel = setting_i64(*engine.db(), "max_parallel_downloads", 3);
  auto ids = list_queued_download_ids(*engine.db());
  if (!ids) return fail(ids.error());
  q.queued = std::move(*ids);
  return q;
}

void register_limits_commands(CommandTable& t) {
  using E = Managed<Engine>;
  t.add("limits_get", Runs::Main, {}, [](E e) { return limits_get(*e); });
  t.add("limits_set", Runs::Main, {"patch"},
        [](LimitsPatch patch, E e) { return limits_set(e.ptr, patch); });
  t.add("queue_status", Runs::Main, {}, [](E e) { return queue_status(*e); });
}

}  // namespace ovik::app
