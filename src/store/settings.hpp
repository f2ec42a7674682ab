// The settings table: one row per key, its value JSON text. Nothing is kept in memory: every
// reader asks the store and sees the last write. Each call holds the Db lock for one statement.
// Readers never write a default back; an absent key stays absent until a writer sets it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "store/db.hpp"

namespace ovik {

// The whole table, each value parsed; a stored text that does not parse is held as null.
using SettingsMap = std::map<std::string, nlohmann::json>;

// Writes `value_json` (JSON text: strings with their quotes, null for nothing) under `key` with
// the time now, replacing an earlier value. Text that is not JSON fails as "db", changing nothing.
Status set_setting(Db& db, std::string_view key, std::string_view value_json);

// The stored text as a decimal integer: an optional sign, digits and nothing else, in range.
// Anything else (absent, unreadable, null, a string, 5.0, 1e3, blanks) gives `fallback`.
int64_t setting_i64(Db& db, std::string_view key, int64_t fallback);

// The stored JSON text itself, for the caller to decode; nothing when absent or unreadable.
std::optional<std::string> setting_json(Db& db, std::string_view key);

// The stored text decoded as one JSON string; nothing for any other value, absent or unreadable.
std::optional<std::string> setting_string(Db& db, std::string_view key);

// The value when it is a JSON boolean, else `fallback`. Reads the whole table on every call:
// meant for occasional decisions, not for loops.
bool setting_bool(Db& db, std::string_view key, bool fallback);

Result<SettingsMap> load_settings(Db& db);

}  // namespace ovik
