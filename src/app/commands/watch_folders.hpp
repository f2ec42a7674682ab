// The watched-folder commands: list, add and remove the folders the folder watcher looks into.
// Each answers the whole list, oldest first, so the screen redraws from the answer alone. They
// touch the folders only to check that an added one exists; main thread, no lock of their own.
#pragma once

#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "core/error.hpp"
#include "store/db.hpp"
#include "store/watch_folders.hpp"

namespace ovik::app {

// The path trimmed of white space must be absolute and name an existing folder; it is stored
// as trimmed, otherwise unchanged. A path already watched is refused by the store.
Result<std::vector<WatchFolder>> watch_folder_add(Db& db, const std::string& path);
// An unknown id removes nothing and is no failure.
Result<std::vector<WatchFolder>> watch_folder_remove(Db& db, const std::string& id);

void register_watch_folder_commands(CommandTable& table);

}  // namespace ovik::app
