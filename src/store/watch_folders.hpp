// Watch folders: the folders the folder watcher looks into for files of links. The list only:
// nothing here touches the folders themselves. Every operation holds the store lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "store/db.hpp"

namespace ovik {

struct WatchFolder {
  std::string id;
  std::string path;  // as added: not trimmed, case kept, separators kept
  bool enabled = true;

  bool operator==(const WatchFolder&) const = default;
};

// {"id", "path", "enabled"}, in this order for replies.
void to_json(nlohmann::ordered_json& j, const WatchFolder& w);
void to_json(nlohmann::json& j, const WatchFolder& w);

// Every folder, oldest first.
Result<std::vector<WatchFolder>> list_watch_folders(Db& db);
// Adds an enabled folder; a path already in the list is refused ("other").
Status add_watch_folder(Db& db, std::string_view path);
// Removes the folder from the list; an unknown id is no failure.
Status delete_watch_folder(Db& db, std::string_view id);

}  // namespace ovik
