// Opening the store: the one place that creates downloads.db, brings its schema to the current
// version, seeds a new store and repairs rows a crash left in a working state. Runs once at
// start-up on the main thread, before anything else can reach the store; never touches the
// network and never creates the category folders on disk.
#pragma once

#include <filesystem>

#include "core/error.hpp"
#include "store/db.hpp"

namespace ovik {

// Opens (creating when missing) the store file at `path` and returns the process's one handle.
// `download_root` is the folder under which the first-run categories place their folders.
// In order: connection and pragmas, the missing migrations (each in its own transaction with its
// user_version; migration 2 also fills host and url_key of the rows it finds; a store newer than
// this release is left as it is), the first-run seed when there
// are no categories, then the recovery of interrupted rows. Every failure is a "db" AppError; a
// failed migration leaves the file at the last migration that committed.
Result<DbPtr> open_database(const std::filesystem::path& path,
                            const std::filesystem::path& download_root);

}  // namespace ovik
