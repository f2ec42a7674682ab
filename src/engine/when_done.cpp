/*
 * Keeps at most one action pending per scheduler: arming fills the slot and spawns a countdown,
 * and whoever empties the slot under `pending_mu` decides what follows. A cancel takes the entry
 * and stops its token; a countdown that ends takes it and goes on to the runner. The shared token
 * pointer identifies an arming, so a late countdown can't act on a newer entry.
 */
#include "engine/when_done.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "engine/schedule.hpp"

namespace ovik {

namespace {

// A wait this long never ends in practice, and the steady clock's arithmetic stays in range.
constexpr uint64_t kLongestWaitS = uint64_t{50} * 365 * 24 * 3600;

}  // namespace

uint64_t parse_when_done_delay(const std::optional<std::string>& text) {
  constexpr uint64_t fallback = 60;
  if (!text) return fallback;
  std::string_view t = *text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return fallback;
  uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return fallback;
    // Both steps are checked, so a number past the 64-bit range gives the fallback instead of a
    // wrapped value.
    if (__builtin_mul_overflow(n, uint64_t{10}, &n) ||
        __builtin_add_overflow(n, uint64_t(c - '0'), &n))
      return fallback;
  }
  return n;
}

uint64_t when_done_delay(const Engine& engine) {
  const auto& env = engine.scheduler().env;
  return parse_when_done_delay(env ? env("DOWNLOADER_WHEN_DONE_S") : std::nullopt);
}

int64_t when_done_at(int64_t now_ms, uint64_t delay_s) {
  constexpr int64_t most = std::numeric_limits<int64_t>::max();
  // With the time at least 0, `most - now` below can't overflow; a time of 1000 and a delay of 60
  // give 61000.
  const int64_t now = std::max<int64_t>(now_ms, 0);
  uint64_t delay_ms = 0;
  if (__builtin_mul_overflow(delay_s, uint64_t{1000}, &delay_ms)) return most;
  if (delay_ms > static_cast<uint64_t>(most - now)) return most;
  return now + static_cast<int64_t>(delay_ms);
}

std::optional<PendingView> pending_when_done(Engine& engine) {
  Scheduler& sched = engine.scheduler();
  std::lock_guard lock(sched.pending_mu);
  if (!sched.pending) return std::nullopt;
  return PendingView{sched.pending->action, sched.pending->at};
}

void arm_when_done(const EnginePtr& engine, WhenDoneAction action) {
  Scheduler& sched = engine->scheduler();
  auto token = std::make_shared<std::stop_source>();
  const uint64_t delay = when_done_delay(*engine);
  // The due time is wall-clock time for the pending view; the countdown waits `delay` seconds on
  // the engine's clock and doesn't read it.
  const int64_t at = when_done_at(sched.wall_clock->now_ms(), delay);
  std::optional<Scheduler::PendingAction> replaced;
  {
    std::lock_guard lock(sched.pending_mu);
    // Every queue start cancels a pending action first, so the slot is empty here; should one
    // still be there, its countdown must not outlive it.
    replaced.swap(sched.pending);
    sched.pending = Scheduler::PendingAction{action, at, token};
  }
  // request_stop runs the token's callbacks on this thread, so it is called with the lock
  // released.
  if (replaced) replaced->token->request_stop();

  auto spawned = engine->spawn([engine, action, token, delay] {
    const auto wait = std::chrono::seconds(std::min(delay, kLongestWaitS));
    if (!engine->clock()->sleep_for(wait, token->get_token())) return;
    Scheduler& s = engine->scheduler();
    {
      std::lock_guard lock(s.pending_mu);
      // Cancelled between the end of the wait and here: that cancel has spoken.
      if (!s.pending || s.pending->token != token) return;
      s.pending.reset();
    }
    emit_schedule_state(engine);
    // The runner is held through a shared pointer and called without the lock: replacing it
    // meanwhile neither waits for the call nor destroys the function being run.
    std::shared_ptr<const PowerActionRunner> runner;
    {
      std::lock_guard lock(s.runner_mu);
      runner = s.runner;
    }
    if (runner && *runner) (*runner)(action);
  });
  if (!spawned) {
    // No countdown runs: the action must not stay announced as pending.
    {
      std::lock_guard lock(sched.pending_mu);
      // Only this arming's entry is removed, as a cancel and a new arming may have come since the
      // slot was filled.
      if (sched.pending && sched.pending->token == token) sched.pending.reset();
    }
    emit_schedule_state(engine);
  }
}

void cancel_when_done(const EnginePtr& engine) {
  std::optional<Scheduler::PendingAction> taken;
  {
    Scheduler& sched = engine->scheduler();
    std::lock_guard lock(sched.pending_mu);
    taken.swap(sched.pending);
  }
  if (!taken) return;
  taken->token->request_stop();
  emit_schedule_state(engine);
}

void drop_when_done(Engine& engine) {
  std::optional<Scheduler::PendingAction> taken;
  {
    Scheduler& sched = engine.scheduler();
    std::lock_guard lock(sched.pending_mu);
    taken.swap(sched.pending);
  }
  if (taken) taken->token->request_stop();
}

void set_power_action_runner(Engine& engine, PowerActionRunner runner) {
  auto next = std::make_shared<const PowerActionRunner>(std::move(runner));
  // Declared outside the locked block, so if this is the last reference the old runner is
  // destroyed after `runner_mu` is released.
  std::shared_ptr<const PowerActionRunner> old;
  {
    Scheduler& sched = engine.scheduler();
    std::lock_guard lock(sched.runner_mu);
    old = std::exchange(sched.runner, std::move(next));
  }
}

}  // namespace ovik
