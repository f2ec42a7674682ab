// The schedule commands: read and save the time schedule, start and stop a queue run by hand,
// and cancel a pending when-done action. Each answers with the schedule state in record order.
// All run on the main thread; none waits on the network.
#pragma once

#include "app/args.hpp"
#include "app/dispatcher.hpp"
#include "engine/schedule.hpp"

namespace ovik::app {

void register_schedule_commands(CommandTable& table);

template <>
struct Record<Schedule> {
  static constexpr std::string_view name = "Schedule";
  static constexpr auto fields = std::make_tuple(
      field("enabled", &Schedule::enabled), field("startMinute", &Schedule::start_minute),
      field("stopMinute", &Schedule::stop_minute), field("weekdays", &Schedule::weekdays),
      field("whenDone", &Schedule::when_done), field("retryFailed", &Schedule::retry_failed),
      field("retryDelayMin", &Schedule::retry_delay_min),
      field("retryLimit", &Schedule::retry_limit));
};

}  // namespace ovik::app
