// When-done actions: after a queue run has finished by itself, the schedule's action (sleep,
// hibernate, shut down, quit) is announced, waits out a countdown that the person can cancel,
// and is then handed to the power-action runner that the application installed. The engine
// itself never powers anything off: without a runner the countdown ends and nothing happens.
//
//   armed (pending, counting down) --cancel_when_done--> gone, token cancelled, state emitted
//                                  --countdown ran out--> gone, state emitted, runner called
//
// The slot is emptied before the runner is called, so one arming runs at most one action.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/engine.hpp"
#include "engine/scheduler.hpp"

namespace ovik {

// The countdown length: DOWNLOADER_WHEN_DONE_S as a decimal unsigned 64-bit number with an
// optional leading "+"; 60 when it is missing, has no digit, any other character or overflows.
uint64_t parse_when_done_delay(const std::optional<std::string>& text);
uint64_t when_done_delay(const Engine& engine);
// now + delay seconds in epoch milliseconds, saturating at the largest time instead of wrapping.
int64_t when_done_at(int64_t now_ms, uint64_t delay_s);

// Stores the action as pending (due after when_done_delay) and spawns its countdown. The caller
// emits the state that shows it.
void arm_when_done(const EnginePtr& engine, WhenDoneAction action);
// Takes a pending action away, cancels its countdown and emits "schedule:state"; with nothing
// pending it does nothing at all.
void cancel_when_done(const EnginePtr& engine);
// At quit: cancels a pending countdown without a word, so no action follows the application.
void drop_when_done(Engine& engine);

// The pending action and its time, copied under its lock.
struct PendingView {
  WhenDoneAction action = WhenDoneAction::None;
  int64_t at = 0;
};
std::optional<PendingView> pending_when_done(Engine& engine);

// Replaces the installed runner (the old one is released).
void set_power_action_runner(Engine& engine, PowerActionRunner runner);

}  // namespace ovik
