// Opening the store: the one place that creates downloads.db, brings its schema to the current
// version, seeds a new store and repairs rows a crash left in a working state. Runs once at
// start-up on the main thread, before anything else can reach the store; never touches the
// network and never creates the category folders on disk.
//
// Nothing is written to a file before it has passed two checks: it is ours (marked with
// kStoreApplicationId, new, or holding the tables of an earlier store) and SQLite's quick check
// finds its pages whole. A file that fails either is left exactly as it was found, and so is a
// store file found with 0 bytes (and no log): a new store is made only where there was none.
// Why a store did not open is decided on SQLite's result code that the failure carries.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "store/db.hpp"

namespace ovik {

// Why a store did not open.
enum class StoreTrouble {
  Unopenable,  // cannot be opened or written: not a database, read-only, no folder, disk error
  Damaged,     // a database whose pages fail SQLite's check; nothing was written to it
  Foreign,     // another program's database: it holds tables but is not marked as ours
  Locked,      // another process held its lock for the whole wait
  DiskFull,    // the disk that holds it has no room left (SQLite's full disk, or no space for
               // its log or shared memory)
  Empty,       // a file of 0 bytes where a store stood: what it held is gone; nothing was written
};

struct StoreOpenFailure {
  StoreTrouble trouble = StoreTrouble::Unopenable;
  AppError error;  // "db", with SQLite's text or what the check found
};

struct StoreOpenOptions {
  // How long a lock held by another process is waited on, all in all, while the store opens.
  // Afterwards the ordinary busy time-out of 5000 ms holds.
  std::chrono::milliseconds lock_wait{5000};
  // Called on the opening thread at every retry once the wait has passed 5000 ms (start-up says
  // that it waits and keeps its windows drawn).
  std::function<void()> while_waiting;
  // The clock of the wait; the steady clock when null.
  std::shared_ptr<Clock> clock;
};

// Opens (creating when missing) the store file at `path` and returns the process's one handle.
// `download_root` is the folder under which the first-run categories place their folders.
// In order: the file (created 0600 when missing; an existing one and its -wal and -shm lose any
// access of group and others), the checks above on a connection of their own, the store's
// connection with its pragmas, the mark, the
// missing migrations (each in its own transaction with its user_version; migration 2 also fills
// host and url_key of the rows it finds; a store newer than this release, or with a negative
// version, is left as it is), the first-run seed when there are no categories, then the recovery
// of interrupted rows. A failed migration leaves the file at the last migration that committed.
std::expected<DbPtr, StoreOpenFailure> open_database_checked(
    const std::filesystem::path& path, const std::filesystem::path& download_root,
    const StoreOpenOptions& options = {});

// Folds the store's write-ahead log back into the file and empties it, so that the file alone
// holds every write so far (the application's normal end, an update's restart). The store stays
// usable; a later write goes to the log again. Waits for the operation that holds the lock.
Status fold_store_log(Db& db);

// The same open with every failure as its "db" AppError.
Result<DbPtr> open_database(const std::filesystem::path& path,
                            const std::filesystem::path& download_root);

}  // namespace ovik
