#include "engine/queue.hpp"

#include <algorithm>

#include "engine/job.hpp"
#include "store/downloads.hpp"
#include "store/queues.hpp"
#include "store/segments.hpp"
#include "store/settings.hpp"

namespace ovik {

using namespace std::chrono_literals;

int64_t parallel_limit(Db& db) {
  return std::clamp<int64_t>(setting_i64(db, "max_parallel_downloads", 3), 1, 20);
}

nlohmann::json state_event(const std::string& id, DownloadStatus status,
                           const std::optional<AppError>& error) {
  nlohmann::json j;
  j["id"] = id;
  j["status"] = std::string(download_status_text(status));
  j["errorCode"] = error ? nlohmann::json(std::string(error->code())) : nlohmann::json(nullptr);
  j["errorMessage"] = error ? nlohmann::json(error->message()) : nlohmann::json(nullptr);
  return j;
}

void emit_download_state(Engine& engine, const std::string& id, DownloadStatus status,
                         const std::optional<AppError>& error) {
  engine.events().emit("download:state", state_event(id, status, error));
}

Status start_download(const EnginePtr& engine, const std::string& id) {
  Db& db = *engine->db();
  auto token = engine->start_job(
      id,
      [&](size_t running) -> Result<Engine::Admit> {
        auto d = get_download(db, id);
        if (!d) return fail(d.error());
        if (d->status == DownloadStatus::Complete) return Engine::Admit::Nothing;
        // Once the engine shuts down nothing starts; the download waits in the queue for next
        // time.
        if (static_cast<int64_t>(running) < parallel_limit(db) &&
            !engine->stopping().stop_requested())
          return Engine::Admit::Start;
        return d->status == DownloadStatus::Queued ? Engine::Admit::Nothing : Engine::Admit::Stay;
      },
      [&](bool started) -> Status {
        const auto status = started ? DownloadStatus::Downloading : DownloadStatus::Queued;
        if (auto w = set_download_status(db, id, status); !w) return fail(w.error());
        emit_download_state(*engine, id, status, std::nullopt);
        return {};
      });
  if (!token) return fail(token.error());
  if (*token) {
    if (auto spawned =
            engine->spawn([engine, id, t = *token] { download_job_task(engine, id, t); });
        !spawned) {
      end_unstarted_job(engine, id, *token, spawned.error());
    }
  }
  return {};
}

void pump_queue(const EnginePtr& engine) {
  for (;;) {
    const bool full = engine->with_jobs([&](Engine::Jobs& j) {
      return static_cast<int64_t>(j.running.size()) >= parallel_limit(*engine->db());
    });
    if (full) return;
    auto ids = list_queued_download_ids(*engine->db());
    if (!ids || ids->empty()) return;
    if (!start_download(engine, ids->front())) return;
    if (!engine->is_download_running(ids->front())) return;
  }
}

Status pause_download(const EnginePtr& engine, const std::string& id) {
  return engine->stop_job_or(id, [&]() -> Status {
    auto d = get_download(*engine->db(), id);
    if (!d) return fail(d.error());
    if (d->status != DownloadStatus::Queued) return {};
    if (auto w = set_download_status(*engine->db(), id, DownloadStatus::Paused); !w) {
      return fail(w.error());
    }
    emit_download_state(*engine, id, DownloadStatus::Paused, std::nullopt);
    return {};
  });
}

void stop_all_downloads(const EnginePtr& engine) {
  engine->with_jobs([](Engine::Jobs& j) {
    for (auto& [id, token] : j.running) token->request_stop();
  });
}

void stop_download_and_wait(const EnginePtr& engine, const std::string& id) {
  engine->with_jobs([&](Engine::Jobs& j) {
    if (auto it = j.running.find(id); it != j.running.end()) it->second->request_stop();
  });
  for (int i = 0; i < 100; ++i) {
    if (!engine->is_download_running(id)) return;
    engine->clock()->sleep_for(100ms, {});
  }
}

void refill_slots_task(const EnginePtr& engine) {
  if (engine->clock()->sleep_for(50ms, engine->stopping())) pump_queue(engine);
}

std::pair<int64_t, int64_t> download_status_class(const Download& d) {
  int64_t cls = 3;
  switch (d.status) {
    case DownloadStatus::Probing:
    case DownloadStatus::Downloading:
      cls = 0;
      break;
    case DownloadStatus::Queued:
      cls = 1;
      break;
    case DownloadStatus::Paused:
    case DownloadStatus::Error:
    case DownloadStatus::NeedsRefresh:
      cls = 2;
      break;
    case DownloadStatus::Merging:
    case DownloadStatus::Complete:
      break;
  }
  return {cls, d.completed_at.value_or(d.created_at)};
}

}  // namespace ovik
