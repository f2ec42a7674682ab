/*
 * Looks up one settings row by key and parses its whole text as a number, so that "12" counts but
 * "12x" gives the fallback.
 */
#include "engine/settings_read.hpp"

#include <charconv>
#include <string>

namespace ovik {

int64_t engine_setting_i64(Db& db, std::string_view key, int64_t fallback) {
  auto text = db.with([&](Conn& c) {
    return c.query_opt(
        "SELECT value FROM settings WHERE key = ?1", [](Statement& s) { return s.text(0); }, key);
  });
  if (!text || !*text) return fallback;
  const std::string& t = **text;
  const char* first = t.data();
  const char* last = t.data() + t.size();
  // from_chars accepts a minus sign but no plus, so a leading one is skipped.
  if (first != last && *first == '+') ++first;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || ptr != last || first == last) return fallback;
  return v;
}

}  // namespace ovik
