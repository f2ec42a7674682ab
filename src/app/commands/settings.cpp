/*
 * Reads the settings into one record with defaults for what is missing or of the wrong type, and
 * saves partial changes to them. Saving has two phases: the checked and normalised values are
 * gathered first, then written one group after another to the plain settings, the catch rules and
 * the server limits. A field absent from the patch leaves its stored value alone. The reply to a
 * save is a fresh read through settings_get, so the caller sees what the store now holds. The
 * normalisers bring typed file types and hosts to one spelling, which is what makes duplicates
 * comparable.
 */
#include "app/commands/settings.hpp"

#include <fmt/format.h>

#include "core/unicode.hpp"
#include "grabber/confirm.hpp"
#include "net/accounts.hpp"
#include "store/catch_rules.hpp"
#include "store/downloads.hpp"
#include "store/settings.hpp"

namespace ovik::app {

namespace {

using nlohmann::json;

// A missing key and a value of another type both give the fallback, so one odd stored value cannot
// make the whole settings read fail.
bool bool_of(const SettingsMap& m, const char* key, bool fallback) {
  auto it = m.find(key);
  return it != m.end() && it->second.is_boolean() ? it->second.get<bool>() : fallback;
}

std::string string_of(const SettingsMap& m, const char* key, const char* fallback) {
  auto it = m.find(key);
  return it != m.end() && it->second.is_string() ? it->second.get<std::string>() : fallback;
}

// A JSON integer within the signed 64-bit range; anything else (a fraction, a text, a number
// beyond the range) reads as the default. No clamping: the readers in the engine do that.
int64_t i64_of(const SettingsMap& m, const char* key, int64_t fallback) {
  auto it = m.find(key);
  if (it == m.end()) return fallback;
  const json& v = it->second;
  // Unsigned values must be tested first, because the JSON library also reports them as integers.
  // 9223372036854775808 is one past the signed maximum and gives the fallback here; -5 is not
  // unsigned and is read by the next branch.
  if (v.is_number_unsigned())
    return v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX) ? v.get<int64_t>() : fallback;
  if (v.is_number_integer()) return v.get<int64_t>();
  return fallback;
}

// Plain range checks keep the answer independent of the locale and well defined for bytes above
// 127, which may be negative as char.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Values are stored as JSON text, so the theme dark is kept with its quotes, as "dark", and a flag
// as true or false.
Status write(Db& db, std::string_view key, const json& value) {
  return set_setting(db, key, value.dump());
}

AppError connections_refused() {
  return AppError::other("Connections per download must be between 1 and 32.");
}

}  // namespace

// " .MP4 " becomes "mp4". "tar.gz" is refused, because only leading dots are removed and the inner
// one is not a letter or digit.
std::optional<std::string> normalise_file_type(std::string_view text) {
  std::string_view t = trim_unicode_space(text);
  while (!t.empty() && t.front() == '.') t.remove_prefix(1);
  // The limit is in bytes, which equals characters for whatever passes, since the loop below
  // refuses everything outside ASCII letters and digits.
  if (t.empty() || t.size() > 10) return std::nullopt;
  for (char c : t)
    if (!is_ascii_alnum(c)) return std::nullopt;
  return ascii_lower(t);
}

std::optional<std::string> normalise_host_pattern(std::string_view text) {
  // `s` owns the lowered text that `v` and `name` are views into, so it must stay alive and
  // unchanged until the return.
  std::string s = ascii_lower(trim_unicode_space(text));
  std::string_view v = s;
  while (v.starts_with("https://")) v.remove_prefix(8);
  while (v.starts_with("http://")) v.remove_prefix(7);
  // Without a slash, find gives npos and the whole text is kept.
  v = v.substr(0, v.find('/'));
  if (v.empty()) return std::nullopt;
  // `name` is the part to check, without the wildcard; `v` keeps the "*." and is what gets
  // returned.
  std::string_view name = v;
  if (name.starts_with("*.")) {
    name.remove_prefix(2);
    if (name.empty()) return std::nullopt;
  }
  if (name.find('.') == std::string_view::npos && name != "localhost") return std::nullopt;
  // The colon lets a port through, as in "example.com:8080". A star is accepted only as the
  // leading "*.", so "a.*.com" is refused.
  for (char c : name)
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != ':') return std::nullopt;
  return std::string(v);
}

// Keeps the order of first appearance. Blank entries are skipped, and the first entry the
// normaliser refuses fails the whole list, quoted in the message as typed but trimmed.
Result<std::vector<std::string>> normalise_pattern_list(
    const std::vector<std::string>& entries,
    const std::function<std::optional<std::string>(std::string_view)>& normaliser,
    std::string_view kind) {
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    std::string_view trimmed = trim_unicode_space(entry);
    if (trimmed.empty()) continue;
    auto n = normaliser(entry);
    if (!n) return fail(AppError::other(fmt::format("\"{}\" isn't a valid {}.", trimmed, kind)));
    // Compared after normalising: ".ZIP" and "zip" leave a single "zip".
    if (std::find(out.begin(), out.end(), *n) == out.end()) out.push_back(std::move(*n));
  }
  return out;
}

// Settings, catch rules and server limits are read separately, and a failure of any of the three
// fails the whole read instead of filling in defaults.
Result<SettingsRecord> settings_get(Db& db) {
  auto map = load_settings(db);
  if (!map) return fail(map.error());
  auto rules = list_catch_rules(db);
  if (!rules) return fail(rules.error());
  const SettingsMap& m = *map;
  SettingsRecord s;
  // The fallbacks in this block are the defaults the settings window shows for keys that were
  // never saved.
  s.connections_per_download = i64_of(m, "connections_per_download", 8);
  s.show_progress_dialog = bool_of(m, "show_progress_dialog", true);
  s.show_complete_dialog = bool_of(m, "show_complete_dialog", true);
  s.theme = string_of(m, "theme", "system");
  s.user_agent = string_of(m, "user_agent", "");
  s.clipboard_watch = bool_of(m, "clipboard_watch", false);
  s.auto_extract = bool_of(m, "auto_extract", true);
  s.grabber_auto_confirm = bool_of(m, "grabber_auto_confirm", false);
  s.grabber_auto_start = bool_of(m, "grabber_auto_start", true);
  s.notify_on_finish = bool_of(m, "notify_on_finish", true);
  s.delete_archive_after_extract = bool_of(m, "delete_archive_after_extract", false);
  s.extract_into_subfolder = bool_of(m, "extract_into_subfolder", true);
  s.close_to_tray = bool_of(m, "close_to_tray", true);
  s.auto_update_check = bool_of(m, "auto_update_check", true);
  s.file_types = std::move(rules->file_types);
  s.site_exceptions = std::move(rules->site_exceptions);
  auto limits = list_server_limits(db);
  if (!limits) return fail(limits.error());
  s.server_limits = std::move(*limits);
  return s;
}

Result<SettingsRecord> settings_save(Db& db, const SettingsPatch& p, const SettingsHooks& hooks) {
  // Every check before the first write: a refused patch writes nothing.
  if (p.connections_per_download &&
      (*p.connections_per_download < 1 || *p.connections_per_download > 32))
    return fail(connections_refused());
  if (p.theme && *p.theme != "dark" && *p.theme != "light" && *p.theme != "system")
    return fail(AppError::other("Unknown theme."));
  // A line break would end the header line the user agent is sent in. The length is in bytes and
  // is taken before trimming.
  if (p.user_agent &&
      (p.user_agent->size() > 400 || p.user_agent->find_first_of("\r\n") != std::string::npos))
    return fail(AppError::other("The user agent must be one line, up to 400 characters."));
  // The optional separates "not in the patch" from "empty list": the first keeps the stored
  // entries, the second clears them.
  std::optional<std::vector<std::string>> file_types, sites;
  if (p.file_types) {
    auto n = normalise_pattern_list(*p.file_types, normalise_file_type, "file type");
    if (!n) return fail(n.error());
    file_types = std::move(*n);
  }
  if (p.site_exceptions) {
    auto n = normalise_pattern_list(*p.site_exceptions, normalise_host_pattern, "site");
    if (!n) return fail(n.error());
    sites = std::move(*n);
  }
  std::optional<std::vector<ServerLimit>> limits;
  if (p.server_limits) {
    limits.emplace();
    for (const auto& item : *p.server_limits) {
      std::string_view host = trim_unicode_space(item.host);
      // Rows with a blank host are dropped before their number is looked at, so an unfilled row
      // doesn't block the save.
      if (host.empty()) continue;
      auto pattern = normalise_host_pattern(host);
      if (!pattern) return fail(AppError::other(fmt::format("\"{}\" isn't a valid server.", host)));
      if (item.max_connections < 1 || item.max_connections > 32)
        return fail(
            AppError::other(fmt::format("Connections for {} must be between 1 and 32.", *pattern)));
      limits->push_back({*pattern, item.max_connections});
    }
  }

  // Works for an optional of any type JSON can hold; an absent value counts as success and writes
  // nothing.
  auto put = [&](std::string_view key, const auto& value) -> Status {
    if (!value) return {};
    return write(db, key, json(*value));
  };
  // Each key is paired with a pointer to its field in the patch, so a new on/off setting of this
  // sort needs one more row here, besides its line in settings_get.
  const std::pair<std::string_view, const std::optional<bool>*> flags[] = {
      {"clipboard_watch", &p.clipboard_watch},
      {"auto_extract", &p.auto_extract},
      {"grabber_auto_confirm", &p.grabber_auto_confirm},
      {"grabber_auto_start", &p.grabber_auto_start},
      {"notify_on_finish", &p.notify_on_finish},
      {"delete_archive_after_extract", &p.delete_archive_after_extract},
      {"extract_into_subfolder", &p.extract_into_subfolder},
      {"close_to_tray", &p.close_to_tray},
      {"auto_update_check", &p.auto_update_check},
  };
  if (auto r = put("connections_per_download", p.connections_per_download); !r)
    return fail(r.error());
  if (auto r = put("show_progress_dialog", p.show_progress_dialog); !r) return fail(r.error());
  if (auto r = put("show_complete_dialog", p.show_complete_dialog); !r) return fail(r.error());
  if (auto r = put("theme", p.theme); !r) return fail(r.error());
  for (const auto& [key, value] : flags)
    if (auto r = put(key, *value); !r) return fail(r.error());
  // Written apart from `put` because the text is trimmed first. A text of spaces alone is stored
  // as an empty string.
  if (p.user_agent) {
    if (auto r = write(db, "user_agent", json(std::string(trim_unicode_space(*p.user_agent)))); !r)
      return fail(r.error());
  }
  // The store replaces both lists at once, so the one the patch leaves out is filled in from what
  // is stored; otherwise saving only file types would wipe the site exceptions.
  if (file_types || sites) {
    auto stored = list_catch_rules(db);
    if (!stored) return fail(stored.error());
    if (auto r = replace_catch_rules(db, file_types.value_or(stored->file_types),
                                     sites.value_or(stored->site_exceptions));
        !r)
      return fail(r.error());
  }
  if (limits) {
    if (auto r = replace_server_limits(db, *limits); !r) return fail(r.error());
  }
  // Comparing the optional with true excludes both false and absent. The hook runs after the
  // writes, so what it starts can already read the new setting, and it runs even if auto-confirm
  // was on before.
  if (p.grabber_auto_confirm == true && hooks.auto_confirm_armed) hooks.auto_confirm_armed();
  return settings_get(db);
}

bool notify_settings(Db& db) {
  return setting_bool(db, "notify_on_finish", true);
}

void register_settings_commands(CommandTable& t) {
  using E = Managed<Engine>;
  t.add("settings_get", Runs::Main, {}, [](E e) { return settings_get(*e->db()); });
  t.add("settings_save", Runs::Main, {"patch"}, [](SettingsPatch patch, E e) {
    // The hook refers to the command's own `e`, which is enough because settings_save calls it
    // before returning and doesn't keep it.
    const SettingsHooks hooks{.auto_confirm_armed = [&e] { schedule_auto_confirm(*e); }};
    return settings_save(*e->db(), patch, hooks);
  });
  t.add("notify_settings", Runs::Main, {}, [](E e) { return notify_settings(*e->db()); });
  t.add("url_history", Runs::Main, {}, [](E e) { return list_url_history(*e->db(), 20); });
}

}  // namespace ovik::app
