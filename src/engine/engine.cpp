/*
 * Decides which downloads may run, orders the writes of their status, and keeps the task threads,
 * browser catches, cookies and events around them. start_job, stop_job_or, finish_job and
 * write_without_jobs share one pattern: lock jobs_mu_, read or change the job table, lock
 * status_mu_, release jobs_mu_, then run the caller's write, so writes follow the order of the
 * decisions. Tasks started by spawn hold the engine through a shared_ptr. shutdown first raises
 * the stop flag that admit and spawn check, then cancels the jobs and joins the threads.
 */
#include "engine/engine.hpp"

#include <limits>
#include <thread>

#include "core/ids.hpp"
#include "engine/job.hpp"
#include "engine/queue.hpp"
#include "engine/removals.hpp"
#include "engine/scheduler.hpp"
#include "net/proxy_settings.hpp"
#include "store/download_files.hpp"
#include "store/downloads.hpp"
#include "store/settings.hpp"

namespace ovik {

Result<std::shared_ptr<Engine>> Engine::create(EventSink& events, DbPtr db, EngineOptions options) {
  // Comes first because it is the one step that can fail the creation: on an error the recovery
  // steps below have not run.
  auto client = startup_http_client(http_client_from_settings(*db));
  if (!client) return fail(client.error());
  // What the store's own recovery can't see, because it lies in files: which files the rows of
  // an earlier release made, and downloads whose file took its final name before the row could
  // say so.
  note_files_of_earlier_rows(*db);
  adopt_finished_files(*db);
  // The private constructor rules out std::make_shared. A shared_ptr must own the engine before
  // spawn is called, since shared_from_this throws otherwise.
  auto engine = std::shared_ptr<Engine>(
      new Engine(events, std::move(db), std::move(options), std::move(*client)));
  // Files that deletes listed and the last run left.
  if (auto listed = list_file_removals(*engine->db(), 1); listed && !listed->empty())
    engine->removals().remove_listed(*engine);
  return engine;
}

void Engine::keep_unstored_state(const std::string& id, DownloadStatus status,
                                 const std::optional<AppError>& error) {
  UnstoredState st{status, std::nullopt, std::nullopt};
  if (error) {
    st.error_code = std::string(error->code());
    st.error_message = error->message();
  }
  std::lock_guard lock(unstored_mu_);
  unstored_[id] = std::move(st);
}

// Changes only the rows handed in, not the store. An entry whose download is not among `rows`
// stays for a later read.
void Engine::overlay_unstored_states(std::vector<Download>& rows) {
  std::lock_guard lock(unstored_mu_);
  if (unstored_.empty()) return;
  for (auto& d : rows) {
    auto it = unstored_.find(d.id);
    if (it == unstored_.end()) continue;
    // Another status reached the row since: the store tells the truth again.
    if (d.status != DownloadStatus::Downloading) {
      unstored_.erase(it);
      continue;
    }
    d.status = it->second.status;
    d.error_code = it->second.error_code;
    d.error_message = it->second.error_message;
  }
}

Engine::Engine(EventSink& events, DbPtr db, EngineOptions options, StartupClient client)
    : events_(&events),
      db_(std::move(db)),
      clock_(std::move(options.clock)),
      start_thread_(std::move(options.start_thread)),
      files_(std::move(options.files)),
      client_(std::move(client)),
      scheduler_(
          std::make_unique<Scheduler>(std::move(options.wall_clock), std::move(options.env))) {
  // Uses the member clock_, because options.clock was moved from in the initialiser list.
  limiter_ = std::make_shared<SpeedLimiter>(clock_);
  const int64_t limit = setting_i64(*db_, "global_speed_limit_bps", 0);
  limiter_->set_speed_limit(limit > 0 ? std::optional<uint64_t>(limit) : std::nullopt);
}

Engine::~Engine() {
  // Every task holds the engine, so the ones left here have returned from their work. The last
  // of them may be the thread that let the engine go: it cannot join itself, and it ends as
  // soon as this destructor returns.
  for (auto& t : task_threads_) {
    if (t.thread.get_id() == std::this_thread::get_id()) {
      t.thread.detach();
    } else if (t.thread.joinable()) {
      t.thread.join();
    }
  }
}

bool Engine::is_download_running(const std::string& download_id) const {
  std::lock_guard lock(jobs_mu_);
  return jobs_.contains(download_id);
}

size_t Engine::running_jobs() const {
  std::lock_guard lock(jobs_mu_);
  return jobs_.size();
}

std::set<std::string> Engine::running_among(const std::vector<std::string>& ids) const {
  std::lock_guard lock(jobs_mu_);
  std::set<std::string> running;
  for (const auto& id : ids)
    if (jobs_.contains(id)) running.insert(id);
  return running;
}

// Only asks the jobs to stop. Their entries stay in the table, and keep taking up the parallel
// limit, until finish_job removes them.
void Engine::stop_jobs(const std::vector<std::string>& ids) {
  std::lock_guard lock(jobs_mu_);
  for (const auto& id : ids)
    if (auto it = jobs_.find(id); it != jobs_.end()) it->second->request_stop();
}

void Engine::stop_all_jobs() {
  std::lock_guard lock(jobs_mu_);
  for (auto& [id, token] : jobs_) token->request_stop();
}

// jobs_mu_ stays held until start_job has made the entry, so two starts can't both take the last
// slot. With a limit of 3 and two jobs, 2 < 3 gives Running; with three jobs the download gets
// Queued, or nothing if its row already says so and announce_queued is off.
Result<std::optional<Engine::StartAs>> Engine::admit(const std::string& id, bool announce_queued) {
  auto d = get_download(*db_, id);
  if (!d) return fail(d.error());
  if (d->status == DownloadStatus::Complete) return std::nullopt;
  // Once the engine shuts down nothing starts; the download waits in the queue for next time.
  if (static_cast<int64_t>(jobs_.size()) < parallel_limit(*db_) && !stopping_.stop_requested())
    return StartAs::Running;
  if (d->status != DownloadStatus::Queued) return StartAs::Queued;
  if (announce_queued) return StartAs::StillQueued;
  return std::nullopt;
}

Result<std::shared_ptr<std::stop_source>> Engine::start_job(
    const std::string& id, const std::function<Status(StartAs)>& write, bool announce_queued) {
  std::unique_lock jobs(jobs_mu_);
  if (jobs_.contains(id)) return nullptr;
  auto admitted = admit(id, announce_queued);
  if (!admitted) return fail(admitted.error());
  if (!*admitted) return nullptr;
  std::shared_ptr<std::stop_source> token;
  if (**admitted == StartAs::Running) {
    token = std::make_shared<std::stop_source>();
    jobs_[id] = token;
  }
  // Locked before jobs_mu_ is released: a stop or finish decided after this start then has to wait
  // here, and its write can't overtake this one.
  std::unique_lock status(status_mu_);
  jobs.unlock();
  if (auto w = write(**admitted); !w) {
    // status_mu_ goes first because the order is jobs_mu_, then status_mu_. Taking them the other
    // way round could deadlock with a thread in finish_job.
    status.unlock();
    if (token) {
      std::lock_guard again(jobs_mu_);
      auto it = jobs_.find(id);
      // The token comparison makes sure that only the entry of this very start is removed.
      if (it != jobs_.end() && it->second == token) jobs_.erase(it);
    }
    return fail(w.error());
  }
  // The row took the start's status: whatever an earlier job couldn't store is past.
  {
    std::lock_guard lock(unstored_mu_);
    unstored_.erase(id);
  }
  // Null here is a success as well: the write ran for Queued or StillQueued, and there is no job
  // to run.
  return token;
}

Status Engine::stop_job_or(const std::string& id, const std::function<Status()>& write) {
  std::unique_lock jobs(jobs_mu_);
  if (auto it = jobs_.find(id); it != jobs_.end()) {
    // Success means that the stop was requested, not that the job has ended. `write` is skipped,
    // which leaves the row to the job's own end.
    it->second->request_stop();
    return {};
  }
  std::lock_guard status(status_mu_);
  jobs.unlock();
  return write();
}

void Engine::finish_job(const std::string& id, const std::shared_ptr<std::stop_source>& token,
                        const std::function<void()>& write) {
  std::unique_lock jobs(jobs_mu_);
  // Frees the slot before the write. A start that sees it free still waits for status_mu_, so its
  // status lands after this one. `write` runs even when the entry is gone or belongs to a newer
  // token.
  if (auto it = jobs_.find(id); it != jobs_.end() && it->second == token) jobs_.erase(it);
  std::lock_guard status(status_mu_);
  jobs.unlock();
  write();
}

Status Engine::write_without_jobs(
    const std::vector<std::string>& ids,
    const std::function<Status(const std::set<std::string>& running)>& write) {
  std::unique_lock jobs(jobs_mu_);
  std::set<std::string> running;
  // Repeats the loop of running_among, which would lock jobs_mu_ a second time.
  for (const auto& id : ids)
    if (jobs_.contains(id)) running.insert(id);
  std::lock_guard status(status_mu_);
  jobs.unlock();
  return write(running);
}

void to_json(nlohmann::json& j, const StateEvent& s) {
  j = nlohmann::json::object();
  j["id"] = s.id;
  j["status"] = std::string(download_status_text(s.status));
  // A missing error is written as null, so both keys are present in every event.
  j["errorCode"] = s.error_code ? nlohmann::json(*s.error_code) : nlohmann::json(nullptr);
  j["errorMessage"] = s.error_message ? nlohmann::json(*s.error_message) : nlohmann::json(nullptr);
}

void to_json(nlohmann::json& j, const StatesEvent& s) {
  j = nlohmann::json::object();
  j["states"] = s.states;
}

void Engine::emit_state(StateEvent state) {
  std::lock_guard lock(states_mu_);
  if (batching_.contains(std::this_thread::get_id())) {
    gathered_.push_back(std::move(state));
    // A batch of 2500 events, undisturbed by other threads, goes out as 1000 and 1000 while it
    // fills and 500 when it ends.
    if (gathered_.size() >= kStatesPerEvent) send_gathered();
    return;
  }
  send_gathered();
  events_->emit("download:state", nlohmann::json(state));
}

void Engine::send_gathered() {
  if (gathered_.empty()) return;
  if (gathered_.size() == 1) {
    events_->emit("download:state", nlohmann::json(gathered_.front()));
  } else {
    events_->emit("download:states", nlohmann::json(StatesEvent{std::move(gathered_)}));
  }
  // A moved-from vector has no guaranteed content, so it is emptied explicitly before it is used
  // again.
  gathered_.clear();
}

Engine::StateBatch::StateBatch(Engine& engine) : engine_(engine) {
  std::lock_guard lock(engine_.states_mu_);
  // A depth rather than a flag: with nested batches on one thread, only the end of the outermost
  // one sends.
  ++engine_.batching_[std::this_thread::get_id()];
}

Engine::StateBatch::~StateBatch() {
  std::lock_guard lock(engine_.states_mu_);
  // Looked up by thread and used unchecked, so a batch must end on the thread that began it.
  auto it = engine_.batching_.find(std::this_thread::get_id());
  if (--it->second > 0) return;
  engine_.batching_.erase(it);
  engine_.send_gathered();
}

bool Engine::status_busy() const {
  std::unique_lock lock(status_mu_, std::try_to_lock);
  return !lock.owns_lock();
}

bool Engine::catch_expired(const PendingCatch& c, Clock::time_point now) {
  if (now <= c.caught_at) return false;
  // The cast drops fractions: at 3599.9 seconds the count is 3599 and the catch stays, at 3600 it
  // goes.
  return std::chrono::duration_cast<std::chrono::seconds>(now - c.caught_at).count() > 3599;
}

void drop_expired_catches(std::map<std::string, PendingCatch>& catches, Clock::time_point now) {
  // Visits every entry, because a map keyed by id has no order of age to stop at.
  std::erase_if(catches, [&](const auto& kv) { return Engine::catch_expired(kv.second, now); });
}

void Engine::forget_catch(std::unordered_map<std::string, HeldCatch>::iterator it) {
  // The age entry goes first, while the iterator to it can still be read from the catch. That
  // iterator finds the right one even when several catches share a time.
  catch_ages_.erase(it->second.by_age);
  catches_.erase(it);
}

Result<std::string> Engine::register_catch(PendingCatch c) {
  std::vector<PendingCatch> one;
  one.push_back(std::move(c));
  auto ids = register_catches(std::move(one));
  // One catch was given, so an empty answer can only mean that the cap was reached.
  if (ids.empty()) return fail(AppError::other(std::string(kTooManyCatches)));
  return std::move(ids.front());
}

std::vector<std::string> Engine::register_catches(std::vector<PendingCatch> catches) {
  std::vector<std::string> ids;
  ids.reserve(catches.size());
  for (size_t i = 0; i < catches.size(); ++i) ids.push_back(new_id());
  const auto now = clock_->now();
  std::lock_guard lock(catches_mu_);
  // Kept by age, the expired ones are the oldest: the sweep stops at the first that stays.
  while (!catch_ages_.empty()) {
    // Used unchecked: catches_ and catch_ages_ are changed together under catches_mu_, so each age
    // entry has its catch.
    auto oldest = catches_.find(catch_ages_.begin()->second);
    if (!catch_expired(oldest->second.c, now)) break;
    forget_catch(oldest);
  }
  // Cuts off the ids there is no room for. With 9998 catches waiting and 5 given, 2 ids remain and
  // the first two catches are stored. The subtraction can't wrap, as this function alone inserts
  // and keeps to the cap.
  ids.resize(std::min(ids.size(), kMaxPendingCatches - catches_.size()));
  for (size_t i = 0; i < ids.size(); ++i) {
    auto age = catch_ages_.emplace(catches[i].caught_at, ids[i]);
    catches_.emplace(ids[i], HeldCatch{std::move(catches[i]), age});
  }
  return ids;
}

std::optional<PendingCatch> Engine::take_catch(const std::string& catch_id) {
  std::lock_guard lock(catches_mu_);
  auto it = catches_.find(catch_id);
  if (it == catches_.end()) return std::nullopt;
  // Moved out before forget_catch destroys the entry. Age isn't checked here: an expired catch can
  // be taken until a registration sweeps it.
  PendingCatch c = std::move(it->second.c);
  forget_catch(it);
  return c;
}

size_t Engine::drop_catches(const std::vector<std::string>& catch_ids) {
  std::lock_guard lock(catches_mu_);
  size_t dropped = 0;
  for (const auto& id : catch_ids) {
    auto it = catches_.find(id);
    // Also skips an id listed twice, which therefore counts once.
    if (it == catches_.end()) continue;
    forget_catch(it);
    ++dropped;
  }
  return dropped;
}

size_t Engine::pending_catches() const {
  std::lock_guard lock(catches_mu_);
  return catches_.size();
}

void Engine::set_download_cookies(const std::string& download_id,
                                  std::optional<std::string> cookie) {
  std::lock_guard lock(cookies_mu_);
  if (cookie && !cookie->empty()) {
    cookies_[download_id] = std::move(*cookie);
  } else {
    cookies_.erase(download_id);
  }
}

std::optional<std::string> Engine::download_cookies(const std::string& download_id) const {
  std::lock_guard lock(cookies_mu_);
  auto it = cookies_.find(download_id);
  if (it == cookies_.end()) return std::nullopt;
  return it->second;
}

void Engine::set_hooks(EngineHooks hooks) {
  std::lock_guard lock(hook_mu_);
  hooks_ = std::move(hooks);
}

void Engine::after_download_complete(const std::string& download_id) const {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(hook_mu_);
    // Copied so that the call happens outside the lock: the hook may call back into the engine,
    // and stays alive even if set_hooks replaces it meanwhile.
    hook = hooks_.after_download_complete;
  }
  if (hook) hook(download_id);
}

void Engine::login_refused(const std::string& account_id) const {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(hook_mu_);
    hook = hooks_.login_refused;
  }
  if (hook) hook(account_id);
}

Result<std::jthread> Engine::start_thread(std::function<void()> fn) const {
  return start_thread_with(start_thread_, std::move(fn));
}

Status Engine::spawn(std::function<void()> fn) {
  // Declared before the lock and so destroyed after it. The jthread destructors join there,
  // without holding up tasks that need tasks_mu_ to end.
  std::list<Task> finished;  // joined outside the lock
  std::lock_guard lock(tasks_mu_);
  // Checked under the lock that shutdown takes after raising the flag: a task is either recorded
  // in time for shutdown to join it, or refused here.
  if (stopping_.stop_requested()) return fail(AppError::other("The application is closing."));
  for (auto it = task_threads_.begin(); it != task_threads_.end();) {
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), task_threads_, it);
    it = next;
  }
  // The record comes before the thread because the lambda keeps its iterator; a failed start
  // erases it again.
  auto task = task_threads_.emplace(task_threads_.end());
  // The thread cannot finish before it is recorded: its last step waits for this lock.
  auto started = start_thread([self = shared_from_this(), task, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // release what the task captured before the count drops
    std::lock_guard lock(self->tasks_mu_);
    task->done = true;
    if (--self->tasks_ == 0) {
      for (auto& w : self->drain_waiters_) w.request_stop();
      self->drain_waiters_.clear();
    }
  });
  if (!started) {
    task_threads_.erase(task);
    return fail(started.error());
  }
  task->thread = std::move(*started);
  ++tasks_;
  return {};
}

void Engine::shutdown() {
  // Raised before the jobs are cancelled. A start that admit let through earlier already has an
  // entry for stop_all_jobs to cancel, and a later one gets no job.
  stopping_.request_stop();
  stop_all_jobs();
  {
    std::lock_guard lock(scheduler_->pending_mu);
    if (scheduler_->pending) scheduler_->pending->token->request_stop();
  }
  std::list<Task> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    // Swapping lists keeps the iterators held by running tasks valid, so they can still set
    // `done`. A second call finds the list empty.
    tasks.swap(task_threads_);
  }
  // Joined without tasks_mu_, which each task needs for its last step. A task must not call
  // shutdown itself, since a thread can't join itself.
  for (auto& t : tasks) t.thread.join();
}

bool Engine::wait_for_tasks(std::chrono::milliseconds timeout) {
  std::stop_source drained;
  {
    std::lock_guard lock(tasks_mu_);
    if (tasks_ == 0) return true;
    // Registered under the same lock as the count check, so the last task can't end unnoticed in
    // between.
    drain_waiters_.push_back(drained);
  }
  // Sleeps on the real steady clock, even when the engine was given another one. The last task's
  // stop request ends the sleep early.
  steady_clock()->sleep_for(timeout, drained.get_token());
  std::lock_guard lock(tasks_mu_);
  std::erase(drain_waiters_, drained);
  // Counted afresh: a task spawned after the wake-up makes this false although the earlier ones
  // have ended.
  return tasks_ == 0;
}

}  // namespace ovik
