// The schema of downloads.db as eight migrations. A released migration never changes: a store of
// any older version reaches exactly the current schema by running the missing scripts in order.
// Each script is one batch without parameters; open_database runs it inside its own transaction
// together with the new user_version. Nothing here opens or touches a file.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace ovik {

inline constexpr int64_t kSchemaVersion = 8;

// The mark of an OVIK store in the file header (PRAGMA application_id): "OVIK" in ASCII. A file
// that holds tables without it belongs to another program, unless it holds the tables of the
// first migration, as a store made before the mark did.
inline constexpr int32_t kStoreApplicationId = 0x4F56494B;

// The tables of migration 1, which every store has whatever its version.
inline constexpr std::array<std::string_view, 11> kFirstMigrationTables = {
    "categories",    "queues",    "schedules", "site_logins", "server_limits", "catch_rules",
    "media_streams", "downloads", "segments",  "url_history", "settings"};

// migration_scripts()[n - 1] is migration n.
const std::array<std::string_view, kSchemaVersion>& migration_scripts();

}  // namespace ovik
