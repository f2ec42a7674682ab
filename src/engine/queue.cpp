#include "engine/queue.hpp"

#include <algorithm>
#include <atomic>
#include <set>
#include <span>

#include <fmt/format.h>

#include "engine/job.hpp"
#include "engine/scheduler.hpp"
#include "store/downloads.hpp"
#include "store/queues.hpp"
#include "store/segments.hpp"
#include "store/settings.hpp"

namespace ovik {

using namespace std::chrono_literals;

int64_t parallel_limit(Db& db) {
  return std::clamp<int64_t>(setting_i64(db, "max_parallel_downloads", 3), 1, 20);
}

StateEvent state_event(const std::string& id, DownloadStatus status,
                       const std::optional<AppError>& error) {
  StateEvent e{id, status, std::nullopt, std::nullopt};
  if (error) {
    e.error_code = std::string(error->code());
    e.error_message = error->message();
  }
  return e;
}

void emit_download_state(Engine& engine, const std::string& id, DownloadStatus status,
                         const std::optional<AppError>& error) {
  engine.emit_state(state_event(id, status, error));
}

namespace {

// start_download; answers whether the download now waits in the queue by this call.
Result<bool> start_or_queue(const EnginePtr& engine, const std::string& id, bool announce_queued) {
  Db& db = *engine->db();
  bool waits = false;
  auto token = engine->start_job(
      id,
      [&](Engine::StartAs as) -> Status {
        const auto status =
            as == Engine::StartAs::Running ? DownloadStatus::Downloading : DownloadStatus::Queued;
        // A row already queued needs no write, only its announcement.
        if (as != Engine::StartAs::StillQueued) {
          if (auto w = set_download_status(db, id, status); !w) return fail(w.error());
        }
        emit_download_state(*engine, id, status, std::nullopt);
        waits = as != Engine::StartAs::Running;
        return {};
      },
      announce_queued);
  if (!token) return fail(token.error());
  if (*token) {
    if (auto spawned =
            engine->spawn([engine, id, t = *token] { download_job_task(engine, id, t); });
        !spawned) {
      end_unstarted_job(engine, id, *token, spawned.error());
    }
  }
  return waits;
}

}  // namespace

Status start_download(const EnginePtr& engine, const std::string& id) {
  if (auto s = start_or_queue(engine, id, false); !s) return fail(s.error());
  return {};
}

Result<bool> start_added_download(const EnginePtr& engine, const std::string& id) {
  return start_or_queue(engine, id, true);
}

namespace {

void refill_slots(const EnginePtr& engine);

bool slots_full(const EnginePtr& engine) {
  const int64_t limit = parallel_limit(*engine->db());
  return static_cast<int64_t>(engine->running_jobs()) >= limit;
}

// Every status a start may turn into "queued".
constexpr DownloadStatus kQueueable[] = {DownloadStatus::Probing,      DownloadStatus::Downloading,
                                         DownloadStatus::Paused,       DownloadStatus::Error,
                                         DownloadStatus::NeedsRefresh, DownloadStatus::Merging};

// Writes `to` for the downloads of `ids` that have no job and whose status is one of `from`, in
// one transaction, and announces each; answers the running ids and how many ids were handled
// before the first one without a row.
struct Written {
  std::set<std::string> running;
  size_t handled = 0;
  bool missing = false;
};
Result<Written> write_waiting(const EnginePtr& engine, const std::vector<std::string>& ids,
                              std::span<const DownloadStatus> from, DownloadStatus to,
                              bool past_missing = false) {
  Written out;
  auto s = engine->write_without_jobs(ids, [&](const std::set<std::string>& running) -> Status {
    out.running = running;
    auto changed = change_download_statuses(*engine->db(), ids, running, from, to, past_missing);
    if (!changed) return fail(changed.error());
    out.handled = changed->missing.value_or(ids.size());
    out.missing = changed->missing.has_value();
    for (const auto& id : changed->changed) emit_download_state(*engine, id, to, std::nullopt);
    return {};
  });
  if (!s) return fail(s.error());
  return out;
}

}  // namespace

Status start_downloads(const EnginePtr& engine, const std::vector<std::string>& ids,
                       OnFailure on_failure) {
  const bool skip = on_failure == OnFailure::Skip;
  Engine::StateBatch batch(*engine);
  // Only the slots free now are taken here. This runs on the caller's thread (the window's, for
  // a command): taking one more whenever a slot freed made it run a whole queue of small files
  // itself, holding the window for as long as the queue lasted.
  int64_t free = parallel_limit(*engine->db()) - static_cast<int64_t>(engine->running_jobs());
  size_t i = 0;
  for (; i < ids.size() && free > 0 && !slots_full(engine); ++i, --free) {
    if (auto s = start_download(engine, ids[i]); !s && !skip) return s;
  }
  if (i == ids.size()) return {};
  // The rest wait, and each job's end refills its slot in queue order. A slot that freed before
  // they were written as waiting found nothing to take then: a refill of our own takes it.
  const std::vector<std::string> rest(ids.begin() + static_cast<std::ptrdiff_t>(i), ids.end());
  auto written = write_waiting(engine, rest, kQueueable, DownloadStatus::Queued, skip);
  if (written && !slots_full(engine)) {
    if (auto spawned = engine->spawn([engine] { refill_slots(engine); }); !spawned)
      fmt::print(stderr, "queue: couldn't refill the free slots: {}\n", spawned.error().message());
  }
  if (!written && skip) {
    // The ones that didn't get a slot stay as they were and are not started later.
    fmt::print(stderr, "queue: couldn't queue {} downloads: {}\n", rest.size(),
               written.error().message());
  }
  if (skip) return {};
  if (!written) return fail(written.error());
  if (written->missing) return fail(AppError::not_found());
  return {};
}

Status pause_downloads(const EnginePtr& engine, const std::vector<std::string>& ids,
                       OnFailure on_failure) {
  const bool skip = on_failure == OnFailure::Skip;
  Engine::StateBatch batch(*engine);
  constexpr DownloadStatus kQueued[] = {DownloadStatus::Queued};
  auto written = write_waiting(engine, ids, kQueued, DownloadStatus::Paused, skip);
  if (!written) {
    if (!skip) return fail(written.error());
    // The queued ones stay queued; the running jobs still stop.
    fmt::print(stderr, "queue: couldn't pause {} queued downloads: {}\n", ids.size(),
               written.error().message());
    written = Written{};
    written->running = engine->running_among(ids);
    written->handled = ids.size();
  }
  // Running jobs stop and write "paused" themselves, as with pause_download.
  std::vector<std::string> stopping;
  for (size_t i = 0; i < written->handled; ++i)
    if (written->running.contains(ids[i])) stopping.push_back(ids[i]);
  engine->stop_jobs(stopping);
  if (written->missing) return fail(AppError::not_found());
  return {};
}

namespace {

// Starts queued downloads in queue order while slots are free. False when a read of the queue
// or a start failed (a full or failing store) and free slots may be left beside queued
// downloads.
bool fill_free_slots(const EnginePtr& engine) {
  for (;;) {
    if (slots_full(engine)) return true;
    // Only the first is started each round, and finding it costs a seek per package that
    // holds queued downloads: this runs after every job end.
    auto id = first_queued_download_id(*engine->db());
    if (!id) return false;
    if (!*id) return true;
    // Another refill is starting this one and fills the slots after it; this one would only
    // find it first again until its status is written (fifty rounds a refill, seen).
    if (engine->is_download_running(**id)) return true;
    if (!start_download(engine, **id)) return false;
    if (!engine->is_download_running(**id)) return true;
  }
}

// A refill that failed is made again after a pause on the engine's clock, 1 s the first time,
// twice as long each time it fails again, kRefillRetryMost at most; one such wait at a time.
// Without it a queue stopped for good at a full store: its jobs failed with the store's error,
// and with no job left to end nothing refilled the slots once space was freed.
constexpr std::chrono::seconds kRefillRetryFirst{1};
constexpr std::chrono::seconds kRefillRetryMost{15};

void refill_later(const EnginePtr& engine) {
  if (engine->stopping().stop_requested()) return;  // nothing starts any more
  Scheduler& sched = engine->scheduler();
  if (sched.refill_waiting.exchange(true)) return;  // the wait under way refills for us
  const int failures = sched.refill_failures.fetch_add(1);
  const auto pause = std::min<std::chrono::seconds>(
      kRefillRetryFirst * (int64_t{1} << std::min(failures, 4)), kRefillRetryMost);
  auto spawned = engine->spawn([engine, pause] {
    const bool waited = engine->clock()->sleep_for(pause, engine->stopping());
    engine->scheduler().refill_waiting.store(false);
    if (waited) refill_slots(engine);
  });
  if (!spawned) {
    // The schedule step still fills free slots every 15 s.
    sched.refill_waiting.store(false);
    fmt::print(stderr, "queue: couldn't wait to refill the free slots: {}\n",
               spawned.error().message());
  }
}

}  // namespace

void pump_queue(const EnginePtr& engine) {
  if (fill_free_slots(engine)) {
    engine->scheduler().refill_failures.store(0);
  } else {
    refill_later(engine);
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
  engine->stop_all_jobs();
}

void stop_download_and_wait(const EnginePtr& engine, const std::string& id) {
  engine->stop_jobs({id});
  for (int i = 0; i < 100; ++i) {
    if (!engine->is_download_running(id)) return;
    engine->clock()->sleep_for(100ms, {});
  }
}

namespace {

// One refill runs at a time: a job's end while it runs makes it look once more instead of
// starting another. Each job end of a queue of small files used to start its own, and a hundred
// of them raced for the jobs and the store at once.
void refill_slots(const EnginePtr& engine) {
  auto& asked = engine->scheduler().refills_asked;
  if (asked.fetch_add(1) > 0) return;  // the refill that runs looks again
  for (uint64_t seen = 1;;) {
    pump_queue(engine);
    if (asked.fetch_sub(seen) == seen) return;
    seen = asked.load();
  }
}

}  // namespace

void refill_slots_task(const EnginePtr& engine) {
  if (engine->clock()->sleep_for(50ms, engine->stopping())) refill_slots(engine);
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
