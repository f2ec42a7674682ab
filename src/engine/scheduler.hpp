// The scheduler's slots, one set per Engine: the queue run, the pending when-done action and the
// power-action runner, each behind a mutex of its own: leaves of the lock map
// (core/lock_rank.hpp). Starts and stops of a run take turns besides (change_mu). Every holder
// copies or swaps what it needs and lets go; the store is read, a download started, an event
// emitted and the runner called with none of them held. Only schedule.cpp and when_done.cpp touch
// those slots; the count of slot refills asked for and the retry of a refused refill are
// queue.cpp's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/lock_rank.hpp"
#include "platform/desktop.hpp"
#include "store/vocabulary.hpp"

namespace ovik {

// What happens after a queue run has finished by itself (when_done.hpp).
enum class WhenDoneAction { None, Sleep, Hibernate, Shutdown, ExitApp };

inline constexpr Vocabulary<WhenDoneAction, 5> kWhenDoneActions{{{
    {WhenDoneAction::None, "none"},
    {WhenDoneAction::Sleep, "sleep"},
    {WhenDoneAction::Hibernate, "hibernate"},
    {WhenDoneAction::Shutdown, "shutdown"},
    {WhenDoneAction::ExitApp, "exit_app"},
}}};

// Carries out a when-done action; installed by the application at start-up.
using PowerActionRunner = std::function<void(WhenDoneAction action)>;

class Scheduler {
 public:
  Scheduler(std::shared_ptr<WallClock> wall_clock, platform::EnvLookup env)
      : wall_clock(std::move(wall_clock)), env(std::move(env)) {}

  const std::shared_ptr<WallClock> wall_clock;
  const platform::EnvLookup env;  // DOWNLOADER_WHEN_DONE_S, DOWNLOADER_POWER_DRYRUN

  struct QueueRun {
    uint64_t id = 0;  // tells a replaced run from the one a step counted
    std::vector<std::string> ids;
    uint64_t last_remaining = 0;  // the last count that could be read
  };
  // Held for a whole start or stop of a run: they come from window commands on worker
  // threads, the tray and the schedule step, and one must not begin halfway through another
  // (a stop that found no run yet, then the start's run set after it).
  RankedMutex<LockRank::QueueRuns> change_mu;
  LeafMutex run_mu;
  std::optional<QueueRun> run;
  uint64_t runs_started = 0;

  struct PendingAction {
    WhenDoneAction action = WhenDoneAction::None;
    int64_t at = 0;  // epoch milliseconds
    std::shared_ptr<std::stop_source> token;
  };
  LeafMutex pending_mu;
  std::optional<PendingAction> pending;

  LeafMutex runner_mu;
  std::shared_ptr<const PowerActionRunner> runner;

  // The refills of free download slots asked for and not yet looked at (refill_slots).
  std::atomic<uint64_t> refills_asked{0};
  // A refill the store refused is made again after a pause (refill_later): whether that pause
  // is under way, and how many refills in a row have failed.
  std::atomic<bool> refill_waiting{false};
  std::atomic<int> refill_failures{0};
};

}  // namespace ovik
