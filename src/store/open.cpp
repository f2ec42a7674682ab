#include "store/open.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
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
  if (*version < 0 || *version >= kSchemaVersion) return {};
  for (int64_t n = *version + 1; n <= kSchemaVersion; ++n) {
    if (auto r = apply_migration(c, n); !r) return r;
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

// The store's files are the person's alone: a new file is made 0600 before SQLite opens it (its
// -wal and -shm take the file's mode), and an existing one loses any access of group and others.
// A file we may not change is left as it is; the open then says what is wrong with it.
void settle_store_file(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(path, ec) && !ec) {
    { std::ofstream create(path, std::ios::binary | std::ios::app); }
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, ec);
    return;
  }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path file = path;
    file += suffix;
    const auto status = fs::status(file, ec);
    if (ec || !fs::is_regular_file(status)) continue;
    constexpr auto others = fs::perms::group_all | fs::perms::others_all;
    if ((status.permissions() & others) != fs::perms::none)
      fs::permissions(file, others, fs::perm_options::remove, ec);
  }
}

// Tells a damaged file from a locked, a full or an unreadable one, by SQLite's result code that
// the failure carries.
StoreOpenFailure trouble_of(AppError error) {
  if (store_damaged(error)) return {StoreTrouble::Damaged, error};
  if (store_busy(error)) return {StoreTrouble::Locked, error};
  if (store_disk_full(error)) return {StoreTrouble::DiskFull, error};
  return {StoreTrouble::Unopenable, error};
}

using Checked = std::expected<void, StoreOpenFailure>;

// Whose file this is, read without writing: ours when marked, when empty, or when it holds the
// tables of the first migration (a store from before the mark); another program's otherwise.
// Returns whether the mark must still be written.
std::expected<bool, StoreOpenFailure> check_owner(Conn& c) {
  auto id = c.query_one("PRAGMA application_id", [](Statement& s) { return s.i64(0); });
  if (!id) return std::unexpected(trouble_of(id.error()));
  if (*id == kStoreApplicationId) return false;
  auto names = c.query("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite!_%' ESCAPE '!'",
                       [](Statement& s) { return s.text(0); });
  if (!names) return std::unexpected(trouble_of(names.error()));
  if (*id == 0 && names->empty()) return true;
  const bool earlier_store =
      *id == 0 && std::ranges::all_of(kFirstMigrationTables, [&](std::string_view table) {
        return std::ranges::find(*names, table) != names->end();
      });
  if (earlier_store) return true;
  return std::unexpected(StoreOpenFailure{StoreTrouble::Foreign,
                                          AppError::db("the file holds another program's data")});
}

// SQLite's quick check of every page: anything but one "ok" row is damage.
Checked check_pages(Conn& c) {
  auto rows = c.query("PRAGMA quick_check", [](Statement& s) { return s.text(0); });
  if (!rows) return std::unexpected(trouble_of(rows.error()));
  if (rows->size() == 1 && rows->front() == "ok") return {};
  return std::unexpected(StoreOpenFailure{
      StoreTrouble::Damaged,
      AppError::db(rows->empty() ? "the check of the file found no answer" : rows->front())});
}

// The wait on another process's lock while the store opens: SQLite's busy handler.
struct LockWait {
  Clock* clock;
  Clock::duration limit;
  const std::function<void()>* while_waiting;
  Clock::time_point began{};
};

constexpr auto kOrdinaryBusyTimeout = std::chrono::milliseconds(5000);
constexpr auto kBusyRetryEvery = std::chrono::milliseconds(20);

int wait_on_lock(void* data, int retries) {
  auto& wait = *static_cast<LockWait*>(data);
  const auto now = wait.clock->now();
  if (retries == 0) wait.began = now;
  const auto waited = now - wait.began;
  if (waited >= wait.limit) return 0;
  if (waited >= kOrdinaryBusyTimeout && *wait.while_waiting) (*wait.while_waiting)();
  wait.clock->sleep_for(kBusyRetryEvery, {});
  return 1;
}

// Runs `steps` with the wait on another process's lock that `options` asks for, then puts the
// ordinary busy time-out back.
template <typename F>
Checked with_lock_wait(sqlite3* raw, const StoreOpenOptions& options, F&& steps) {
  auto clock = options.clock ? options.clock : steady_clock();
  LockWait wait{clock.get(), std::max<Clock::duration>(options.lock_wait, kOrdinaryBusyTimeout),
                &options.while_waiting};
  sqlite3_busy_handler(raw, wait_on_lock, &wait);
  Checked done = steps();
  sqlite3_busy_timeout(raw, static_cast<int>(kOrdinaryBusyTimeout.count()));
  return done;
}

// The checks, on a connection of their own that runs no pragma that writes and never folds a
// log into the file when it closes. Returns whether the mark must still be written.
std::expected<bool, StoreOpenFailure> check_file(const std::filesystem::path& path,
                                                 const StoreOpenOptions& options) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    StoreOpenFailure failure = trouble_of(app_error_from_db(raw, rc));
    sqlite3_close(raw);
    return std::unexpected(std::move(failure));
  }
  sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  bool unmarked = false;
  Checked checked;
  {
    Conn c(raw);
    checked = with_lock_wait(raw, options, [&]() -> Checked {
      if (sqlite3_db_readonly(raw, "main") == 1)
        return std::unexpected(StoreOpenFailure{
            StoreTrouble::Unopenable, AppError::db("attempt to write a readonly database")});
      auto owner = check_owner(c);
      if (!owner) return std::unexpected(owner.error());
      unmarked = *owner;
      return check_pages(c);
    });
  }
  sqlite3_close(raw);
  if (!checked) return std::unexpected(checked.error());
  return unmarked;
}

// Everything that writes, once the checks have passed.
Checked prepare_store(Db& db, bool unmarked, const std::filesystem::path& root,
                      const StoreOpenOptions& options) {
  return db.with([&](Conn& c) {
    return with_lock_wait(c.raw(), options, [&]() -> Checked {
      auto step = [&](Status s) -> Checked {
        if (!s) return std::unexpected(trouble_of(s.error()));
        return {};
      };
      if (unmarked) {
        if (auto r = step(c.exec(fmt::format("PRAGMA application_id = {}", kStoreApplicationId)));
            !r)
          return r;
      }
      if (auto r = step(migrate(c)); !r) return r;
      if (auto r = step(seed(c, root)); !r) return r;
      return step(recover(c));
    });
  });
}

}  // namespace

// A store file of 0 bytes with no log beside it that holds anything: something cut the
// person's store short. SQLite would take it for a new store and the loss would go unsaid.
bool store_file_emptied(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec || !fs::is_regular_file(status) || fs::file_size(path, ec) != 0 || ec) return false;
  fs::path log = path;
  log += "-wal";
  const auto log_size = fs::file_size(log, ec);
  return ec || log_size == 0;
}

std::expected<DbPtr, StoreOpenFailure> open_database_checked(
    const std::filesystem::path& path, const std::filesystem::path& download_root,
    const StoreOpenOptions& options) {
  if (store_file_emptied(path))
    return std::unexpected(
        StoreOpenFailure{StoreTrouble::Empty, AppError::db("the file is empty (0 bytes)")});
  settle_store_file(path);
  auto unmarked = check_file(path, options);
  if (!unmarked) return std::unexpected(unmarked.error());
  auto db = Db::open_raw(path.string());
  if (!db) return std::unexpected(trouble_of(db.error()));
  if (auto r = prepare_store(**db, *unmarked, download_root, options); !r)
    return std::unexpected(r.error());
  return *db;
}

Status fold_store_log(Db& db) {
  return db.with([](Conn& c) -> Status {
    const int rc =
        sqlite3_wal_checkpoint_v2(c.raw(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    // Busy: a reader in another process still needs part of the log; that part stays safe in
    // it and the next open folds it.
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) return fail(app_error_from_db(c.raw(), rc));
    return {};
  });
}

Result<DbPtr> open_database(const std::filesystem::path& path,
                            const std::filesystem::path& download_root) {
  auto db = open_database_checked(path, download_root);
  if (!db) return fail(db.error().error);
  return *db;
}

}  // namespace ovik
