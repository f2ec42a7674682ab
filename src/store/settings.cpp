/*
 * Stores settings as JSON text and reads them back in the type the caller asks for. setting_i64
 * and setting_string decode the single row that setting_json fetches, while setting_bool picks its
 * key from the full map of load_settings. The typed readers turn a failed read or a value of
 * another type into the fallback or nothing; load_settings alone reports a store failure.
 */
#include "store/settings.hpp"

#include <charconv>

#include "core/ids.hpp"

namespace ovik {

namespace {

std::optional<int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  // The sign is taken off by hand because from_chars accepts none for an unsigned type; the digit
  // check below then refuses "-" and "+-5".
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  // Parse the magnitude as unsigned so that the most negative value is in range too.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // Stopping short of the end is a failure too: "5.0" parses as 5 but leaves ".0" unread.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t max = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > max + 1) return std::nullopt;
    // Negating while unsigned avoids signed overflow: a magnitude of 2^63 stays 2^63 and converts
    // to INT64_MIN.
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > max) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

}  // namespace

Status set_setting(Db& db, std::string_view key, std::string_view value_json) {
  const int64_t now = now_ms();
  auto r = db.with([&](Conn& c) {
    return c.run(
        "INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
        key, value_json, now);
  });
  if (!r) return fail(r.error());
  return {};
}

std::optional<std::string> setting_json(Db& db, std::string_view key) {
  // Read on hot paths (the parallel limit before every start): the statement stays prepared.
  return db.read([&](Conn& c) -> std::optional<std::string> {
    auto st = c.cached("SELECT value FROM settings WHERE key = ?1");
    if (!st || !st->bind(1, key)) return std::nullopt;
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return st->text(0);
  });
}

int64_t setting_i64(Db& db, std::string_view key, int64_t fallback) {
  auto text = setting_json(db, key);
  if (!text) return fallback;
  return parse_i64(*text).value_or(fallback);
}

std::optional<std::string> setting_string(Db& db, std::string_view key) {
  auto text = setting_json(db, key);
  if (!text) return std::nullopt;
  // With exceptions off, bad JSON yields a discarded value, which the string test below also
  // refuses.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_string()) return std::nullopt;
  return j.get<std::string>();
}

bool setting_bool(Db& db, std::string_view key, bool fallback) {
  auto all = load_settings(db);
  if (!all) return fallback;
  auto it = all->find(std::string(key));
  if (it == all->end() || !it->second.is_boolean()) return fallback;
  return it->second.get<bool>();
}

Result<SettingsMap> load_settings(Db& db) {
  auto rows = db.read([](Conn& c) {
    return c.query("SELECT key, value FROM settings", [](Statement& s) {
      return std::pair{s.text(0), s.text(1)};
    });
  });
  if (!rows) return fail(rows.error());
  SettingsMap out;
  for (auto& [key, value] : *rows) {
    auto j = nlohmann::json::parse(value, nullptr, false);
    // Null replaces a discarded value, so one bad text does not fail the whole load.
    out[std::move(key)] = j.is_discarded() ? nlohmann::json() : std::move(j);
  }
  return out;
}

}  // namespace ovik
