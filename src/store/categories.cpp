/*
 * Keeps categories as table rows and turns them into JSON. The file types travel as one JSON array
 * in a text column: encode_types writes it and Statement::text_list reads it back. Changes learn
 * their outcome from the row count, the constraint state or a query made first, all under one hold
 * of the store lock.
 */
#include "store/categories.hpp"

#include <fmt/format.h>

#include "core/ids.hpp"

namespace ovik {

namespace {

template <typename J>
void write_category(J& j, const Category& c) {
  // One body serves both JSON types: the ordered one keeps the keys as assigned here, the plain
  // one sorts them by name.
  j = J::object();
  j["id"] = c.id;
  j["name"] = c.name;
  j["fileTypes"] = c.file_types;
  j["defaultDir"] = c.default_dir;
  j["isBuiltin"] = c.is_builtin;
}

std::string encode_types(const std::vector<std::string>& types) {
  try {
    return nlohmann::json(types).dump();
  } catch (const nlohmann::json::exception&) {
    return "[]";  // text that is not UTF-8 cannot be written as JSON
  }
}

AppError name_taken(std::string_view name) {
  return AppError::other(fmt::format("There's already a category called \"{}\".", name));
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Category& c) {
  write_category(j, c);
}
void to_json(nlohmann::json& j, const Category& c) {
  write_category(j, c);
}

Result<std::vector<Category>> list_categories(Db& db) {
  return db.with([](Conn& c) {
    return c.query(
        "SELECT id, name, file_types, default_dir, is_builtin FROM categories "
        "ORDER BY sort_order, name",
        [](Statement& s) {
          // Filled by position, so the SELECT's column order has to match the order of Category's
          // fields.
          return Category{s.text(0), s.text(1), s.text_list(2), s.text(3), s.boolean(4)};
        });
  });
}

Result<std::string> create_category(Db& db, std::string_view name,
                                    const std::vector<std::string>& file_types,
                                    std::string_view default_dir) {
  std::string id = new_id();
  const int64_t now = now_ms();
  const std::string types = encode_types(file_types);
  return db.with([&](Conn& c) -> Result<std::string> {
    // An empty table gives 0 + 1 = 1; a highest sort_order of 6 gives 7. The insert follows under
    // the same lock, so no other call on this Db takes the number in between.
    auto order = c.query_one("SELECT coalesce(max(sort_order), 0) + 1 FROM categories",
                             [](Statement& s) { return s.i64(0); });
    if (!order) return fail(order.error());
    auto r = c.run(
        "INSERT INTO categories (id, name, file_types, default_dir, is_builtin, sort_order, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 0, ?5, ?6, ?6)",
        id, name, types, default_dir, *order, now);
    // constraint_failed reads the connection's latest error, so it has to be asked before anything
    // else runs there.
    if (!r) return fail(c.constraint_failed() ? name_taken(name) : r.error());
    return id;
  });
}

Status update_category(Db& db, std::string_view id, std::string_view name,
                       const std::vector<std::string>& file_types, std::string_view default_dir) {
  const std::string types = encode_types(file_types);
  const int64_t now = now_ms();
  return db.with([&](Conn& c) -> Status {
    auto r = c.run(
        "UPDATE categories SET name = ?2, file_types = ?3, default_dir = ?4, updated_at = ?5 "
        "WHERE id = ?1",
        id, name, types, default_dir, now);
    if (!r) return fail(c.constraint_failed() ? name_taken(name) : r.error());
    // An UPDATE that matches no row still succeeds, with a count of 0.
    if (*r == 0) return fail(AppError::not_found());
    return {};
  });
}

Status delete_category(Db& db, std::string_view id) {
  return db.with([&](Conn& c) -> Status {
    // Read before the DELETE: query_one turns a missing row into not_found, where the DELETE alone
    // would succeed with 0 rows.
    auto builtin = c.query_one(
        "SELECT is_builtin FROM categories WHERE id = ?1",
        [](Statement& s) { return s.boolean(0); }, id);
    if (!builtin) return fail(builtin.error());
    if (*builtin)
      return fail(AppError::other(
          "Built-in categories can't be deleted. You can change their folder and file types."));
    if (auto r = c.run("DELETE FROM categories WHERE id = ?1", id); !r) return fail(r.error());
    return {};
  });
}

}  // namespace ovik
