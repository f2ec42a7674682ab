// Which downloads run: starting within the parallel limit, queueing the rest, pausing, stopping
// and the slot refill after a job ends. Every status change made here goes out as
// "download:state" through the engine's event sink.
//
//   start_download:   no job, slot free     -> "downloading" (job spawned; "error" when its
//                                            thread cannot start)
//                     no job, no slot       -> "queued" (nothing when already queued, but
//                                            start_added_download announces it)
//   pause_download:   running               -> token cancelled; the job writes "paused"
//                     "queued"              -> "paused"
//   start_downloads / pause_downloads: the same for many, the waiting ones in one transaction
//   stop_all_downloads / stop_download_and_wait: running -> token cancelled
//
// Each status write and its event happen under the engine's status lock, so the last event
// always matches the store (lock order: core/lock_rank.hpp).
// Any thread may call these; none blocks on the network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "engine/engine.hpp"
#include "store/download.hpp"

namespace ovik {

// max_parallel_downloads (default 3), held to 1..20.
int64_t parallel_limit(Db& db);

Status start_download(const EnginePtr& engine, const std::string& id);
// start_download for a download its add command has just written "queued": when every slot is
// taken it waits as it is, and that is announced all the same ("download:state" "queued"), for
// no window has seen the row yet. Answers whether it waits; the caller then tells the windows
// that the queue changed.
Result<bool> start_added_download(const EnginePtr& engine, const std::string& id);
// start_download for each id in order, with one difference in cost: once every slot is taken,
// the rest wait ("queued") written in one transaction. Their events go out together (see
// Engine::StateBatch). With Stop the first failure ends it ("Not found." for an id without a
// row): the ids before it stay started or queued, those after it are left as they were. With
// Skip a failed id is passed over and the call never fails.
enum class OnFailure { Stop, Skip };
Status start_downloads(const EnginePtr& engine, const std::vector<std::string>& ids,
                       OnFailure on_failure = OnFailure::Stop);
// pause_download for each id in order, the queued ones written in one transaction; failures as
// start_downloads. Running jobs are cancelled and write "paused" as they end.
Status pause_downloads(const EnginePtr& engine, const std::vector<std::string>& ids,
                       OnFailure on_failure = OnFailure::Stop);
// Starts queued downloads in queue order while slots are free. Never fails: when a read of the
// queue or a start fails (a full store), it tries again by itself after a short pause on the
// engine's clock (1 s, doubling up to 15 s while it keeps failing), besides the next job end
// and schedule step, so free slots are never left beside queued downloads for good.
void pump_queue(const EnginePtr& engine);
Status pause_download(const EnginePtr& engine, const std::string& id);
// Cancels every running job; queued downloads stay queued.
void stop_all_downloads(const EnginePtr& engine);
// Cancels the download's job and waits (up to 100 checks, 100 ms apart) for it to end.
void stop_download_and_wait(const EnginePtr& engine, const std::string& id);
// The slot refill after a job ended, on the job's thread: 50 ms later, unless the engine shuts
// down meanwhile, pump_queue.
void refill_slots_task(const EnginePtr& engine);

// The "download:state" payload {id, status, errorCode, errorMessage}.
StateEvent state_event(const std::string& id, DownloadStatus status,
                       const std::optional<AppError>& error);
void emit_download_state(Engine& engine, const std::string& id, DownloadStatus status,
                         const std::optional<AppError>& error);

// (class, time): 0 active, 1 queued, 2 stopped, 3 finished; completion time else creation time.
std::pair<int64_t, int64_t> download_status_class(const Download& d);

}  // namespace ovik
