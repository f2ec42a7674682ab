/*
 * Changes the stored list of watched folders and then reads it again, so an answer shows what the
 * store holds after the change. A path is checked before the store is touched, and a failure at
 * either step becomes the command's error answer.
 */
#include "app/commands/watch_folders.hpp"

#include <filesystem>
#include <system_error>

#include "core/unicode.hpp"
#include "engine/engine.hpp"

namespace ovik::app {

namespace {

nlohmann::ordered_json folders_json(const std::vector<WatchFolder>& folders) {
  // Starting from array() makes an empty list answer [], where a default-constructed value would
  // answer null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const WatchFolder& w : folders) out.push_back(w);
  return out;
}

Result<nlohmann::ordered_json> answer(Result<std::vector<WatchFolder>> list) {
  if (!list) return fail(list.error());
  return folders_json(*list);
}

}  // namespace

Result<std::vector<WatchFolder>> watch_folder_add(Db& db, const std::string& path) {
  const std::string trimmed(trim_unicode_space(path));
  const std::filesystem::path p(trimmed);
  std::error_code ec;
  // With the error_code overload a failed lookup counts as no folder instead of throwing. An empty
  // or relative path is refused before the disk is asked.
  if (trimmed.empty() || !p.is_absolute() || !std::filesystem::is_directory(p, ec))
    return fail(AppError::other("Choose a folder that exists."));
  if (auto s = add_watch_folder(db, trimmed); !s) return fail(s.error());
  return list_watch_folders(db);
}

Result<std::vector<WatchFolder>> watch_folder_remove(Db& db, const std::string& id) {
  if (auto s = delete_watch_folder(db, id); !s) return fail(s.error());
  return list_watch_folders(db);
}

void register_watch_folder_commands(CommandTable& t) {
  using E = Managed<Engine>;
  t.add("watch_folders_list", Runs::Main, {},
        [](E e) { return answer(list_watch_folders(*e->db())); });
  t.add("watch_folder_add", Runs::Main, {"path"},
        [](std::string path, E e) { return answer(watch_folder_add(*e->db(), path)); });
  t.add("watch_folder_remove", Runs::Main, {"id"},
        [](std::string id, E e) { return answer(watch_folder_remove(*e->db(), id)); });
}

}  // namespace ovik::app
