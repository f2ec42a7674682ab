#include "engine/job.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/url_key.hpp"
#include "engine/file_names.hpp"
#include "engine/own_files.hpp"
#include "engine/progress.hpp"
#include "engine/queue.hpp"
#include "engine/scheduler.hpp"
#include "engine/worker.hpp"
#include "net/site_login.hpp"
#include "store/download_files.hpp"
#include "store/downloads.hpp"
#include "store/segments.hpp"
#include "store/settings.hpp"

namespace ovik {
namespace {

namespace fs = std::filesystem;

// The body's outcome: complete (true), stopped, or an error.
struct Outcome {
  // Restart: the file changed on the server mid-way; its progress is reset already.
  enum { Complete, Stopped, Failed, Restart } kind;
  std::optional<AppError> error;
  // The site account whose login went to the host that refused the download.
  std::optional<std::string> refused_login = {};
};
Outcome failed(AppError e) {
  return {Outcome::Failed, std::move(e)};
}

// Starts over after the file changed on the server at most this often in one run of a job.
constexpr int kMaxRestarts = 2;

Outcome io_failure(int err) {
  return failed(app_error_from_io(err));
}

bool is_login_refusal(const AppError& e) {
  return e.kind() == AppError::Kind::NeedsRefresh && (e.status() == 401 || e.status() == 403);
}

// Whether a request to `sent_to` that ended at `answered_by` still carried its login there: the
// client drops Authorization and Cookie once a redirect leaves the scheme, host and port.
bool same_origin(std::string_view sent_to, std::string_view answered_by) {
  auto a = parse_url(sent_to);
  auto b = parse_url(answered_by);
  return a && b && a->origin() != "null" && a->origin() == b->origin();
}

// The partial file as prepare_part_file left it: what the workers check their handles against,
// and the identity the row notes.
struct PreparedPart {
  PartFileId id;
  FileIdentity file;
};

// Opens (creating) the partial file; truncates and sizes it for a fresh start. Answers which
// file it is.
Result<PreparedPart> prepare_part_file(const fs::path& path, bool fresh,
                                       std::optional<int64_t> size) {
  // Never through a link: one planted at the name would carry the download out of the folder.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (fresh ? O_TRUNC : 0);
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return fail(app_error_from_io(errno));
  PreparedPart part;
  int64_t length = 0;
  int err = (fresh && size && ::ftruncate(fd, *size) != 0) ? errno : 0;
  if (err == 0) err = stat_part_file(fd, part.id, length);
  if (err == 0) {
    const auto found = file_behind(fd);
    if (found) part.file = found->id;
    if (!found) err = EIO;
  }
  ::close(fd);
  if (err != 0) return fail(app_error_from_io(err));
  return part;
}

// How far the stored ranges say the partial file holds bytes.
int64_t stored_extent(const std::vector<SegmentRow>& rows) {
  int64_t end = 0;
  for (const auto& r : rows) end = std::max(end, r.start_byte + r.downloaded_bytes);
  return end;
}

// Records the first error of the job's workers and cancels the rest.
void record_error(JobContext& ctx, AppError err) {
  {
    std::lock_guard lock(ctx.error_mu);
    if (!ctx.error) ctx.error = std::move(err);
  }
  ctx.cancel.request_stop();
}

// Runs the workers on threads of their own and waits for all of them; the first error wins
// and cancels the rest. A worker whose thread cannot start is such an error.
void run_worker_threads(const Engine& engine, JobContext& ctx,
                        std::vector<SegmentPtr> first_ranges) {
  std::vector<std::jthread> threads;
  threads.reserve(first_ranges.size());
  for (auto& range : first_ranges) {
    auto started = engine.start_thread([&ctx, range] {
      std::optional<AppError> err;
      try {
        if (auto r = segment_worker_task(ctx, range); !r) err = r.error();
      } catch (const std::exception& e) {
        err = AppError::other(fmt::format("worker crashed: {}", e.what()));
      } catch (...) {
        err = AppError::other("worker crashed: unknown failure");
      }
      if (err) record_error(ctx, std::move(*err));
    });
    if (!started) {
      record_error(ctx, started.error());
      break;
    }
    threads.push_back(std::move(*started));
  }
  for (auto& t : threads) t.join();
}

// What the phases of one run of the job hand on to each other.
struct Job {
  Job(Engine& e, const std::string& download_id, const std::stop_source& stop, Download row,
      std::optional<FileIdentity> noted_file)
      : engine(e),
        db(*e.db()),
        id(download_id),
        token(stop),
        d(std::move(row)),
        noted(std::move(noted_file)),
        connections(job_connections(db, d.max_connections)),
        min_split(job_min_split_bytes(db)),
        client(e.current_http_client()) {}

  Engine& engine;
  Db& db;
  const std::string& id;
  const std::stop_source& token;
  Download d;
  std::optional<FileIdentity> noted;  // the file the download made in an earlier run
  const int64_t connections;
  const int64_t min_split;
  HttpClient client;
  // probe: what the link answers now, and how many workers its host allows.
  ProbeInfo probe;
  int64_t workers = 0;
  // decide_resume: the partial file and the stored ranges, kept or reset.
  fs::path folder, part_path;
  PartFileId part_id;  // prepare_file: the partial file the workers must write into
  FileIdentity made;   // prepare_file: the same, as the row notes it
  std::vector<SegmentRow> stored;
  bool keep = false;
  int64_t kept_extent = 0;  // how far the kept ranges have filled the partial file
  // prepare_file: the ranges the workers start from.
  std::vector<SegmentRow> ranges;
  // run_workers: the account whose login the workers carry.
  std::optional<std::string> worker_login;
};

// A phase's end of the job before its last phase; nothing when the job goes on.
using EarlyEnd = std::optional<Outcome>;

// Probes the link itself (not the stored final link), watching the token. Its options are for
// the link's own host; the client keeps them from any host a redirect leads to.
EarlyEnd probe(Job& job) {
  std::optional<std::string> probe_login;
  std::string answered_by;
  auto found = probe_url(job.client, job.d.url,
                         request_options_for(job.engine, job.d, job.d.url, &probe_login),
                         job.token.get_token(), &answered_by);
  if (job.token.stop_requested()) return Outcome{Outcome::Stopped, std::nullopt};
  if (!found) {
    Outcome out = failed(found.error());
    if (is_login_refusal(*out.error) && same_origin(job.d.url, answered_by))
      out.refused_login = std::move(probe_login);
    return out;
  }
  job.probe = std::move(*found);

  // A server limit for the host that actually answers lowers the worker count.
  job.workers = job.connections;
  if (auto host = url_host(job.probe.final_url); !host.empty()) {
    if (auto cap = server_connection_cap(job.db, host))
      job.workers = std::min(job.workers, std::max<int64_t>(*cap, 1));
  }
  return std::nullopt;
}

// Keeps the stored ranges only when nothing about the file changed; otherwise resets them.
EarlyEnd decide_resume(Job& job) {
  const ProbeInfo& p = job.probe;
  job.folder = fs::path(job.d.save_dir);
  // The partial file the row names: a finishing run may have stored the numbered name it was
  // about to take before it took it.
  job.part_path =
      job.d.temp_path ? fs::path(*job.d.temp_path) : job.folder / (job.d.file_name + ".part");
  auto rows = list_segments(job.db, job.id);
  if (!rows) return failed(rows.error());
  job.stored = std::move(*rows);
  job.keep = !job.stored.empty();
  if (job.keep) {
    bool validators_agree = true;
    if (job.d.etag && p.etag) {
      validators_agree = *job.d.etag == *p.etag;
    } else if (!job.d.etag && job.d.last_modified && p.last_modified) {
      validators_agree = *job.d.last_modified == *p.last_modified;
    }
    // Only the file the download made, at the length its ranges need: the file's size, which
    // it has from the start, or for an unknown size at least as far as the ranges reach. One
    // of another length was cut or changed by another program, and the bytes the ranges count
    // may be gone.
    const auto part = regular_file_at(job.part_path);
    job.kept_extent = stored_extent(job.stored);
    job.keep = p.resumable && validators_agree && job.d.size_bytes == p.size && part && job.noted &&
               same_file(*job.noted, part->id) &&
               (p.size ? part->length == *p.size : part->length >= job.kept_extent);
    if (!job.keep) {
      if (auto r = reset_download_progress(job.db, job.id); !r) return failed(r.error());
    }
  }
  return std::nullopt;
}

// Stores what the probe found, makes the folder and the partial file, and the ranges: the kept
// ones, or a new plan.
EarlyEnd prepare_file(Job& job) {
  const ProbeInfo& p = job.probe;
  if (auto r = set_download_probe_info(job.db, job.id, p.final_url, p.size, p.resumable, p.etag,
                                       p.last_modified, p.content_type);
      !r) {
    return failed(r.error());
  }
  {
    std::error_code ec;
    fs::create_directories(job.folder, ec);
    if (ec) return failed(app_error_from_io(ec.message()));
  }
  if (auto r = set_download_temp_path(job.db, job.id, job.part_path.string()); !r)
    return failed(r.error());
  auto part = prepare_part_file(job.part_path, !job.keep, p.size);
  if (!part) return failed(part.error());
  job.part_id = part->id;
  job.made = part->file;
  // Which file it is, before any byte goes in: only this one is ever resumed, adopted or
  // removed as the download's.
  if (auto r = set_download_part_file(job.db, job.id, job.part_path.string(), job.made); !r)
    return failed(r.error());

  if (job.keep) {
    job.ranges = std::move(job.stored);
    return std::nullopt;
  }
  auto plan = plan_segments(p.size, p.resumable, job.workers, job.min_split);
  auto ids = insert_segments(job.db, job.id, plan);
  if (!ids) return failed(ids.error());
  for (size_t i = 0; i < plan.size(); ++i) {
    job.ranges.push_back(
        SegmentRow{(*ids)[i], plan[i].start, plan[i].end, 0, SegmentStatus::Pending});
  }
  return std::nullopt;
}

// Fills the context the workers share, runs them with the progress task beside them (it ends
// after the last worker) and waits for all of them.
EarlyEnd run_workers(Job& job, JobContext& ctx) {
  const ProbeInfo& p = job.probe;
  ctx.download_id = job.id;
  ctx.db = job.engine.db();
  ctx.min_split_bytes = job.min_split;
  ctx.split_enabled = p.resumable;
  ctx.segments = live_segments_from_rows(job.ranges);
  ctx.url = p.final_url;
  ctx.etag = p.etag;
  ctx.last_modified = p.last_modified;
  ctx.size = p.size;
  ctx.part_path = job.part_path;
  ctx.part_id = job.part_id;
  if (job.keep) ctx.part_file.note_written(job.kept_extent);
  // The workers talk to the final host only, so they carry that host's login.
  ctx.options = request_options_for(job.engine, job.d, p.final_url, &job.worker_login);
  ctx.limiter = job.engine.limiter();
  ctx.clock = job.engine.clock();
  ctx.wall_clock = job.engine.scheduler().wall_clock;
  ctx.receive_buffer = receive_buffer_for(job.workers);
  std::stop_callback forward(job.token.get_token(), [&ctx] { ctx.cancel.request_stop(); });

  std::stop_source progress_stop;
  auto progress = job.engine.start_thread(
      [&] { progress_task(p.size, ctx, progress_stop.get_token(), job.engine.events()); });
  if (!progress) return failed(progress.error());
  std::vector<SegmentPtr> first;
  for (int64_t i = 0; i < job.workers; ++i) {
    auto next = next_segment_for_worker(ctx);
    if (!next) {
      record_error(ctx, next.error());
      break;
    }
    if (!*next) break;
    first.push_back(std::move(*next));
  }
  run_worker_threads(job.engine, ctx, std::move(first));
  progress_stop.request_stop();
  progress->join();
  return std::nullopt;
}

// The partial file is not what the workers wrote: its progress goes, and the job fails. What
// is left of the download's own file is worth nothing now and goes too (another program's file
// in its place stays), and the row names no file any more: the next start makes a new one, and
// nothing at the final name can pass for this download's file meanwhile.
Outcome part_file_changed(Job& job) {
  (void)remove_own_file(job.part_path, job.made);
  if (auto r = forget_download_partial(job.db, job.id); !r) return failed(r.error());
  return failed(AppError::other(std::string(kPartFileChanged)));
}

// Cuts an unknown size to what came, gives the partial file its final name, marks the download
// complete.
Outcome complete_file(Job& job, JobContext& ctx, int64_t received, int64_t expected) {
  {
    // The counters say every byte is on disk; the file itself must agree: still the one the
    // workers wrote, and of the size the probe found or, for an unknown size, at least as long
    // as what they wrote (cutting it to that length must never add zeros).
    int fd = ::open(job.part_path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
      return errno == ENOENT || errno == ELOOP ? part_file_changed(job) : io_failure(errno);
    bool intact = ctx.part_intact(fd);
    int err = 0;
    if (intact && !job.probe.size) {
      err = ::ftruncate(fd, received) == 0 ? 0 : errno;
      if (err == 0) intact = part_file_intact(fd, job.part_id, received);
    }
    ::close(fd);
    if (!intact) return part_file_changed(job);
    if (err != 0) return io_failure(err);
  }
  // The file takes its name before the row says complete, so a row never claims a file that
  // isn't there. A row left between the two (a crash, a full store) still names the file: a
  // numbered name is stored before the file takes it, and the next start finds the whole file
  // under that name with no partial file beside it (adopt_finished_file).
  auto final_name =
      rename_without_replacing(job.part_path, job.folder, job.d.file_name, job.engine.files(),
                               [&](const std::string& name) -> Status {
                                 if (name == job.d.file_name) return {};
                                 if (auto r = set_download_file_name(job.db, job.id, name); !r)
                                   return r;
                                 job.d.file_name = name;
                                 return {};
                               });
  if (!final_name) return failed(final_name.error());
  if (auto r = mark_download_complete(job.db, job.id, *final_name, expected); !r)
    return failed(r.error());
  job.engine.events().emit("download:progress",
                           progress_event_json(build_progress_event(ctx, expected, 0.0)));
  return {Outcome::Complete, std::nullopt};
}

// Judges what the workers left behind: a restart, an error, a stop, or a file that is complete.
Outcome settle(Job& job, JobContext& ctx) {
  // The bytes the ranges count may be gone: the next start begins afresh.
  if (ctx.part_changed.load()) return part_file_changed(job);
  if (ctx.changed_on_server.load()) {
    // What was written belongs to the old version: it all goes, as at a resume that finds new
    // validators.
    if (auto r = reset_download_progress(job.db, job.id); !r) return failed(r.error());
    if (job.token.stop_requested()) return {Outcome::Stopped, std::nullopt};
    return {Outcome::Restart, std::nullopt};
  }
  // A whole file needs no stored progress (marking it complete drops the ranges), so a store
  // that can't take the progress (a full disk) doesn't stop it from taking its name.
  const auto saved = save_segment_progress(ctx);
  std::optional<AppError> error;
  {
    std::lock_guard lock(ctx.error_mu);
    error = std::move(ctx.error);
  }
  if (!saved) {
    const bool whole = !error && !job.token.stop_requested() && all_segments_done(ctx) &&
                       (!job.probe.size || received_total(ctx) == *job.probe.size);
    if (!whole) return failed(saved.error());
  }
  if (error) {
    if (error->kind() == AppError::Kind::RangeIgnored) {
      if (auto r = reset_download_progress(job.db, job.id); !r) return failed(r.error());
    }
    Outcome out = failed(std::move(*error));
    if (is_login_refusal(*out.error)) out.refused_login = std::move(job.worker_login);
    return out;
  }
  if (job.token.stop_requested()) return {Outcome::Stopped, std::nullopt};
  if (!all_segments_done(ctx))
    return failed(AppError::other("Some parts didn't finish. Try resuming."));
  const int64_t received = received_total(ctx);
  const int64_t expected = job.probe.size.value_or(received);
  if (received != expected) {
    return failed(
        AppError::other(fmt::format("Expected {} bytes but received {}.", expected, received)));
  }
  return complete_file(job, ctx, received, expected);
}

// One run of the job: probe -> decide_resume -> prepare_file -> run_workers -> settle.
Outcome job_body(const EnginePtr& engine, const std::string& id,
                 const std::shared_ptr<std::stop_source>& token) {
  auto d = get_download(*engine->db(), id);
  if (!d) return failed(d.error());
  auto noted = download_file_identity(*engine->db(), id);
  if (!noted) return failed(noted.error());
  // Finished in an earlier run that couldn't record it: nothing to fetch.
  auto adopted = adopt_finished_file(*engine->db(), *d, *noted);
  if (!adopted) return failed(adopted.error());
  if (*adopted) {
    engine->events().emit("download:progress",
                          progress_event_json(finished_progress_event(id, *d->size_bytes)));
    return {Outcome::Complete, std::nullopt};
  }
  Job job(*engine, id, *token, std::move(*d), std::move(*noted));
  if (auto end = probe(job)) return *end;
  if (auto end = decide_resume(job)) return *end;
  if (auto end = prepare_file(job)) return *end;
  JobContext ctx(job.client, engine->files().sync, engine->thread_starter());
  if (auto end = run_workers(job, ctx)) return *end;
  return settle(job, ctx);
}

// Removes the job's entry, writes and emits its final status, then runs the hooks.
void finish_job(const EnginePtr& engine, const std::string& id,
                const std::shared_ptr<std::stop_source>& token, Outcome outcome) {
  DownloadStatus status = DownloadStatus::Complete;
  if (outcome.kind == Outcome::Stopped) status = DownloadStatus::Paused;
  if (outcome.kind == Outcome::Failed) {
    status = outcome.error->kind() == AppError::Kind::NeedsRefresh ? DownloadStatus::NeedsRefresh
                                                                   : DownloadStatus::Error;
  }
  std::optional<std::string> refused_login;
  // The final status is written before a new start can run: a start after the removal writes
  // and emits after us.
  // A final status that fails to store leaves the row "downloading", which the next opening of
  // the store turns into "paused"; the event still tells the front end how the job ended.
  // The engine keeps a final status the store refuses (a full disk), and the lists answer it
  // in place of the stale "downloading" until the row is written again.
  engine->finish_job(id, token, [&] {
    Status written;
    if (outcome.kind == Outcome::Stopped) {
      written = set_download_status(*engine->db(), id, DownloadStatus::Paused);
    } else if (outcome.kind == Outcome::Failed) {
      const AppError& e = *outcome.error;
      if (is_login_refusal(e)) refused_login = outcome.refused_login;
      written = set_download_status(*engine->db(), id, status, e);
    }
    if (!written) engine->keep_unstored_state(id, status, outcome.error);
    emit_download_state(*engine, id, status, outcome.error);
  });
  // Hooks run without engine locks: one may start or pause downloads.
  if (refused_login) engine->login_refused(*refused_login);
  if (outcome.kind == Outcome::Complete) engine->after_download_complete(id);
}

}  // namespace

int64_t job_connections(Db& db, const std::optional<int64_t>& row_value) {
  const int64_t v = row_value ? *row_value : setting_i64(db, "connections_per_download", 8);
  return std::clamp<int64_t>(v, 1, 32);
}

int64_t job_min_split_bytes(Db& db) {
  return std::max<int64_t>(setting_i64(db, "min_split_bytes", 1048576), 65536);
}

RequestOptions request_options_for(Engine& engine, const Download& d, const std::string& target_url,
                                   std::optional<std::string>* sent_by) {
  RequestOptions o;
  o.referrer = d.referrer;
  o.user_agent = d.user_agent;
  const std::string target_host = url_host(target_url);
  if (!target_host.empty() && target_host == url_host(d.url)) {
    o.cookie_header = engine.download_cookies(d.id);
  }
  // The cookies lock is released by now; the login reads the store.
  return apply_site_auth(*engine.db(), target_url, std::move(o), sent_by);
}

Result<bool> adopt_finished_file(Db& db, const Download& d,
                                 const std::optional<FileIdentity>& noted) {
  if (d.status == DownloadStatus::Complete || !d.temp_path || !d.size_bytes || !noted) return false;
  struct stat st {};
  if (::lstat(d.temp_path->c_str(), &st) == 0 || errno != ENOENT) return false;
  // The very file the download renamed, or nothing: another of its name and size (the person's
  // own, another download's) is never taken for it.
  const auto found = regular_file_at(fs::path(d.save_dir) / d.file_name);
  if (!found || found->length != *d.size_bytes || !same_file(*noted, found->id)) return false;
  if (auto r = mark_download_complete(db, d.id, d.file_name, found->length); !r)
    return fail(r.error());
  return true;
}

size_t adopt_finished_files(Db& db) {
  auto rows = list_unfinished_with_partial(db);
  if (!rows) {
    fmt::print(stderr, "downloads: couldn't look for finished files: {}\n", rows.error().message());
    return 0;
  }
  size_t n = 0;
  for (const auto& [d, noted] : *rows) {
    auto adopted = adopt_finished_file(db, d, noted);
    if (!adopted) {
      fmt::print(stderr, "downloads: couldn't mark {} complete: {}\n", d.file_name,
                 adopted.error().message());
      continue;
    }
    n += *adopted;
  }
  return n;
}

size_t note_files_of_earlier_rows(Db& db) {
  auto rows = list_unnoted_downloads(db);
  if (!rows) {
    fmt::print(stderr, "downloads: couldn't look for files to note: {}\n", rows.error().message());
    return 0;
  }
  std::vector<std::pair<std::string, FileIdentity>> noted;
  noted.reserve(rows->size());
  for (const Download& d : *rows) {
    const fs::path path = d.status == DownloadStatus::Complete ? fs::path(d.save_dir) / d.file_name
                                                               : fs::path(d.temp_path.value_or(""));
    const auto found = regular_file_at(path);
    noted.emplace_back(d.id, found ? found->id : FileIdentity{});
  }
  if (auto r = note_download_files(db, noted); !r) {
    fmt::print(stderr, "downloads: couldn't note which files are whose: {}\n", r.error().message());
    return 0;
  }
  return noted.size();
}

Result<std::string> rename_without_replacing(
    const fs::path& from, const fs::path& folder, const std::string& name, const FileCalls& calls,
    const std::function<Status(const std::string&)>& before) {
  const auto rename_no_replace = [&](const char* a, const char* b) {
    if (calls.rename_no_replace) return calls.rename_no_replace(a, b);
    return ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_NOREPLACE) == 0 ? 0 : errno;
  };
  const auto hard_link = [&](const char* a, const char* b) {
    if (calls.link) return calls.link(a, b);
    return ::link(a, b) == 0 ? 0 : errno;
  };
  // Another program may create the chosen name between the check and the rename; the rename
  // itself refuses to replace, and a clash moves on to the next free name.
  for (int tries = 0; tries < 1000; ++tries) {
    std::string candidate = unique_name_in_folder(name, folder);
    if (before) {
      if (auto b = before(candidate); !b) return fail(b.error());
    }
    const fs::path to = folder / candidate;
    int err = rename_no_replace(from.c_str(), to.c_str());
    if (err == 0) return candidate;
    if (err == EINVAL || err == ENOSYS) {
      // A file system without the no-replace flag: a hard link never replaces either.
      err = hard_link(from.c_str(), to.c_str());
      if (err == 0) {
        ::unlink(from.c_str());
        return candidate;
      }
      if (err == EPERM || err == EOPNOTSUPP || err == ENOSYS) {
        // Nor hard links (FAT, some network shares): the name was free a moment ago, which is
        // as sure as such a file system lets us be.
        if (unique_name_in_folder(candidate, folder) != candidate) continue;
        if (::rename(from.c_str(), to.c_str()) == 0) return candidate;
        err = errno;
      }
    }
    if (err != EEXIST) return fail(app_error_from_io(err));
  }
  return fail(app_error_from_io(EEXIST));
}

void download_job_task(EnginePtr engine, std::string id, std::shared_ptr<std::stop_source> token) {
  Outcome outcome;
  for (int restarts = 0;; ++restarts) {
    try {
      outcome = job_body(engine, id, token);
    } catch (const std::exception& e) {
      outcome = failed(AppError::other(fmt::format("worker crashed: {}", e.what())));
    }
    if (outcome.kind != Outcome::Restart) break;
    if (restarts == kMaxRestarts) {
      outcome = failed(AppError::other(std::string(kChangedOnServer)));
      break;
    }
  }

  finish_job(engine, id, token, std::move(outcome));
  refill_slots_task(engine);
}

void end_unstarted_job(const EnginePtr& engine, const std::string& id,
                       const std::shared_ptr<std::stop_source>& token, AppError error) {
  // Cancelled meanwhile (the application is closing): paused, as any cancelled job.
  Outcome outcome =
      token->stop_requested() ? Outcome{Outcome::Stopped, std::nullopt} : failed(std::move(error));
  finish_job(engine, id, token, std::move(outcome));
}

}  // namespace ovik
