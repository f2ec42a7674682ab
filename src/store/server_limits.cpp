/*
 * Reads and replaces the table of per-host connection caps as one list, and converts its entries
 * to and from JSON.
 */
#include "store/server_limits.hpp"

#include "core/ids.hpp"

namespace ovik {

void to_json(nlohmann::ordered_json& j, const ServerLimit& l) {
  j = {{"host", l.host}, {"maxConnections", l.max_connections}};
}
void to_json(nlohmann::json& j, const ServerLimit& l) {
  j = {{"host", l.host}, {"maxConnections", l.max_connections}};
}
void from_json(const nlohmann::json& j, ServerLimit& l) {
  // The host is assigned first, so a missing or mistyped maxConnections throws with l half filled.
  j.at("host").get_to(l.host);
  j.at("maxConnections").get_to(l.max_connections);
}

Result<std::vector<ServerLimit>> list_server_limits(Db& db) {
  return db.with([](Conn& c) {
    return c.query("SELECT host_pattern, max_connections FROM server_limits ORDER BY host_pattern",
                   [](Statement& s) {
                     return ServerLimit{s.text(0), s.i64(1)};
                   });
  });
}

Status replace_server_limits(Db& db, const std::vector<ServerLimit>& limits) {
  const int64_t now = now_ms();
  return db.transaction([&](Conn& c) -> Status {
    if (auto d = c.run("DELETE FROM server_limits"); !d) return fail(d.error());
    for (const auto& l : limits) {
      // OR REPLACE drops the earlier row of a repeated host: A.com 4, then a.com 8, leaves a.com
      // 8. A count the schema refuses still fails, and the rollback restores the deleted rows.
      auto r = c.run(
          "INSERT OR REPLACE INTO server_limits (id, host_pattern, max_connections, created_at, "
          "updated_at) VALUES (?1, ?2, ?3, ?4, ?4)",
          new_id(), l.host, l.max_connections, now);
      if (!r) return fail(r.error());
    }
    return {};
  });
}

}  // namespace ovik
