// The store at start-up, as the person meets it: the sentences that say why it did not open and
// where it is, the wait on a store another process holds, and the way out of a damaged one (a new
// store, the damaged file kept beside it under a name that says so). Policy only: the shell shows
// the windows; nothing here draws, and nothing here writes into a store that failed its checks.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "store/open.hpp"

namespace ovik::app {

// What start-up asks of the desktop while it opens the store. Every member runs on the main
// thread and may be empty (tests, a start without windows): then the question is not asked.
struct StoreStartup {
  // The store is held by another process past the ordinary busy time-out: show `sentence` and
  // keep the windows drawn. Called again at every retry while the wait lasts.
  std::function<void(const std::string& sentence)> waiting;
  // The wait is over, whichever way it went.
  std::function<void()> done_waiting;
  // The store is damaged or was found empty: `sentence` says so and where the file is. True
  // starts on a new store with the old file set aside; false stops start-up.
  std::function<bool(const std::string& sentence)> offer_new_store;
  // Another copy of OVIK runs on this data folder: show `sentence`; start-up then stops
  // without opening the store.
  std::function<void(const std::string& sentence)> already_running;
  // How long a store another process holds is waited on at start.
  std::chrono::milliseconds lock_wait{std::chrono::seconds(60)};
  std::shared_ptr<Clock> clock;           // of that wait; the steady clock when null
  std::shared_ptr<WallClock> wall_clock;  // names the damaged file; the system's when null
  // Set once the person has seen the sentence of a failed start in one of the windows above,
  // so that it is not shown a second time.
  bool told = false;
};

// The sentence that says why the store at `path` did not open (also the line on standard
// error).
std::string store_trouble_sentence(const StoreOpenFailure& failure,
                                   const std::filesystem::path& path);
// The sentence for a start on a data folder that another copy of OVIK holds; `path` is its
// store.
std::string already_running_sentence(const std::filesystem::path& path);
// The sentence of the wait on a store another process holds.
std::string store_waiting_sentence(const std::filesystem::path& path);
// The question about a damaged store; `aside` is the name the damaged file will keep.
std::string damaged_store_question(const StoreOpenFailure& failure,
                                   const std::filesystem::path& path,
                                   const std::filesystem::path& aside);

// Where the damaged store is kept: beside it, "downloads.db.damaged-YYYYMMDD-HHMMSS" in local
// time at `epoch_ms` (an emptied one: "downloads.db.empty-..." with `word` "empty").
std::filesystem::path damaged_store_name(const std::filesystem::path& path, int64_t epoch_ms,
                                         std::string_view word = "damaged");

// Moves the store at `path` with its -wal and -shm to `aside` (each keeps its suffix), renamed
// as they are: nothing is copied or rewritten and a name already taken is never replaced. The
// log moves first, so a new store can never meet the old one's log; when a move fails, the
// files already moved go back and the failure is returned.
Status set_damaged_store_aside(const std::filesystem::path& path,
                               const std::filesystem::path& aside);

// Opens the store at `path` for start-up: waits on another process's lock as `startup` says and
// offers a new store in place of a damaged one. A failure is the sentence for the person.
Result<DbPtr> open_store_for_startup(const std::filesystem::path& path,
                                     const std::filesystem::path& download_root,
                                     StoreStartup& startup);

}  // namespace ovik::app
