#include "engine/schedule.hpp"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "engine/queue.hpp"
#include "engine/scheduler.hpp"
#include "store/queues.hpp"
#include "store/settings.hpp"

namespace ovik {

namespace {

using namespace std::chrono_literals;
namespace chr = std::chrono;

// The one writer of each record, for both JSON forms (record order, sorted keys).
template <typename J>
void write_schedule(J& j, const Schedule& s) {
  j = J::object();
  j["enabled"] = s.enabled;
  j["startMinute"] = s.start_minute;
  j["stopMinute"] = s.stop_minute ? J(*s.stop_minute) : J(nullptr);
  j["weekdays"] = s.weekdays;
  j["whenDone"] = s.when_done;
  j["retryFailed"] = s.retry_failed;
  j["retryDelayMin"] = s.retry_delay_min;
  j["retryLimit"] = s.retry_limit;
}

template <typename J>
void write_schedule_state(J& j, const ScheduleState& s) {
  j = J::object();
  write_schedule(j["schedule"], s.schedule);
  j["running"] = s.running;
  j["remaining"] = s.remaining;
  j["pendingAction"] =
      s.pending_action ? J(std::string(kWhenDoneActions.text(*s.pending_action))) : J(nullptr);
  j["pendingAt"] = s.pending_at ? J(*s.pending_at) : J(nullptr);
  j["nextStart"] = s.next_start ? J(*s.next_start) : J(nullptr);
}

std::optional<int64_t> whole_i64(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

// A local calendar date and time of day, from the process time zone.
struct LocalNow {
  chr::year_month_day date;
  int64_t minute_of_day = 0;
};

LocalNow local_now(int64_t now_ms) {
  const time_t t = static_cast<time_t>(now_ms / 1000);
  struct tm tm {};
  localtime_r(&t, &tm);
  return {chr::year_month_day{chr::year{tm.tm_year + 1900}, chr::month{unsigned(tm.tm_mon + 1)},
                              chr::day{unsigned(tm.tm_mday)}},
          int64_t{tm.tm_hour} * 60 + tm.tm_min};
}

// Monday 1, Tuesday 2 ... Sunday 64.
int64_t weekday_bit(const chr::year_month_day& date) {
  return int64_t{1} << (chr::weekday{chr::sys_days{date}}.iso_encoding() - 1);
}

std::string date_text(const chr::year_month_day& d) {
  return fmt::format("{:04}-{:02}-{:02}", int(d.year()), unsigned(d.month()), unsigned(d.day()));
}

// The instants (epoch seconds) at which the local clock shows `date` at hour:minute: none in a
// clock-change gap, two in a repeated hour. mktime is asked with and without daylight saving
// and only answers that read back as the asked time count.
std::vector<time_t> local_instants(const chr::year_month_day& date, int hour, int minute) {
  std::vector<time_t> out;
  for (int dst : {1, 0}) {
    struct tm tm {};
    tm.tm_year = int(date.year()) - 1900;
    tm.tm_mon = int(unsigned(date.month())) - 1;
    tm.tm_mday = int(unsigned(date.day()));
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_isdst = dst;
    const time_t t = mktime(&tm);
    if (t == time_t(-1)) continue;
    struct tm back {};
    localtime_r(&t, &back);
    if (back.tm_year != int(date.year()) - 1900 || back.tm_mon != int(unsigned(date.month())) - 1 ||
        back.tm_mday != int(unsigned(date.day())) || back.tm_hour != hour || back.tm_min != minute)
      continue;
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool counts_as_to_do(DownloadStatus status) {
  return status == DownloadStatus::Downloading || status == DownloadStatus::Probing ||
         status == DownloadStatus::Merging || status == DownloadStatus::Queued;
}

AppError refusal(std::string sentence) {
  return AppError::other(std::move(sentence));
}

std::optional<AppError> check_schedule(const Schedule& s) {
  if (static_cast<uint64_t>(s.start_minute) > 1439) return refusal("Pick a start time.");
  if (s.stop_minute && static_cast<uint64_t>(*s.stop_minute) > 1439)
    return refusal("Pick a stop time, or none.");
  if (s.stop_minute && *s.stop_minute == s.start_minute)
    return refusal("The stop time can't be the same as the start time.");
  if (s.enabled && (s.weekdays & 127) == 0) return refusal("Pick at least one day.");
  if (!kWhenDoneActions.parse(s.when_done))
    return refusal("Unknown action for when downloads finish.");
  if (s.retry_delay_min < 1 || s.retry_delay_min > 1440)
    return refusal("Wait between 1 and 1440 minutes before retrying.");
  if (s.retry_limit < 1 || s.retry_limit > 100) return refusal("Retry between 1 and 100 times.");
  return std::nullopt;
}

// Takes the run away when it is still the one with this id (a start in between replaced it).
bool take_run(Scheduler& sched, std::optional<uint64_t> only_id) {
  std::lock_guard lock(sched.run_mu);
  if (!sched.run || (only_id && sched.run->id != *only_id)) return false;
  sched.run.reset();
  return true;
}

int64_t wall_now(const Engine& engine) {
  return std::max<int64_t>(0, engine.scheduler().wall_clock->now_ms());
}

}  // namespace

nlohmann::ordered_json schedule_to_json(const Schedule& s) {
  nlohmann::ordered_json j;
  write_schedule(j, s);
  return j;
}

std::optional<Schedule> schedule_from_json(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  Schedule s;
  auto flag = [&](const char* key, bool& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };
  auto number = [&](const char* key, int64_t& out) {
    auto it = j.find(key);
    if (it == j.end()) return false;
    auto n = whole_i64(*it);
    if (!n) return false;
    out = *n;
    return true;
  };
  if (!flag("enabled", s.enabled) || !number("startMinute", s.start_minute) ||
      !number("weekdays", s.weekdays) || !flag("retryFailed", s.retry_failed) ||
      !number("retryDelayMin", s.retry_delay_min) || !number("retryLimit", s.retry_limit))
    return std::nullopt;
  if (auto it = j.find("stopMinute"); it != j.end() && !it->is_null()) {
    auto n = whole_i64(*it);
    if (!n) return std::nullopt;
    s.stop_minute = *n;
  }
  auto when = j.find("whenDone");
  if (when == j.end() || !when->is_string()) return std::nullopt;
  s.when_done = when->get<std::string>();
  return s;
}

std::optional<Schedule> parse_schedule_text(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return schedule_from_json(j);
}

Schedule load_schedule(Db& db) {
  auto text = setting_json(db, "schedule");
  if (!text) return {};
  return parse_schedule_text(*text).value_or(Schedule{});
}

std::optional<int64_t> next_start_ms(const Schedule& s, int64_t now_ms) {
  if (!s.enabled) return std::nullopt;
  const int64_t hour = s.start_minute / 60;
  const int64_t minute = s.start_minute % 60;
  if (hour < 0 || hour > 23 || minute < 0) return std::nullopt;
  const chr::sys_days today{local_now(now_ms).date};
  for (int i = 0; i <= 7; ++i) {
    const chr::year_month_day day{today + chr::days{i}};
    if ((s.weekdays & weekday_bit(day)) == 0) continue;
    auto at = local_instants(day, int(hour), int(minute));
    if (at.empty()) return std::nullopt;
    const int64_t ms = int64_t(at.front()) * 1000;
    if (ms > now_ms) return ms;
  }
  return std::nullopt;
}

nlohmann::ordered_json schedule_state_to_json(const ScheduleState& s) {
  nlohmann::ordered_json j;
  write_schedule_state(j, s);
  return j;
}

nlohmann::json schedule_state_event(const ScheduleState& s) {
  nlohmann::json j;
  write_schedule_state(j, s);
  return j;
}

ScheduleState schedule_state(const EnginePtr& engine) {
  ScheduleState st;
  st.schedule = load_schedule(*engine->db());
  if (auto left = queue_run_remaining(engine)) {
    st.running = true;
    if (left->remaining) {
      st.remaining = *left->remaining;
    } else {
      std::lock_guard lock(engine->scheduler().run_mu);
      if (auto& run = engine->scheduler().run; run && run->id == left->run)
        st.remaining = run->last_remaining;
    }
  }
  if (auto p = pending_when_done(*engine)) {
    st.pending_action = p->action;
    st.pending_at = p->at;
  }
  st.next_start = next_start_ms(st.schedule, wall_now(*engine));
  return st;
}

ScheduleState emit_schedule_state(const EnginePtr& engine) {
  ScheduleState st = schedule_state(engine);
  engine->events().emit("schedule:state", schedule_state_event(st));
  return st;
}

Result<ScheduleState> save_schedule(const EnginePtr& engine, const Schedule& s) {
  if (auto refused = check_schedule(s)) return fail(*refused);
  if (auto w = set_setting(*engine->db(), "schedule", schedule_to_json(s).dump()); !w)
    return fail(w.error());
  return emit_schedule_state(engine);
}

Result<ScheduleState> start_queue_run(const EnginePtr& engine) {
  std::lock_guard change(engine->scheduler().change_mu);
  cancel_when_done(engine);
  Db& db = *engine->db();
  auto ids = list_startable_download_ids(db);
  if (!ids) return fail(ids.error());
  if (ids->empty())
    return fail(refusal("Nothing to download: every download in the list is finished."));
  // Thousands are normal here: the counts go in one transaction, the waiting ones in another,
  // and their events out together.
  // Counts left from earlier runs only make the automatic retries give up sooner.
  if (auto reset = reset_retry_counts(db, *ids); !reset)
    fmt::print(stderr, "schedule: couldn't reset the retry counts: {}\n", reset.error().message());
  (void)start_downloads(engine, *ids, OnFailure::Skip);  // with Skip it never fails
  {
    Scheduler& sched = engine->scheduler();
    std::lock_guard lock(sched.run_mu);
    sched.run = Scheduler::QueueRun{++sched.runs_started, *ids, ids->size()};
  }
  return emit_schedule_state(engine);
}

ScheduleState stop_queue_run(const EnginePtr& engine) {
  std::lock_guard change(engine->scheduler().change_mu);
  std::optional<Scheduler::QueueRun> run;
  {
    Scheduler& sched = engine->scheduler();
    std::lock_guard lock(sched.run_mu);
    run.swap(sched.run);
  }
  if (run) (void)pause_downloads(engine, run->ids, OnFailure::Skip);  // with Skip it never fails
  cancel_when_done(engine);
  return emit_schedule_state(engine);
}

std::optional<RunLeft> queue_run_remaining(const EnginePtr& engine) {
  Scheduler& sched = engine->scheduler();
  RunLeft left;
  std::vector<std::string> ids;
  {
    std::lock_guard lock(sched.run_mu);
    if (!sched.run) return std::nullopt;
    left.run = sched.run->id;
    ids = sched.run->ids;
  }
  auto statuses = download_statuses(*engine->db(), ids);
  if (!statuses) return left;  // unknown: proves nothing about the run
  uint64_t n = 0;
  for (const auto& [id, status] : *statuses) {
    if (counts_as_to_do(status) || engine->is_download_running(id)) ++n;
  }
  left.remaining = n;
  std::lock_guard lock(sched.run_mu);
  if (sched.run && sched.run->id == left.run) sched.run->last_remaining = n;
  return left;
}

void schedule_step(const EnginePtr& engine) {
  Db& db = *engine->db();
  const Schedule s = load_schedule(db);
  const int64_t now = wall_now(*engine);
  const LocalNow local = local_now(now);
  const std::string today = date_text(local.date);
  const int64_t m = local.minute_of_day;

  if (s.enabled && (s.weekdays & weekday_bit(local.date)) != 0) {
    auto within = [&](int64_t at) { return at <= m && m < at + 10; };
    const std::string today_json = nlohmann::json(today).dump();
    if (s.stop_minute && within(*s.stop_minute) &&
        setting_string(db, "schedule_last_stop") != today) {
      // Without the date the stop is made again at every step of its ten minutes.
      if (auto w = set_setting(db, "schedule_last_stop", today_json); !w)
        fmt::print(stderr, "schedule: couldn't store today's stop: {}\n", w.error().message());
      stop_queue_run(engine);
    } else if (within(s.start_minute) && setting_string(db, "schedule_last_start") != today) {
      // The date goes first, so a start that fails is not tried again today. Without the date
      // the start is made again at every step of its ten minutes.
      if (auto w = set_setting(db, "schedule_last_start", today_json); !w)
        fmt::print(stderr, "schedule: couldn't store today's start: {}\n", w.error().message());
      if (auto started = start_queue_run(engine); !started)
        fmt::print(stderr, "schedule: the timed start didn't run: {}\n", started.error().message());
    }
  }

  if (auto left = queue_run_remaining(engine); left && left->remaining == 0u) {
    if (take_run(engine->scheduler(), left->run)) {
      const Schedule now_saved = load_schedule(db);
      // A word that is none of them (only a damaged file holds one) arms nothing.
      const auto action = kWhenDoneActions.parse(now_saved.when_done);
      if (action && *action != WhenDoneAction::None) arm_when_done(engine, *action);
      emit_schedule_state(engine);
    }
  }

  if (const RetryRule rule = retry_rule(s); rule.on) {
    // A last try later than now was stamped before the wall clock was set back: it is due,
    // or the retry would wait for as long as the clock went back.
    auto ids = list_retryable_download_ids(db, rule.limit, retry_cut_off(rule, now), now);
    if (ids && !ids->empty() && increment_retry_counts(db, *ids))
      (void)start_downloads(engine, *ids, OnFailure::Skip);  // with Skip it never fails
  }

  // Free slots beside queued downloads (a refill the store refused) are filled here at the
  // latest.
  pump_queue(engine);
}

RetryRule retry_rule(const Schedule& s) {
  RetryRule r{s.retry_failed, s.retry_limit, 0};
  // A stored delay is not checked again: keep absurd values from overflowing.
  if (__builtin_mul_overflow(s.retry_delay_min, int64_t{60'000}, &r.delay_ms))
    r.delay_ms = s.retry_delay_min > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

int64_t retry_cut_off(const RetryRule& r, int64_t now_ms) {
  int64_t cut_off = 0;
  if (__builtin_sub_overflow(now_ms, r.delay_ms, &cut_off))
    cut_off = r.delay_ms > 0 ? INT64_MIN : INT64_MAX;
  return cut_off;
}

std::optional<int64_t> next_retry_at(const RetryRule& r, const Download& d, int64_t now_ms) {
  if (!r.on || !d.retry_from || d.retry_count >= r.limit) return std::nullopt;
  if (*d.retry_from > now_ms) return now_ms;  // the clock was set back: due at once
  // Due once the time is past the try by more than the delay.
  int64_t due = 0;
  if (__builtin_add_overflow(*d.retry_from, r.delay_ms, &due) || due == INT64_MAX)
    return std::nullopt;
  return std::max(due + 1, now_ms);
}

void set_next_retries(const Engine& engine, std::span<Download> rows) {
  if (rows.empty()) return;
  const RetryRule rule = retry_rule(load_schedule(*engine.db()));
  const int64_t now = wall_now(engine);
  for (Download& d : rows) d.next_retry_at_ms = next_retry_at(rule, d, now);
}

void schedule_tick_task(const EnginePtr& engine, std::stop_token stop) {
  while (engine->clock()->sleep_for(15s, stop)) schedule_step(engine);
  drop_when_done(*engine);
}

}  // namespace ovik
