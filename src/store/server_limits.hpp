// Server limits: per-host caps on the connections of one download. The settings commands edit
// the list; server_connection_cap (segments.hpp) applies it when a job starts. Every operation
// holds the store lock for its whole run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "store/db.hpp"

namespace ovik {

struct ServerLimit {
  std::string host;  // a host pattern (core/host_pattern.hpp)
  int64_t max_connections = 0;

  bool operator==(const ServerLimit&) const = default;
};

// {"host", "maxConnections"}; reading requires both keys (throws nlohmann::json::exception).
void to_json(nlohmann::ordered_json& j, const ServerLimit& l);
void to_json(nlohmann::json& j, const ServerLimit& l);
void from_json(const nlohmann::json& j, ServerLimit& l);

// Every limit, by host pattern without regard to ASCII case.
Result<std::vector<ServerLimit>> list_server_limits(Db& db);

// Replaces every limit in one transaction. A later entry whose host repeats an earlier one
// (ASCII case ignored) replaces it: the last spelling and value win. A count outside 1..32 fails
// ("db") and keeps the previous limits.
Status replace_server_limits(Db& db, const std::vector<ServerLimit>& limits);

}  // namespace ovik
