#include "store/open.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "core/unicode.hpp"
#include "core/url_key.hpp"
#include "store/schema.hpp"

namespace ovik {

namespace {

struct SeedCategory {
  std::string_view name;
  std::vector<std::string_view> file_types;
};

const std::array<SeedCategory, 6>& seed_categories() {
  static const std::array<SeedCategory, 6> cats = {{
      {"General", {}},
      {"Compressed", {"zip", "rar", "7z", "gz", "tar", "bz2", "xz", "iso"}},
      {"Documents", {"pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "txt", "epub", "csv"}},
      {"Music", {"mp3", "flac", "wav", "aac", "ogg", "m4a", "opus"}},
      {"Video", {"mp4", "mkv", "avi", "mov", "webm", "m4v"}},
      {"Programs", {"exe", "msi", "dmg", "pkg", "deb", "rpm", "appimage", "apk"}},
  }};
  return cats;
}

struct SeedSetting {
  std::string_view key;
  std::string_view value;
};

constexpr std::array<SeedSetting, 6> kSeedSettings = {{
    {"connections_per_download", "8"},
    {"min_split_bytes", "1048576"},
    {"show_file_info_dialog", "true"},
    {"show_progress_dialog", "\"normal\""},
    {"show_complete_dialog", "true"},
    {"theme", "\"system\""},
}};

// The folder as stored text: bytes that are not UTF-8 become U+FFFD.
std::string folder_text(const std::filesystem::path& p) {
  return utf8_lossy(p.native());
}

// Fills the columns that migration 2 added for the rows an older release left.
Status backfill_hosts_and_keys(Conn& c) {
  auto rows = c.query("SELECT id, url FROM downloads", [](Statement& s) {
    return std::pair{s.text(0), s.text(1)};
  });
  if (!rows) return fail(rows.error());
  for (const auto& [id, url] : *rows) {
    auto r = c.run("UPDATE downloads SET host = ?1, url_key = ?2 WHERE id = ?3", url_host(url),
                   url_key(url), id);
    if (!r) return fail(r.error());
  }
  return {};
}

Status apply_migration(Conn& c, int64_t number) {
  return c.transaction([&](Conn& t) -> Status {
    if (auto r = t.exec(migration_scripts()[number - 1]); !r) return r;
    if (number == 2) {
      if (auto r = backfill_hosts_and_keys(t); !r) return r;
    }
    if (auto r = t.exec(fmt::format("PRAGMA user_version = {}", number)); !r) return r;
    return {};
  });
}

Status migrate(Conn& c) {
  auto version = c.query_one("PRAGMA user_version", [](Statement& s) { return s.i64(0); });
  if (!version) return fail(version.error());
  // A newer release's store, or a negative number, reads as "everything applied".
  const auto applied = static_cast<uint64_t>(*version);
  for (uint64_t n = applied + 1; n <= static_cast<uint64_t>(kSchemaVersion); ++n) {
    if (auto r = apply_migration(c, static_cast<int64_t>(n)); !r) return r;
  }
  return {};
}

Status seed(Conn& c, const std::filesystem::path& root) {
  auto count =
      c.query_one("SELECT count(*) FROM categories", [](Statement& s) { return s.i64(0); });
  if (!count) return fail(count.error());
  if (*count > 0) return {};
  const int64_t now = now_ms();
  return c.transaction([&](Conn& t) -> Status {
    int64_t order = 0;
    for (const auto& cat : seed_categories()) {
      nlohmann::json types = nlohmann::json::array();
      for (auto ft : cat.file_types) types.push_back(ft);
      const auto dir = order == 0 ? root : root / cat.name;
      auto r = t.run(
          "INSERT INTO categories (id, name, file_types, default_dir, is_builtin, sort_order, "
          "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 1, ?5, ?6, ?6)",
          new_id(), cat.name, types.dump(), folder_text(dir), order, now);
      if (!r) return fail(r.error());
      for (auto ft : cat.file_types) {
        auto rule = t.run(
            "INSERT INTO catch_rules (id, kind, pattern, enabled, created_at, updated_at) "
            "VALUES (?1, 'file_type', ?2, 1, ?3, ?3) ON CONFLICT (kind, pattern) DO NOTHING",
            new_id(), ft, now);
        if (!rule) return fail(rule.error());
      }
      ++order;
    }
    for (auto [name, kind] :
         {std::pair{"Main queue", "download"}, std::pair{"Sync queue", "sync"}}) {
      auto r = t.run(
          "INSERT INTO queues (id, name, kind, is_builtin, created_at, updated_at) "
          "VALUES (?1, ?2, ?3, 1, ?4, ?4)",
          new_id(), name, kind, now);
      if (!r) return fail(r.error());
    }
    for (const auto& s : kSeedSettings) {
      auto r = t.run(
          "INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, ?3) "
          "ON CONFLICT (key) DO NOTHING",
          s.key, s.value, now);
      if (!r) return fail(r.error());
    }
    return {};
  });
}

// Each repair stands alone and is idempotent: after a failure the next start runs all again.
Status recover(Conn& c) {
  const int64_t now = now_ms();
  if (auto r = c.run("UPDATE downloads SET status = 'paused', updated_at = ?1 "
                     "WHERE status IN ('downloading', 'probing', 'merging', 'queued')",
                     now);
      !r)
    return fail(r.error());
  if (auto r = c.run("UPDATE segments SET status = 'pending' WHERE status = 'active'"); !r)
    return fail(r.error());
  if (auto r = c.run(
          "UPDATE grabbed_links SET availability = 'unknown' WHERE availability = 'checking'");
      !r)
    return fail(r.error());
  if (auto r = c.run(
          "UPDATE archive_sets SET status = 'waiting', progress = 0 WHERE status = 'extracting'");
      !r)
    return fail(r.error());
  // A check cut short by a crash would otherwise hold the account in "checking" for good: the
  // hourly re-check passes over accounts in that state.
  if (auto r = c.run("UPDATE site_accounts SET status = 'unchecked' WHERE status = 'checking'"); !r)
    return fail(r.error());
  return {};
}

}  // namespace

Result<DbPtr> open_database(const std::filesystem::path& path,
                            const std::filesystem::path& download_root) {
  auto db = Db::open_raw(path.string());
  if (!db) return fail(db.error());
  if (auto r = (*db)->with([](Conn& c) { return migrate(c); }); !r) return fail(r.error());
  if (auto r = (*db)->with([&](Conn& c) { return seed(c, download_root); }); !r)
    return fail(r.error());
  if (auto r = (*db)->with([](Conn& c) { return recover(c); }); !r) return fail(r.error());
  return *db;
}

}  // namespace ovik
