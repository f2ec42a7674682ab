// The schema of downloads.db as five migrations. A released migration never changes: a store of
// any older version reaches exactly the current schema by running the missing scripts in order.
// Each script is one batch without parameters; open_database runs it inside its own transaction
// together with the new user_version. Nothing here opens or touches a file.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace ovik {

inline constexpr int64_t kSchemaVersion = 5;

// migration_scripts()[n - 1] is migration n.
const std::array<std::string_view, kSchemaVersion>& migration_scripts();

}  // namespace ovik
