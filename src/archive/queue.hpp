// The extraction queue: finished packages become waiting archive sets, and one task works them
// off one set at a time. The queue is the archive_sets table; the task wakes on
// extractor_wake(engine) or every 5 s of the engine's clock. "archive:changed" (null) announces
// every change of the queue.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "archive/job.hpp"
#include "core/error.hpp"
#include "engine/engine.hpp"

namespace ovik {

struct RetryPassword;  // archive/progress.hpp

// The engine's hook for a download that ended complete: once every download of its package is
// complete, the package's archives are queued (unless its choice or the settings say not to).
// Failures are dropped; the download is not affected.
void after_download_complete(Engine& engine, const std::string& download_id);

// Stores each archive set found among the package's complete files that is not yet stored for
// it; without `force`, only when the package's extract choice (or auto_extract, default on)
// says so. Emits "archive:changed" and wakes the task when at least one was stored. Returns how
// many were stored, or the store's error (sets stored before it stay).
Result<uint64_t> queue_package_archives(Engine& engine, const std::string& package_id, bool force);

// A non-empty password is kept in memory for the set's next run (replacing an older one), then
// the set goes back to "waiting", "archive:changed" is emitted and the task woken.
Status retry_archive_set(Engine& engine, const std::string& set_id,
                         const std::optional<std::string>& password, bool remember);

// A password typed for `opened` opened it: each other set of its package that waits for a
// password gets it to try alone (unless the person typed one for that set too) and goes back to
// "waiting". Emits "archive:changed" and wakes the task when any did. Store failures leave the
// sets as they were.
void hand_on_typed_password(Engine& engine, const ArchiveSet& opened, const RetryPassword& typed);

// The extraction task: claims the oldest waiting set, runs the job, repeats while sets wait;
// otherwise sleeps until woken or 5 s pass. Ends only when `stop` is requested (between sets:
// a running job finishes first).
void extractor_task(Engine& engine, std::stop_token stop, const ExtractOptions& options = {});

}  // namespace ovik
