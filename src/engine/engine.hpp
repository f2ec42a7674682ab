// Engine: the download engine of the running application, one per process. Created once at
// start-up by Engine::create and shared (std::shared_ptr) by every command, task and download
// job until the process ends; never replaced.
//
// It holds the event path, the store, the global speed limiter, the shared HTTP client, the
// table of running download jobs (download id -> stop source), the browser cookies of downloads
// (memory only, never stored), the browser catches that wait for the person, the scheduler's
// slots (scheduler.hpp), the files of deleted downloads still to remove (removals.hpp) and the
// threads of its tasks. It also owns what the layers above keep for as long as it lives, each in
// a slot of a type that layer declares: the grabber's (grabber/engine_state.hpp) and the
// extraction queue's (archive/progress.hpp). What the application keeps beside the engine (its
// windows, remote control, the tray's speeds) is the AppHandle's (app/app_handle.hpp).
//
// Locks: each map has its own mutex, held only for the map operation itself; their order is
// in core/lock_rank.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/event_sink.hpp"
#include "core/lock_rank.hpp"
#include "core/thread_start.hpp"
#include "engine/removals.hpp"
#include "engine/speed_limiter.hpp"
#include "net/http.hpp"
#include "platform/desktop.hpp"
#include "store/db.hpp"
#include "store/download.hpp"

namespace ovik {

// One caught download that the person has not yet added or discarded.
struct PendingCatch {
  std::string url;
  std::optional<std::string> referrer = {};
  std::optional<std::string> page_url = {};
  std::optional<std::string> user_agent = {};
  std::optional<std::string> cookies = {};  // a Cookie header value for the link
  Clock::time_point caught_at = {};         // a reading of the engine's clock, for expiry only
};

// What the layers above do when a download ends in certain ways. Each hook may be empty; it is
// called on the job's thread without any engine lock held.
struct EngineHooks {
  // A download completed (the archive hand-off).
  std::function<void(const std::string& download_id)> after_download_complete;
  // A download was refused with 401 or 403 by the host that received this site account's
  // login: mark that account. Not called when the refused request carried no site login.
  std::function<void(const std::string& account_id)> login_refused;
};

// The calls on a download's files that tests make fail, each returning 0 or an errno; an empty
// one is the system's.
struct FileCalls {
  std::function<int(int fd)> sync = {};  // fdatasync of the partial file
  // renameat2 with RENAME_NOREPLACE, and link: how a finished file takes its name.
  std::function<int(const char* from, const char* to)> rename_no_replace = {};
  std::function<int(const char* from, const char* to)> link = {};
  // unlinkat of a deleted download's file within its opened folder (removals.hpp).
  std::function<int(int dir_fd, const char* name)> unlink = {};
};

struct EngineOptions {
  // Every wait and clock reading of the engine; tests inject a fast one.
  std::shared_ptr<Clock> clock = steady_clock();
  // The engine's tasks, download workers, progress tasks and flushers start through it.
  ThreadStarter start_thread = start_system_thread;
  FileCalls files = {};
  // The scheduler's calendar time and the environment it reads (when-done countdown, dry run).
  std::shared_ptr<WallClock> wall_clock = system_wall_clock();
  platform::EnvLookup env = platform::process_env;
};

class Scheduler;
struct GrabberEngineState;  // grabber/engine_state.hpp
struct ArchiveEngineState;  // archive/progress.hpp

// A piece of state that a layer above keeps for as long as one engine lives. The engine owns it
// and it goes with the engine, but only the layer that declares T completes it and makes it (on
// first use: get() is instantiated only where T is complete). Thread-safe.
template <typename T>
class LayerSlot {
 public:
  T& get() {
    std::lock_guard lock(mu_);
    if (!value_) value_ = std::make_shared<T>();
    return *value_;
  }

 private:
  LeafMutex mu_;
  std::shared_ptr<T> value_;  // a shared_ptr's deleter is made where T is complete
};

// The "download:state" payload: a download's new status and, when a failure ended it, the
// failure's code and sentence.
struct StateEvent {
  std::string id;
  DownloadStatus status = DownloadStatus::Queued;
  std::optional<std::string> error_code, error_message;
};
// "download:states": several of them at once, in the order of their writes.
struct StatesEvent {
  std::vector<StateEvent> states;
};
// The one writer of each, keys sorted as every event's.
void to_json(nlohmann::json& j, const StateEvent& s);
void to_json(nlohmann::json& j, const StatesEvent& s);

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // Builds the limiter (limit from global_speed_limit_bps, none when <= 0 or
  // unreadable), the shared HTTP client from the saved proxy settings (the client without
  // proxy when they cannot be used) and empty maps. `events` must outlive the engine. Fails
  // only when the HTTP library cannot start.
  static Result<std::shared_ptr<Engine>> create(EventSink& events, DbPtr db,
                                                EngineOptions options = {});

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  EventSink& events() const { return *events_; }
  const DbPtr& db() const { return db_; }
  const std::shared_ptr<SpeedLimiter>& limiter() const { return limiter_; }
  const std::shared_ptr<Clock>& clock() const { return clock_; }
  const FileCalls& files() const { return files_; }
  // The queue run, the pending when-done action and the power runner (schedule.hpp).
  Scheduler& scheduler() const { return *scheduler_; }

  // A clone of the shared client; work keeps the clone it took for its whole run.
  HttpClient current_http_client() const { return client_.current(); }
  // Swaps in a new shared client (after the proxy settings were saved).
  void set_http_client(HttpClient next) { client_.set(std::move(next)); }
  // The slot itself, for the proxy commands (they report and replace what it holds).
  HttpClientSlot& http_client_slot() { return client_; }

  // True while a job for the download exists.
  bool is_download_running(const std::string& download_id) const;

  // Browser catches. register_catch drops catches older than 3599 whole seconds, then stores
  // the new one under a fresh id, which it returns. A catch may be what the person is looking
  // at, so none is ever dropped to make room: once kMaxPendingCatches wait, register_catch is
  // refused with kTooManyCatches and stores nothing. register_catches does the same for the
  // links of a page, in order, as many as there is room for: it answers the ids of those it
  // stored, the first of `catches`, fewer than given (none, perhaps) when the cap was reached;
  // the caller tells how many were turned away. take_catch removes and returns a catch;
  // drop_catches removes every listed one (unknown ids are skipped) and answers how many went.
  // caught_at is a reading of clock(). Each costs the same however many catches wait: they are
  // kept by age.
  static constexpr size_t kMaxPendingCatches = 10000;
  static constexpr std::string_view kTooManyCatches =
      "Too many downloads from the browser are waiting in OVIK. Add or dismiss some of them "
      "there, then try again.";
  Result<std::string> register_catch(PendingCatch c);
  std::vector<std::string> register_catches(std::vector<PendingCatch> catches);
  std::optional<PendingCatch> take_catch(const std::string& catch_id);
  size_t drop_catches(const std::vector<std::string>& catch_ids);
  size_t pending_catches() const;

  // Cookies handed over by the browser for a download: a non-empty text replaces the entry,
  // none or the empty text removes it.
  void set_download_cookies(const std::string& download_id, std::optional<std::string> cookie);
  std::optional<std::string> download_cookies(const std::string& download_id) const;

  // Installs the hooks (once, at start-up, before downloads run).
  void set_hooks(EngineHooks hooks);

  // The slots of the layers above (the header's opening says whose); each layer reaches its
  // own through a function of its own (grabber_state, archive_state).
  LayerSlot<GrabberEngineState>& grabber_slot() { return grabber_slot_; }
  LayerSlot<ArchiveEngineState>& archive_slot() { return archive_slot_; }
  // The files of deleted downloads still to remove.
  FileRemovals& removals() { return removals_; }

  void after_download_complete(const std::string& download_id) const;
  void login_refused(const std::string& account_id) const;

  // Runs `fn` on a thread of its own that holds a reference to the engine and that the engine
  // joins (when it is asked to shut down, or when it goes). Fails when the thread cannot start,
  // or once shutdown began. wait_for_tasks blocks until every such task has ended (the harness
  // and tests use it to drain).
  Status spawn(std::function<void()> fn);
  // A thread for a part of the caller's work (download workers, the progress task); the
  // caller's std::jthread joins it. Fails when the thread cannot start.
  Result<std::jthread> start_thread(std::function<void()> fn) const;
  // The starter itself, for parts of a job that start threads of their own (the partial
  // file's flusher).
  const ThreadStarter& thread_starter() const { return start_thread_; }
  // Stops every job and the pending when-done countdown, refuses new tasks and joins every
  // task thread. The application calls it before it ends; safe to call more than once.
  void shutdown();
  // Requested once shutdown began.
  std::stop_token stopping() const { return stopping_.get_token(); }
  bool wait_for_tasks(std::chrono::milliseconds timeout);

  // --- for the start/stop operations (queue.cpp) and the job (job.cpp) ---
  // How many jobs run.
  size_t running_jobs() const;
  // Those of `ids` that have a job.
  std::set<std::string> running_among(const std::vector<std::string>& ids) const;
  // Cancels the job of each of `ids` that has one.
  void stop_jobs(const std::vector<std::string>& ids);
  // Cancels every job.
  void stop_all_jobs();

  // The starts, stops and ends of jobs. Each takes the jobs lock, then the status lock, and
  // lets go of the jobs lock before its `write` runs under the status lock alone: every status
  // write and its event happen there, so the last event matches the store, and a start after
  // an end always writes after it.
  //
  // When `id` has a job, nothing. Otherwise the start is decided under the jobs lock, from the
  // download's row and the parallel limit read there (so a job that ended meanwhile has
  // written its row): a complete download gets nothing; with a slot free, unless the engine
  // shuts down, the job's entry is made with a fresh token (Running); else a download not yet
  // queued gets no entry (Queued) and one already queued gets nothing, or StillQueued when
  // `announce_queued` asks to hear it (a row just added "queued" that no window has seen).
  // Unless it got nothing, `write(as)` follows (a start whose write fails loses its entry
  // again). Returns the started job's token, else none; fails when the row cannot be read.
  enum class StartAs { Running, Queued, StillQueued };
  Result<std::shared_ptr<std::stop_source>> start_job(const std::string& id,
                                                      const std::function<Status(StartAs)>& write,
                                                      bool announce_queued = false);
  // Cancels the job of `id` when there is one; otherwise runs `write`.
  Status stop_job_or(const std::string& id, const std::function<Status()>& write);
  // Removes the entry of `id` while it is still `token`'s job, then runs `write`.
  void finish_job(const std::string& id, const std::shared_ptr<std::stop_source>& token,
                  const std::function<void()>& write);
  // For downloads that wait or stop together: under the jobs lock notes which of `ids` have a
  // job, then runs `write(those)` under the status lock alone, as the single operations do.
  Status write_without_jobs(
      const std::vector<std::string>& ids,
      const std::function<Status(const std::set<std::string>& running)>& write);
  // Whether a status write holds the status lock now (tests check that hooks run outside it).
  bool status_busy() const;

  // Final states of jobs that the store refused to take (a full disk, a failing store): the row
  // still says "downloading" although no job runs. keep_unstored_state notes one, under the
  // status lock where the job wrote it; overlay_unstored_states puts them into rows read from
  // the store, so that the lists answer how the job ended, for as long as the row still says
  // "downloading" (a later write of the row ends it, as does the next start of the download).
  void keep_unstored_state(const std::string& id, DownloadStatus status,
                           const std::optional<AppError>& error);
  void overlay_unstored_states(std::vector<Download>& rows);

  // Status events ("download:state" payloads) in the order of the status writes. While a thread
  // holds a StateBatch, the events it raises are gathered and go out when its last batch ends:
  // one alone as "download:state", several as one "download:states" {"states": [...]} (at most
  // kStatesPerEvent in one; more go out as they fill). An event that another thread raises
  // meanwhile first sends what was gathered, so the events always follow the writes' order.
  void emit_state(StateEvent state);
  class StateBatch {
   public:
    explicit StateBatch(Engine& engine);
    ~StateBatch();
    StateBatch(const StateBatch&) = delete;
    StateBatch& operator=(const StateBatch&) = delete;

   private:
    Engine& engine_;
  };
  static constexpr size_t kStatesPerEvent = 1000;

  // Catch expiry, apart for tests: catches aged more than 3599 whole seconds at `now` go.
  static bool catch_expired(const PendingCatch& c, Clock::time_point now);

 private:
  Engine(EventSink& events, DbPtr db, EngineOptions options, StartupClient client);

  EventSink* events_;
  DbPtr db_;
  std::shared_ptr<Clock> clock_;
  ThreadStarter start_thread_;
  FileCalls files_;
  std::shared_ptr<SpeedLimiter> limiter_;
  HttpClientSlot client_;

  mutable RankedMutex<LockRank::EngineJobs> jobs_mu_;
  std::map<std::string, std::shared_ptr<std::stop_source>> jobs_;  // by download id
  // start_job's decision, jobs_mu_ held.
  Result<std::optional<StartAs>> admit(const std::string& id, bool announce_queued);
  mutable RankedMutex<LockRank::EngineStatus> status_mu_;

  // The sink is called under it.
  RankedMutex<LockRank::EngineStates> states_mu_;
  std::map<std::thread::id, int> batching_;  // threads in a StateBatch, how deep
  std::vector<StateEvent> gathered_;
  void send_gathered();  // states_mu_ held

  struct UnstoredState {
    DownloadStatus status;
    std::optional<std::string> error_code, error_message;
  };
  LeafMutex unstored_mu_;  // nothing is called while it is held
  std::map<std::string, UnstoredState> unstored_;

  mutable LeafMutex cookies_mu_;
  std::map<std::string, std::string> cookies_;

  mutable LeafMutex catches_mu_;
  struct HeldCatch {
    PendingCatch c;
    std::multimap<Clock::time_point, std::string>::iterator by_age;
  };
  std::unordered_map<std::string, HeldCatch> catches_;
  std::multimap<Clock::time_point, std::string> catch_ages_;                   // oldest first
  void forget_catch(std::unordered_map<std::string, HeldCatch>::iterator it);  // lock held

  mutable LeafMutex hook_mu_;
  EngineHooks hooks_;

  // Before the tasks: they outlive every thread that may use them.
  LayerSlot<GrabberEngineState> grabber_slot_;
  LayerSlot<ArchiveEngineState> archive_slot_;
  FileRemovals removals_;

  std::stop_source stopping_;
  struct Task {
    std::jthread thread;
    bool done = false;  // fn has returned; joining it is a formality
  };
  LeafMutex tasks_mu_;
  std::list<Task> task_threads_;
  int tasks_ = 0;
  std::vector<std::stop_source> drain_waiters_;  // woken when tasks_ drops to 0

  std::unique_ptr<Scheduler> scheduler_;
};

using EnginePtr = std::shared_ptr<Engine>;

// The expiry rule register_catch applies before each insertion, over a plain map of catches:
// those aged more than 3599 whole seconds at `now` (on the Engine's clock, as their caught_at)
// are removed.
void drop_expired_catches(std::map<std::string, PendingCatch>& catches, Clock::time_point now);

}  // namespace ovik
