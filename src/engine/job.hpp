// The download job: one per running download, from the moment it gets a slot until it is
// complete, paused or failed. One run of it goes through these phases, then the final status
// is written:
//
//   probe          the link again: final address, size, validators; the host's worker count
//   decide_resume  keeps the stored ranges when nothing about the file changed, else resets them
//   prepare_file   stores what the probe found; the folder, the partial file and its ranges
//   run_workers    the segment workers (one thread each) beside the progress task
//   settle         what the workers left: a restart, an error, a stop, or the final name
//
// Outcomes: complete -> "complete"; stopped (token cancelled) -> "paused"; an error ->
// "error", or "needs_refresh" for 401/403/410. The job itself never retries. A 401 or 403 from
// the host that received a site account's login reports that account (the login_refused hook).
//
// Site logins go by the host a request reaches: the probe carries the login of the download's
// link, the range requests that of the probe's final address.
//
// The job removes its jobs entry and writes its final status under the engine's status mutex
// taken before the jobs lock is released, so a start that comes in between always wins.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/error.hpp"
#include "core/lock_rank.hpp"
#include "engine/engine.hpp"
#include "engine/part_file.hpp"
#include "engine/segments.hpp"
#include "net/http.hpp"
#include "net/probe.hpp"
#include "store/download.hpp"
#include "store/download_files.hpp"

namespace ovik {

// What a job shares with its workers and its progress task.
struct JobContext : SegmentContext {
  explicit JobContext(HttpClient c, PartFileShare::SyncFn sync = {},
                      ThreadStarter start = start_system_thread)
      : client(std::move(c)), part_file(std::move(sync), std::move(start)) {}
  std::string url;  // the final link found by the probe
  // The probe's validators; every range answer must agree with them.
  std::optional<std::string> etag, last_modified;
  std::optional<int64_t> size;  // the probe's size; every Content-Range total must agree
  std::atomic<bool> changed_on_server{false};
  std::filesystem::path part_path;
  // The partial file the job prepared: every handle a worker opens must reach this very file
  // and find it at the size it is known to have (part_intact). Anything else means another
  // program changed it; `part_changed` is then set and the job fails.
  PartFileId part_id;
  std::atomic<bool> part_changed{false};
  RequestOptions options;  // built for the host of `url`
  HttpClient client;
  std::shared_ptr<SpeedLimiter> limiter;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<WallClock> wall_clock = system_wall_clock();  // for when a repeat goes out
  int64_t receive_buffer = 16384;  // bytes per read of each range request
  PartFileShare part_file;         // the workers' write queue and merged flushes
  LeafMutex error_mu;
  std::optional<AppError> error;  // the first worker error

  // Whether `fd` still reaches the partial file at its length: the size when it is known, else
  // at least as far as the job has written.
  bool part_intact(int fd) const {
    return part_file_intact(fd, part_id, size, part_file.written_end());
  }
};

// connections: the row's max_connections, else connections_per_download (default 8), 1..32.
int64_t job_connections(Db& db, const std::optional<int64_t>& row_value);
// min_split_bytes (default 1 MiB), at least 65,536.
int64_t job_min_split_bytes(Db& db);

// The request options of a download for a request to `target_url`: the download's referrer
// and user agent; the browser's cookies only when `target_url` is on the host of the
// download's own link (where the browser caught them); the site login of the host of
// `target_url`. `sent_by` receives the account whose login went into the options, if any.
RequestOptions request_options_for(Engine& engine, const Download& d, const std::string& target_url,
                                   std::optional<std::string>* sent_by = nullptr);

// Renames `from` into `folder` under `name`, or the first free numbered name, never replacing
// an entry that exists; returns the name used. On a file system with neither a no-replace
// rename nor hard links, the name is checked free just before a plain rename. `before`, when
// given, runs with each name just before the rename to it; its failure ends the attempt, with
// nothing renamed.
Result<std::string> rename_without_replacing(
    const std::filesystem::path& from, const std::filesystem::path& folder, const std::string& name,
    const FileCalls& calls = {}, const std::function<Status(const std::string&)>& before = {});

// A download whose file took its final name in an earlier run but whose row was never marked
// complete (the process ended between the two, or the store refused the write): its partial
// file is gone and the file of its name is there with its size, and is the very file the
// download made (`noted`, own_files.hpp). Marks it complete and answers true; false when the
// download is not such a one (then it starts over as any other); the store's failure
// otherwise.
Result<bool> adopt_finished_file(Db& db, const Download& d,
                                 const std::optional<FileIdentity>& noted);
// The same for every unfinished download with a partial file path, once at start-up; answers
// how many it marked complete. Failures are reported on standard error and skipped.
size_t adopt_finished_files(Db& db);
// Rows of an earlier release name their files without an identity (as does a row whose run
// ended between naming its partial file and noting which file it is): once, at the first start
// that finds them, each notes the regular file at its path (the finished file of a complete
// row, else the partial file) as its own, or, when none is there, that no file is. From then on
// only that file is resumed, adopted or removed as the download's. Answers how many it noted;
// failures are reported on standard error, and the next start tries again.
size_t note_files_of_earlier_rows(Db& db);

// The job body and its wrap-up, then the slot refill; runs on the thread start_download
// spawned.
void download_job_task(EnginePtr engine, std::string id, std::shared_ptr<std::stop_source> token);
// The wrap-up of a job whose thread did not start: the download ends with `error`, or paused
// when the job was cancelled meanwhile.
void end_unstarted_job(const EnginePtr& engine, const std::string& id,
                       const std::shared_ptr<std::stop_source>& token, AppError error);

}  // namespace ovik
