// The time schedule and queue runs: when the download queue starts and stops by itself, on which
// days, which failed downloads are tried again, and the one queue run ("download everything that
// is not finished, then do the when-done action"). The schedule lives only as the JSON text of
// the setting "schedule"; every reader decodes it again. The queue run lives in memory only.
//
//   queue run:  none --start_queue_run--> active(ids) --stop_queue_run / end seen by a step--> none
//               a start while active replaces the run (the old one is forgotten, not stopped)
//
// Local times (the daily window, nextStart) follow the process time zone (TZ). Never touches
// the network. The run lock is never held while the store is read or a download is started,
// nor together with the when-done locks (when_done.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "engine/engine.hpp"
#include "engine/when_done.hpp"
#include "store/download.hpp"

namespace ovik {

struct Schedule {
  bool enabled = false;
  int64_t start_minute = 120;          // local minutes after midnight
  std::optional<int64_t> stop_minute;  // none: no scheduled stop
  int64_t weekdays = 127;              // Monday 1, Tuesday 2 ... Sunday 64
  // The when-done action's word, as the page and the stored text have it: the save refuses a
  // word that is not exactly one of kWhenDoneActions (scheduler.hpp), the end of a run reads it
  // with them.
  std::string when_done = "none";
  bool retry_failed = true;
  int64_t retry_delay_min = 2;
  int64_t retry_limit = 5;
  bool operator==(const Schedule&) const = default;
};

// The schedule with its keys in record order (the stored text and command replies).
nlohmann::ordered_json schedule_to_json(const Schedule& s);
// A JSON object with every key but stopMinute present (stopMinute may be missing or null),
// whole 64-bit integers, JSON booleans and a string whenDone; other keys are ignored.
std::optional<Schedule> schedule_from_json(const nlohmann::json& j);
// The stored text decoded; nothing for text that holds more than one JSON object.
std::optional<Schedule> parse_schedule_text(std::string_view text);

// The setting "schedule", or the default record when missing, unreadable or undecodable.
// Never fails and never writes.
Schedule load_schedule(Db& db);

// The first of today and the next seven local days whose weekday bit is set and whose start time
// lies strictly after `now_ms`: that instant in epoch milliseconds. Nothing when the schedule is
// off or its start is no time of day, and nothing as soon as a qualifying day's start time falls
// into a clock-change gap. A time that occurs twice counts at its earlier occurrence.
std::optional<int64_t> next_start_ms(const Schedule& s, int64_t now_ms);

struct ScheduleState {
  Schedule schedule;
  bool running = false;
  uint64_t remaining = 0;
  std::optional<WhenDoneAction> pending_action;
  std::optional<int64_t> pending_at;
  std::optional<int64_t> next_start;
};

// Keys in record order (command replies).
nlohmann::ordered_json schedule_state_to_json(const ScheduleState& s);
// The "schedule:state" payload: the same with sorted keys.
nlohmann::json schedule_state_event(const ScheduleState& s);

// The saved schedule, the queue run and its remaining count, the pending when-done action and
// the next start. Never fails.
ScheduleState schedule_state(const EnginePtr& engine);
// schedule_state, then "schedule:state" with it; returns it.
ScheduleState emit_schedule_state(const EnginePtr& engine);

// Checks the record (the first failed check is an "other" error with its sentence), stores it
// whole, emits "schedule:state" and returns the new state. Touches nothing else: a running queue
// run, a pending action and the tick's last start and stop dates stay.
Result<ScheduleState> save_schedule(const EnginePtr& engine, const Schedule& s);

// Cancels a pending when-done action, resets the retry count of every startable download and
// starts it (within the parallel limit, the rest queue), and makes them the queue run. Fails
// with the store's error, or "Nothing to download: ..." when nothing is startable.
Result<ScheduleState> start_queue_run(const EnginePtr& engine);
// Takes the run away and pauses its downloads, cancels a pending action. Never fails.
ScheduleState stop_queue_run(const EnginePtr& engine);

// How much of the active run is left. `remaining` is nothing when the statuses could not be
// read: such a count proves nothing, so the run goes on.
struct RunLeft {
  uint64_t run = 0;  // which run was counted
  std::optional<uint64_t> remaining;
};
// Nothing when no run is active.
std::optional<RunLeft> queue_run_remaining(const EnginePtr& engine);

// The step's rule for retrying failed downloads, from the saved schedule: a download that the
// store marks as one the step may retry (OVIK_RETRY_FROM_SQL, store/download.hpp) with fewer
// than `limit` retries used is due once more than `delay_ms` has passed since its last try, and
// at once when that try lies ahead of the clock (it was set back since). The step and the
// records the page reads both go by it.
struct RetryRule {
  bool on = false;
  int64_t limit = 0;
  int64_t delay_ms = 0;
};
RetryRule retry_rule(const Schedule& s);
// A download whose retry counts from before this time is due at `now_ms`.
int64_t retry_cut_off(const RetryRule& r, int64_t now_ms);
// When the step will start `d` again (epoch ms; the step runs every 15 s, so it starts it within
// 15 s after): `now_ms` when it is due already, none when it never will (no failure that may
// pass, retries off, or the limit reached).
std::optional<int64_t> next_retry_at(const RetryRule& r, const Download& d, int64_t now_ms);
// next_retry_at_ms of each row, by the saved schedule and the engine's calendar clock: for every
// record that leaves for the page.
void set_next_retries(const Engine& engine, std::span<Download> rows);

// One round of the tick: the daily stop or start (each once per local date, within ten minutes
// of its time, on enabled days), the end of a finished run (arming the when-done action), and
// the retry of failed downloads whose failure was transient, then a refill of any free slots
// beside queued downloads. Every failure inside is dropped.
void schedule_step(const EnginePtr& engine);

// Every 15 s (on the engine's clock) a schedule_step, the first 15 s after the start, until
// `stop`; then drops a pending countdown so nothing acts after the application has gone.
void schedule_tick_task(const EnginePtr& engine, std::stop_token stop);

}  // namespace ovik
