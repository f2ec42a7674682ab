/*
 * Keeps the list of watched folders in the watch_folders table: listing, adding and removing rows,
 * and turning a row into JSON. Each operation is one SQL statement on the store's connection.
 */
#include "store/watch_folders.hpp"

#include "core/ids.hpp"
#include "store/run_statement.hpp"

namespace ovik {

// ordered_json keeps insertion order, so the order of these assignments is the order in the reply.
void to_json(nlohmann::ordered_json& j, const WatchFolder& w) {
  j = nlohmann::ordered_json::object();
  j["id"] = w.id;
  j["path"] = w.path;
  j["enabled"] = w.enabled;
}
void to_json(nlohmann::json& j, const WatchFolder& w) {
  j = {{"id", w.id}, {"path", w.path}, {"enabled", w.enabled}};
}

Result<std::vector<WatchFolder>> list_watch_folders(Db& db) {
  return db.with([](Conn& c) {
    // The column numbers in the row reader follow this SELECT list; change both together.
    return c.query("SELECT id, path, enabled FROM watch_folders ORDER BY created_at",
                   [](Statement& s) {
                     return WatchFolder{s.text(0), s.text(1), s.boolean(2)};
                   });
  });
}

Status add_watch_folder(Db& db, std::string_view path) {
  const std::string id = new_id();
  const int64_t now = now_ms();
  return db.with([&](Conn& c) -> Status {
    auto r =
        c.run("INSERT INTO watch_folders (id, path, enabled, created_at) VALUES (?1, ?2, 1, ?3)",
              id, path, now);
    if (r) return {};
    // Extended codes carry the primary code in the low byte: a unique violation, 2067, masks to
    // 19, SQLITE_CONSTRAINT. Read inside the same db.with, before another statement can replace
    // it.
    if ((sqlite3_errcode(c.raw()) & 0xff) == SQLITE_CONSTRAINT)
      return fail(AppError::other("That folder is already watched."));
    return fail(r.error());
  });
}

Status delete_watch_folder(Db& db, std::string_view id) {
  return run_statement(db, "DELETE FROM watch_folders WHERE id = ?1", id);
}

}  // namespace ovik
