#include "app/commands/schedule.hpp"

#include "engine/when_done.hpp"

namespace ovik::app {

namespace {

Result<nlohmann::ordered_json> reply(const Result<ScheduleState>& r) {
  if (!r) return fail(r.error());
  return schedule_state_to_json(*r);
}

}  // namespace

void register_schedule_commands(CommandTable& t) {
  using E = Managed<Engine>;
  t.add("schedule_get", Runs::Main, {},
        [](E e) { return schedule_state_to_json(schedule_state(e.ptr)); });
  t.add("schedule_save", Runs::Main, {"schedule"},
        [](Schedule s, E e) { return reply(save_schedule(e.ptr, s)); });
  // A start or stop writes every download of the run: thousands of rows, too long for the
  // window's thread (a start of 2,000 held it 150-350 ms).
  t.add("schedule_start", Runs::Task, {}, [](E e) { return reply(start_queue_run(e.ptr)); });
  t.add("schedule_stop", Runs::Task, {},
        [](E e) { return schedule_state_to_json(stop_queue_run(e.ptr)); });
  t.add("schedule_cancel_action", Runs::Main, {}, [](E e) {
    cancel_when_done(e.ptr);
    return schedule_state_to_json(schedule_state(e.ptr));
  });
}

}  // namespace ovik::app
