/*
 * Loads the enabled rules into two lists by kind, and swaps the whole set for a new one. A
 * replacement clears the table and refills it kind by kind inside one transaction, so a failed
 * insert brings the old rules back.
 */
#include "store/catch_rules.hpp"

#include <utility>

#include "core/ids.hpp"

namespace ovik {

Result<CatchRules> list_catch_rules(Db& db) {
  auto rows = db.with([](Conn& c) {
    return c.query("SELECT kind, pattern FROM catch_rules WHERE enabled = 1 ORDER BY pattern",
                   [](Statement& s) { return std::pair(s.text(0), s.text(1)); });
  });
  if (!rows) return fail(rows.error());
  CatchRules out;
  // A kind other than "file_type" lands among the site exceptions.
  for (auto& [kind, pattern] : *rows)
    (kind == "file_type" ? out.file_types : out.site_exceptions).push_back(std::move(pattern));
  return out;
}

Status replace_catch_rules(Db& db, const std::vector<std::string>& file_types,
                           const std::vector<std::string>& site_exceptions) {
  const int64_t now = now_ms();
  return db.transaction([&](Conn& c) -> Status {
    if (auto d = c.run("DELETE FROM catch_rules"); !d) return fail(d.error());
    auto insert = [&](std::string_view kind, const std::vector<std::string>& patterns) -> Status {
      for (const auto& p : patterns) {
        // An ignored duplicate is no failure: run returns 0 rows for it and the loop goes on, so
        // {"zip", "ZIP"} stores "zip" alone.
        auto r = c.run(
            "INSERT OR IGNORE INTO catch_rules (id, kind, pattern, enabled, created_at, "
            "updated_at) VALUES (?1, ?2, ?3, 1, ?4, ?4)",
            new_id(), kind, p, now);
        if (!r) return fail(r.error());
      }
      return {};
    };
    if (auto s = insert("file_type", file_types); !s) return s;
    return insert("site_exception", site_exceptions);
  });
}

}  // namespace ovik
