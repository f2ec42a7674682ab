/*
 * Checks how a store file is opened: new files get the schema and seed rows, older ones are
 * migrated, rows left in the middle of work are reset, and unusable files are refused with a
 * reason. Tests of older stores build the file with store_at_version, change it through that
 * handle, let the handle go at the end of a block and only then open the file again. After a
 * refusal the file is looked at through Db::open_raw or as bytes, because a normal open would try
 * to change it. Later tests cover locks, a full disk, file modes and folding the log.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "core/ids.hpp"
#include "store/open.hpp"
#include "store/schema.hpp"
#include "support/temp_store.hpp"
#include "support/test_clock.hpp"

using namespace ovik;
using ovik::test::scalar;
using ovik::test::store_at_version;
using ovik::test::TempDir;
using ovik::test::TempStore;

namespace {

Status exec(Db& db, std::string_view sql) {
  return db.with([&](Conn& c) { return c.exec(sql); });
}

// A failed query comes back as its message in angle brackets, so a comparison fails with the
// reason in view and does not crash.
std::string text(Db& db, std::string_view sql) {
  auto r =
      db.with([&](Conn& c) { return c.query_one(sql, [](Statement& s) { return s.text(0); }); });
  return r ? *r : "<" + r.error().message() + ">";
}

// Every table, index and column of the file, so that two stores can be compared.
std::vector<std::string> schema_of(Db& db) {
  // Names starting with sqlite_ belong to SQLite itself and are left out. Tables and indexes are
  // compared by their stored SQL text, so a migrated store must end with the same wording as a new
  // one.
  auto r = db.with([](Conn& c) {
    return c.query(
        "SELECT type || ' ' || name || ': ' || coalesce(sql, '') FROM sqlite_master "
        "WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name",
        [](Statement& s) { return s.text(0); });
  });
  return r ? *r : std::vector<std::string>{r.error().message()};
}

std::map<std::string, int64_t> column_counts(Db& db) {
  auto r = db.with([](Conn& c) {
    return c.query(
        "SELECT m.name, count(*) FROM sqlite_master m, pragma_table_info(m.name) "
        "WHERE m.type = 'table' GROUP BY m.name",
        [](Statement& s) {
          return std::pair{s.text(0), s.i64(1)};
        });
  });
  std::map<std::string, int64_t> out;
  if (r)
    for (auto& [k, v] : *r) out[k] = v;
  return out;
}

// ?6 fills both created_at and updated_at, and completed_at only for a complete row. A failing
// ASSERT_TRUE leaves this function alone, not the calling test.
void insert_download(Db& db, std::string_view id, std::string_view url, std::string_view name,
                     std::string_view status, int64_t created, std::string_view dir = "/d") {
  auto r = db.with([&](Conn& c) {
    return c.run(
        "INSERT INTO downloads (id, url, file_name, save_dir, status, created_at, updated_at, "
        "completed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, CASE WHEN ?5 = 'complete' THEN ?6 END)",
        id, url, name, dir, status, created);
  });
  ASSERT_TRUE(r) << r.error().message();
}

}  // namespace

TEST(OpenDatabase, NewStoreHasTheSchemaAndTheSeed) {
  TempStore s;
  ASSERT_TRUE(s.db);
  EXPECT_EQ(scalar(*s, "PRAGMA user_version"), kSchemaVersion);
  EXPECT_EQ(text(*s, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar(*s, "PRAGMA foreign_keys"), 1);

  // Columns per table. A migration that adds a table or a column has to be matched here.
  const std::map<std::string, int64_t> columns = {
      {"categories", 9},     {"queues", 10},        {"schedules", 14},    {"site_logins", 6},
      {"server_limits", 5},  {"catch_rules", 6},    {"media_streams", 6}, {"downloads", 47},
      {"segments", 7},       {"url_history", 2},    {"settings", 3},      {"packages", 15},
      {"grabbed_links", 20}, {"rules", 9},          {"archive_sets", 13}, {"archive_passwords", 6},
      {"site_accounts", 17}, {"remote_devices", 6}, {"watch_folders", 4}, {"file_removals", 7},
  };
  EXPECT_EQ(column_counts(*s), columns);
  // Counts the indexes created by name; those SQLite makes by itself for PRIMARY KEY and UNIQUE
  // are left out.
  EXPECT_EQ(scalar(*s,
                   "SELECT count(*) FROM sqlite_master WHERE type = 'index' "
                   "AND name NOT LIKE 'sqlite_autoindex%'"),
            31);

  auto cats = s->with([](Conn& c) {
    return c.query(
        "SELECT name, file_types, default_dir, is_builtin, sort_order, created_at, "
        "updated_at FROM categories ORDER BY sort_order",
        [](Statement& st) {
          return std::tuple{st.text(0), st.text(1), st.text(2), st.i64(3),
                            st.i64(4),  st.i64(5),  st.i64(6)};
        });
  });
  ASSERT_TRUE(cats);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"General", "[]"},
      {"Compressed", R"(["zip","rar","7z","gz","tar","bz2","xz","iso"])"},
      {"Documents", R"(["pdf","doc","docx","xls","xlsx","ppt","pptx","txt","epub","csv"])"},
      {"Music", R"(["mp3","flac","wav","aac","ogg","m4a","opus"])"},
      {"Video", R"(["mp4","mkv","avi","mov","webm","m4v"])"},
      {"Programs", R"(["exe","msi","dmg","pkg","deb","rpm","appimage","apk"])"},
  };
  ASSERT_EQ(cats->size(), expected.size());
  // One time for the whole seed: the first category's created_at is what the other categories and
  // the seeded settings are held to.
  const int64_t seeded_at = std::get<5>((*cats)[0]);
  for (size_t i = 0; i < expected.size(); ++i) {
    auto& [name, types, dir, builtin, order, created, updated] = (*cats)[i];
    EXPECT_EQ(name, expected[i].first);
    EXPECT_EQ(types, expected[i].second) << name;
    // General saves straight into the download root, the others into a folder of their own name,
    // such as Music below the root.
    EXPECT_EQ(dir, (i == 0 ? s.download_root : s.download_root / name).string());
    EXPECT_EQ(builtin, 1);
    EXPECT_EQ(order, static_cast<int64_t>(i));
    EXPECT_EQ(created, seeded_at);
    EXPECT_EQ(updated, seeded_at);
  }
  EXPECT_FALSE(std::filesystem::exists(s.download_root)) << "category folders are not created";

  // One enabled file-type rule per file type, matching the categories' lists.
  EXPECT_EQ(scalar(*s, "SELECT count(*) FROM catch_rules WHERE kind = 'file_type' AND enabled = 1"),
            39);
  EXPECT_EQ(scalar(*s, "SELECT count(*) FROM catch_rules"), 39);
  // No pattern may lie outside the lists. With 39 rules for 39 types and no pattern allowed twice,
  // each type then has its rule.
  EXPECT_EQ(scalar(*s,
                   "SELECT count(*) FROM catch_rules WHERE pattern NOT IN "
                   "(SELECT j.value FROM categories, json_each(file_types) j)"),
            0);

  EXPECT_EQ(text(*s,
                 "SELECT group_concat(name || '/' || kind || '/' || is_builtin || '/' || "
                 "max_concurrent || '/' || retry_delay_s, ', ') FROM "
                 "(SELECT * FROM queues ORDER BY created_at, name)"),
            "Main queue/download/1/3/30, Sync queue/sync/1/3/30");

  auto settings = s->with([](Conn& c) {
    return c.query("SELECT key, value, updated_at FROM settings ORDER BY key", [](Statement& st) {
      return std::tuple{st.text(0), st.text(1), st.i64(2)};
    });
  });
  ASSERT_TRUE(settings);
  const std::map<std::string, std::pair<std::string, bool>> want = {
      // key: stored text, written by the seed (true) or by a migration (false, updated_at 0)
      {"connections_per_download", {"8", true}},
      {"min_split_bytes", {"1048576", true}},
      {"show_file_info_dialog", {"true", true}},
      {"show_progress_dialog", {"\"normal\"", true}},
      {"show_complete_dialog", {"true", true}},
      {"theme", {"\"system\"", true}},
      {"max_parallel_downloads", {"3", false}},
      {"global_speed_limit_bps", {"null", false}},
      {"clipboard_watch", {"false", false}},
      {"grabber_auto_confirm", {"false", false}},
      {"grabber_auto_start", {"true", false}},
      {"grabber_check_online", {"true", false}},
      {"auto_extract", {"true", false}},
      {"delete_archive_after_extract", {"false", false}},
      {"extract_into_subfolder", {"true", false}},
      {"notify_on_finish", {"true", false}},
      {"remote_enabled", {"false", false}},
      {"grabber_auto_confirm_delay_s", {"5", false}},
  };
  // Equal sizes plus a successful lookup of each stored key mean that the two sets of 18 keys are
  // the same.
  ASSERT_EQ(settings->size(), want.size());
  for (auto& [key, value, at] : *settings) {
    auto it = want.find(key);
    ASSERT_NE(it, want.end()) << key;
    EXPECT_EQ(value, it->second.first) << key;
    // An updated_at of 0 marks a default put in by a migration and keeps it apart from the values
    // of the seed.
    EXPECT_EQ(at, it->second.second ? seeded_at : 0) << key;
  }
}

TEST(OpenDatabase, ReopeningAStoreSeedsNothingAgain) {
  TempStore s;
  ASSERT_TRUE(s.db);
  // Dropping the handle closes the store before it is opened again. The second open gets another
  // root, and still no category may be added for it.
  s.db.reset();
  auto again = open_database(s.db_path, s.dir / "elsewhere");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(scalar(**again, "SELECT count(*) FROM categories"), 6);
  EXPECT_EQ(scalar(**again, "SELECT count(*) FROM queues"), 2);
  EXPECT_EQ(scalar(**again, "SELECT count(*) FROM catch_rules"), 39);
}

TEST(OpenDatabase, EveryOlderVersionMigratesToTheSameSchema) {
  TempStore fresh;
  ASSERT_TRUE(fresh.db);
  // A new store is the measure: a file migrated from any earlier version must match it entry by
  // entry.
  const auto want = schema_of(*fresh);
  for (int64_t version = 1; version < kSchemaVersion; ++version) {
    SCOPED_TRACE(version);
    TempDir dir;
    {
      // This handle ends with the block, so the migration runs on a file that no one else has
      // open.
      auto old = store_at_version(dir / "downloads.db", version);
      ASSERT_TRUE(old);
      insert_download(*old, "d1", "https://example.com/a.zip", "a.zip", "paused", 100);
      // theme is also a key of the seed, so its value and its time of 7 show whether the seed
      // overwrites what is there.
      ASSERT_TRUE(exec(*old, "INSERT INTO settings VALUES ('theme', '\"dark\"', 7)"));
    }
    auto db = open_database(dir / "downloads.db", dir / "root");
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_EQ(scalar(**db, "PRAGMA user_version"), kSchemaVersion);
    EXPECT_EQ(schema_of(**db), want);
    // The old rows stay; a store without categories is seeded, a set key keeps its value.
    EXPECT_EQ(text(**db, "SELECT file_name || ' ' || status FROM downloads"), "a.zip paused");
    EXPECT_EQ(text(**db, "SELECT value || ' ' || updated_at FROM settings WHERE key = 'theme'"),
              "\"dark\" 7");
    EXPECT_EQ(scalar(**db, "SELECT count(*) FROM categories"), 6);
    // The stored theme plus the 17 other keys of a new store.
    EXPECT_EQ(scalar(**db, "SELECT count(*) FROM settings"), 18);
    // A version 1 store has no packages yet, so the migration makes one for its download. Stores
    // from version 2 on are past that step, and their download stays without one.
    EXPECT_EQ(scalar(**db, "SELECT count(*) FROM packages"), version == 1 ? 1 : 0);
  }
}

TEST(OpenDatabase, MigrationTwoMakesOnePackagePerDownloadInCreationOrder) {
  TempDir dir;
  {
    auto old = store_at_version(dir / "downloads.db", 1);
    ASSERT_TRUE(old);
    ASSERT_TRUE(exec(*old,
                     "INSERT INTO categories (id, name, default_dir, created_at, updated_at) "
                     "VALUES ('c1', 'Mine', '/m', 1, 1)"));
    // Inserted newest first, so places that followed insertion would come out the wrong way round.
    insert_download(*old, "late", "https://example.com/b", "b.bin", "complete", 200, "/x");
    insert_download(*old, "early", "https://example.com/a", "a.bin", "error", 100, "/y");
    ASSERT_TRUE(exec(*old, "UPDATE downloads SET category_id = 'c1' WHERE id = 'late'"));
  }
  auto db = open_database(dir / "downloads.db", dir / "root");
  ASSERT_TRUE(db) << db.error().message();
  auto rows = (*db)->with([](Conn& c) {
    return c.query(
        "SELECT p.id, p.name, p.save_dir, p.source, p.stage, coalesce(p.category_id, '-'), "
        "p.priority, p.sort_order, p.created_at, p.updated_at, d.package_id "
        "FROM packages p JOIN downloads d ON d.package_id = p.id ORDER BY p.sort_order",
        [](Statement& s) {
          return fmt::format("{} {} {} {} {} {} {} {} {} {} {}", s.text(0), s.text(1), s.text(2),
                             s.text(3), s.text(4), s.text(5), s.i64(6), s.i64(7), s.i64(8),
                             s.i64(9), s.text(10));
        });
  });
  ASSERT_TRUE(rows);
  // The id is 'pkg-' plus the download's id, and name, folder and times come from the download.
  // Time 100 comes before 200, so early gets place 1. Only late has a category to pass on; early
  // shows '-'.
  EXPECT_EQ(*rows, (std::vector<std::string>{
                       "pkg-early a.bin /y manual downloads - 0 1 100 100 pkg-early",
                       "pkg-late b.bin /x manual downloads c1 0 2 200 200 pkg-late",
                   }));
  // Existing categories mean an existing store: nothing is seeded.
  EXPECT_EQ(scalar(**db, "SELECT count(*) FROM categories"), 1);
  EXPECT_EQ(scalar(**db, "SELECT count(*) FROM queues"), 0);
}

TEST(OpenDatabase, MigrationTwoFillsHostAndKeyOfOldRows) {
  TempDir dir;
  {
    auto old = store_at_version(dir / "downloads.db", 1);
    ASSERT_TRUE(old);
    // The key is reached by lower-casing the host, dropping the default port 443 and the fragment,
    // and sorting b=2&a=1 into a=1&b=2.
    insert_download(*old, "a", "https://Example.COM:443/f.zip?b=2&a=1#part", "f.zip", "paused", 1);
    // Not a URL: the host becomes empty text and the key is the input without its outer blanks.
    insert_download(*old, "b", "  not a link\t", "g.zip", "paused", 2);
  }
  auto db = open_database(dir / "downloads.db", dir / "root");
  ASSERT_TRUE(db) << db.error().message();
  auto rows = (*db)->with([](Conn& c) {
    // quote() shows empty text as '' and a missing value as NULL, which keeps the two apart in the
    // comparison.
    return c.query("SELECT quote(host), quote(url_key) FROM downloads ORDER BY id",
                   [](Statement& s) { return s.text(0) + " " + s.text(1); });
  });
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<std::string>{"'example.com' 'https://example.com/f.zip?a=1&b=2'",
                                             "'' 'not a link'"}));
}

TEST(OpenDatabase, AFailingBackfillFailsMigrationTwoAsAWhole) {
  TempDir dir;
  {
    auto old = store_at_version(dir / "downloads.db", 1);
    ASSERT_TRUE(old);
    insert_download(*old, "a", "https://example.com/f", "f", "paused", 1);
    // Fires only when an update gives a row a key, so the failure comes in the backfill and not
    // when the row is inserted.
    ASSERT_TRUE(exec(*old,
                     "CREATE TRIGGER refuse BEFORE UPDATE ON downloads "
                     "WHEN new.url_key IS NOT NULL BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  auto db = open_database(dir / "downloads.db", dir / "root");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), AppError::db("refused"));
  // open_raw does not migrate, so it shows what the failed open left behind.
  auto raw = Db::open_raw((dir / "downloads.db").string());
  ASSERT_TRUE(raw);
  EXPECT_EQ(scalar(**raw, "PRAGMA user_version"), 1);
  // The packages table belongs to the same migration and has to be gone with it.
  EXPECT_EQ(scalar(**raw, "SELECT count(*) FROM sqlite_master WHERE name = 'packages'"), 0);
}

TEST(OpenDatabase, SeedFoldersAreStoredAsUnicodeText) {
  TempDir dir;
  // A folder name may hold the byte 0xff, but UTF-8 text may not; the stored path has U+FFFD (ef
  // bf bd) in its place.
  auto db = open_database(dir / "downloads.db", dir / "d\xffl");
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(text(**db, "SELECT default_dir FROM categories WHERE name = 'Music'"),
            (dir / "d\xef\xbf\xbdl" / "Music").string());
}

TEST(OpenDatabase, AStoreOfANewerReleaseOpensUntouched) {
  TempDir dir;
  std::vector<std::string> before;
  {
    auto newer = store_at_version(dir / "downloads.db", 5);
    ASSERT_TRUE(newer);
    // Makes the store look newer than this program: a table it does not know and a user_version of
    // 9.
    ASSERT_TRUE(exec(*newer,
                     "INSERT INTO categories (id, name, default_dir, created_at, "
                     "updated_at) VALUES ('c1', 'Mine', '/m', 1, 1);"
                     "CREATE TABLE from_the_future (x INTEGER);"
                     "PRAGMA user_version = 9;"));
    before = schema_of(*newer);
  }
  auto db = open_database(dir / "downloads.db", dir / "root");
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(scalar(**db, "PRAGMA user_version"), 9);
  EXPECT_EQ(schema_of(**db), before);
  EXPECT_EQ(scalar(**db, "SELECT count(*) FROM categories"), 1);
  EXPECT_EQ(scalar(**db, "SELECT count(*) FROM queues"), 0);
  // Of the 18 settings in a new store these are the 12 written by migrations; the seed's six are
  // missing because nothing was seeded.
  EXPECT_EQ(scalar(**db, "SELECT count(*) FROM settings"), 12);
}

TEST(OpenDatabase, AFailingMigrationLeavesThePreviousVersion) {
  TempDir dir;
  {
    auto old = store_at_version(dir / "downloads.db", 3);
    ASSERT_TRUE(old);
    // Migration 4 adds this column: its batch fails halfway, after nothing of it may remain.
    ASSERT_TRUE(exec(*old, "ALTER TABLE site_accounts ADD COLUMN user_agent TEXT"));
  }
  auto db = open_database(dir / "downloads.db", dir / "root");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().code(), "db");
  EXPECT_TRUE(db.error().message().starts_with("Database error: ")) << db.error().message();

  auto raw = Db::open_raw((dir / "downloads.db").string());
  ASSERT_TRUE(raw);
  EXPECT_EQ(scalar(**raw, "PRAGMA user_version"), 3);
  // These columns would be traces of the failed batch; a user_version of 3 alone would not show
  // that they were rolled back.
  EXPECT_EQ(scalar(**raw,
                   "SELECT count(*) FROM pragma_table_info('site_accounts') "
                   "WHERE name IN ('secret_enc', 'check_url')"),
            0);
  EXPECT_EQ(scalar(**raw, "SELECT count(*) FROM categories"), 0) << "no seed after a failure";
}

TEST(OpenDatabase, UnopenableFilesFailAsDbErrors) {
  TempDir dir;
  // Plain text without SQLite's header; the other path lies in a folder that does not exist. Both
  // must end as a 'db' error and not as a new store.
  std::ofstream(dir / "junk.db") << "this is not a database file, not even close to one....";
  for (const auto& path : {dir / "missing" / "downloads.db", dir / "junk.db"}) {
    auto db = open_database(path, dir.path());
    ASSERT_FALSE(db) << path;
    EXPECT_EQ(db.error().code(), "db");
    EXPECT_TRUE(db.error().message().starts_with("Database error: ")) << db.error().message();
  }
}

TEST(OpenDatabase, RowsLeftMidFlightAreRecovered) {
  TempStore s;
  ASSERT_TRUE(s.db);
  const std::vector<std::pair<std::string, std::string>> statuses = {
      // status left behind -> status after the next open
      {"downloading", "paused"},
      {"probing", "paused"},
      {"merging", "paused"},
      {"queued", "paused"},
      {"paused", "paused"},
      {"error", "error"},
      {"needs_refresh", "needs_refresh"},
      {"complete", "complete"},
  };
  // updated_at starts at 1000 + i, so its later value tells whether the recovery wrote the row.
  for (size_t i = 0; i < statuses.size(); ++i)
    insert_download(*s, statuses[i].first, "https://example.com/" + statuses[i].first,
                    statuses[i].first + ".bin", statuses[i].first, 1000 + i);
  // Each table gets one row in the middle of work and at least one at rest, to show that the
  // recovery picks its rows by status.
  ASSERT_TRUE(exec(*s,
                   "INSERT INTO segments (download_id, start_byte, end_byte, downloaded_bytes, "
                   "status, updated_at) VALUES ('downloading', 0, 99, 40, 'active', 5), "
                   "('downloading', 100, 199, 100, 'done', 6), ('paused', 0, NULL, 7, 'error', 8);"
                   "INSERT INTO packages (id, name, save_dir, created_at, updated_at) "
                   "VALUES ('p', 'p', '/d', 1, 1);"
                   "INSERT INTO grabbed_links (id, package_id, url, url_key, name, host, "
                   "availability, created_at) VALUES "
                   "('g1', 'p', 'u', 'u', 'n', 'h', 'checking', 1), "
                   "('g2', 'p', 'u', 'u', 'n', 'h', 'online', 1);"
                   "INSERT INTO archive_sets (id, package_id, kind, name, first_part, status, "
                   "progress, created_at, updated_at) VALUES "
                   "('a1', 'p', 'zip', 'a', '/d/a.zip', 'extracting', 0.4, 1, 1), "
                   "('a2', 'p', 'zip', 'b', '/d/b.zip', 'done', 1, 1, 1);"
                   "INSERT INTO site_accounts (id, host_pattern, username, status, last_error, "
                   "last_checked_at, created_at, updated_at) VALUES "
                   "('s1', 'a.com', 'u', 'checking', 'old', 9, 1, 1), "
                   "('s2', 'b.com', 'u', 'valid', NULL, 9, 1, 1);"));
  // Closing with these states still stored looks to the next open like a program that stopped in
  // the middle of its work.
  s.db.reset();

  const int64_t before = now_ms();
  auto db = open_database(s.db_path, s.download_root);
  ASSERT_TRUE(db) << db.error().message();
  for (size_t i = 0; i < statuses.size(); ++i) {
    auto [status, updated] = *(*db)->with([&](Conn& c) {
      return c.query_one(
          "SELECT status, updated_at FROM downloads WHERE id = ?1",
          [](Statement& st) {
            return std::pair{st.text(0), st.i64(1)};
          },
          statuses[i].first);
    });
    EXPECT_EQ(status, statuses[i].second) << statuses[i].first;
    // An untouched status must keep its time: the paused row has index 4 and stays at 1004.
    // Changed rows carry the time of the open.
    if (statuses[i].first == statuses[i].second)
      EXPECT_EQ(updated, static_cast<int64_t>(1000 + i)) << statuses[i].first;
    else
      EXPECT_GE(updated, before) << statuses[i].first;
  }
  // The active segment becomes pending but keeps its 40 bytes and its time of 5, so no progress is
  // lost; done and error stay.
  EXPECT_EQ(text(**db,
                 "SELECT group_concat(status || ':' || downloaded_bytes || ':' || updated_at, "
                 "' ') FROM (SELECT * FROM segments ORDER BY id)"),
            "pending:40:5 done:100:6 error:7:8");
  EXPECT_EQ(text(**db,
                 "SELECT group_concat(availability, ' ') FROM "
                 "(SELECT * FROM grabbed_links ORDER BY id)"),
            "unknown online");
  // Progress goes from 0.4 back to 0: an interrupted extraction waits to start over.
  EXPECT_EQ(text(**db,
                 "SELECT group_concat(status || ':' || progress, ' ') FROM "
                 "(SELECT * FROM archive_sets ORDER BY id)"),
            "waiting:0.0 done:1.0");
  // In SQL a NULL makes the whole joined text NULL and group_concat skips it, so s2, which has no
  // last_error, is filtered out here and read on its own below.
  EXPECT_EQ(text(**db,
                 "SELECT group_concat(status || ':' || last_error || ':' || last_checked_at, ' ') "
                 "FROM (SELECT * FROM site_accounts WHERE last_error IS NOT NULL ORDER BY id)"),
            "unchecked:old:9");
  EXPECT_EQ(text(**db, "SELECT status FROM site_accounts WHERE id = 's2'"), "valid");
}

TEST(Schema, ConstraintsAndDeleteRules) {
  TempStore s;
  ASSERT_TRUE(s.db);
  // Unfinished downloads may not share a file name in one folder, whatever its letter case.
  insert_download(*s, "d1", "https://e/a", "a.zip", "paused", 1);
  EXPECT_FALSE(exec(*s,
                    "INSERT INTO downloads (id, url, file_name, save_dir, created_at, "
                    "updated_at) VALUES ('d2', 'u', 'A.ZIP', '/d', 1, 1)"));
  // Completed rows are outside the rule, so these two may share the name with d1; d5 is unfinished
  // but lies in another folder.
  insert_download(*s, "d3", "https://e/a", "A.zip", "complete", 2);
  insert_download(*s, "d4", "https://e/a", "a.ZIP", "complete", 3);
  insert_download(*s, "d5", "https://e/a", "a.zip", "paused", 4, "/other");

  // A closed segment holds at most its own length.
  EXPECT_TRUE(exec(*s,
                   "INSERT INTO segments (download_id, start_byte, end_byte, downloaded_bytes, "
                   "updated_at) VALUES ('d1', 0, 99, 100, 1)"));
  // end_byte is inclusive: 100 to 199 is 100 bytes, so 101 is refused, while 100 bytes in 0 to 99
  // were accepted above.
  EXPECT_FALSE(exec(*s,
                    "INSERT INTO segments (download_id, start_byte, end_byte, "
                    "downloaded_bytes, updated_at) VALUES ('d1', 100, 199, 101, 1)"));
  // Settings hold JSON only; catch rules are one per kind and pattern in any case.
  auto bad = exec(*s, "INSERT INTO settings VALUES ('x', 'normal', 1)");
  // The bare word normal is not JSON; as a JSON string it would carry double quotes inside the
  // stored text.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), "db");
  // The seed already holds zip, and the comparison ignores case.
  EXPECT_FALSE(exec(*s,
                    "INSERT INTO catch_rules (id, kind, pattern, created_at, updated_at) "
                    "VALUES ('r', 'file_type', 'ZIP', 1, 1)"));

  // d5, g and a hang on package p, h on package q, and rule r hides both links, so each delete
  // below has rows to act on and the last one also has a link to spare.
  ASSERT_TRUE(exec(*s,
                   "INSERT INTO categories (id, name, default_dir, created_at, updated_at) "
                   "VALUES ('c', 'Mine', '/m', 1, 1);"
                   "INSERT INTO packages (id, name, save_dir, category_id, created_at, "
                   "updated_at) VALUES ('p', 'p', '/d', 'c', 1, 1), ('q', 'q', '/d', 'c', 1, 1);"
                   "INSERT INTO rules (id, kind, name, created_at, updated_at) "
                   "VALUES ('r', 'filter', 'f', 1, 1);"
                   "UPDATE downloads SET package_id = 'p', category_id = 'c' WHERE id = 'd5';"
                   "INSERT INTO grabbed_links (id, package_id, url, url_key, name, host, "
                   "hidden_by, created_at) VALUES ('g', 'p', 'u', 'u', 'n', 'h', 'r', 1), "
                   "('h', 'q', 'u', 'u', 'n', 'h', 'r', 1);"
                   "INSERT INTO archive_sets (id, package_id, kind, name, first_part, "
                   "created_at, updated_at) VALUES ('a', 'p', 'zip', 'a', '/d/a.zip', 1, 1);"));
  ASSERT_TRUE(exec(*s, "DELETE FROM downloads WHERE id = 'd1'"));
  EXPECT_EQ(scalar(*s, "SELECT count(*) FROM segments"), 0);
  // Links outlive the rule that hid them and lose only the mark; downloads and packages outlive
  // their category in the same way.
  ASSERT_TRUE(exec(*s, "DELETE FROM rules WHERE id = 'r'"));
  EXPECT_EQ(scalar(*s, "SELECT count(*) FROM grabbed_links WHERE hidden_by IS NULL"), 2);
  ASSERT_TRUE(exec(*s, "DELETE FROM categories WHERE id = 'c'"));
  EXPECT_EQ(scalar(*s, "SELECT count(*) FROM downloads WHERE category_id IS NOT NULL"), 0);
  EXPECT_EQ(scalar(*s, "SELECT count(*) FROM packages WHERE category_id IS NOT NULL"), 0);
  // A package takes its links and archive sets with it but not its downloads: d5 stays, with
  // package_id cleared.
  ASSERT_TRUE(exec(*s, "DELETE FROM packages WHERE id = 'p'"));
  EXPECT_EQ(text(*s, "SELECT group_concat(id) FROM grabbed_links"), "h");
  EXPECT_EQ(scalar(*s, "SELECT count(*) FROM archive_sets"), 0);
  EXPECT_EQ(text(*s, "SELECT coalesce(package_id, 'none') FROM downloads WHERE id = 'd5'"), "none");
}

namespace {

// A file that does not exist reads as empty text, so a missing log compares equal to one that is
// still missing.
std::string bytes_of(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Overwrites the first page of `table`'s b-tree in the (closed) store file with garbage.
void damage_table(const std::filesystem::path& file, std::string_view table) {
  // Found through a handle that must be gone before the bytes are written, otherwise its cache or
  // its log could hide or undo the damage.
  int64_t page = 0, page_size = 0;
  {
    auto raw = Db::open_raw(file.string());
    ASSERT_TRUE(raw);
    page =
        scalar(**raw, fmt::format("SELECT rootpage FROM sqlite_master WHERE name = '{}'", table));
    page_size = scalar(**raw, "PRAGMA page_size");
  }  // the one connection: closing it folds the log into the file
  // Page 1 holds the file header and the schema table; overwriting it would damage the whole file,
  // not one table.
  ASSERT_GT(page, 1);
  std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
  // Pages count from 1, so page 3 at 4096 bytes each begins at byte 8192.
  f.seekp((page - 1) * page_size);
  const std::string garbage(static_cast<size_t>(page_size), '\x5a');
  f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

// A statement on a plain connection, with none of the store's pragmas: another program's file.
void raw_exec(const std::filesystem::path& file, const char* sql) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
  sqlite3_close(raw);
}

std::filesystem::perms mode_of(const std::filesystem::path& p) {
  return std::filesystem::status(p).permissions() & std::filesystem::perms::mask;
}

}  // namespace

// What the open refuses, it leaves byte for byte as it found it: the file and its log.
TEST(OpenDatabase, RefusedFilesAreLeftUntouched) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
    StoreTrouble trouble;
  };
  // Returns a maker for one table name; the name is copied into it, as a string_view would not own
  // its text.
  auto ours_with_log_damaged_at = [](std::string_view table) {
    return [table = std::string(table)](const std::filesystem::path& file) {
      {
        auto db = open_database(file, file.parent_path() / "root");
        ASSERT_TRUE(db) << db.error().message();
        for (int i = 0; i < 200; ++i)
          insert_download(**db, fmt::format("d{}", i), "https://example.com/a.zip",
                          fmt::format("a{}.zip", i), "paused", i);
      }
      damage_table(file, table);
      // A later write waits in the log: refusing the file must not fold it in either.
      auto raw = Db::open_raw(file.string());
      ASSERT_TRUE(raw);
      // Without this a log that grew large enough would be copied into the file during the write.
      ASSERT_TRUE(exec(**raw, "PRAGMA wal_autocheckpoint = 0"));
      ASSERT_TRUE(exec(**raw, "UPDATE categories SET sort_order = 7 WHERE name = 'Music'"));
      (*raw)->with([](Conn& c) {
        // The last connection to close normally folds the log into the file and deletes it. This
        // switch keeps the update in the log, so the test can see whether the refused open touches
        // it.
        return sqlite3_db_config(c.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      });
      // Makes sure the log really holds the update; with an empty one the later comparison would
      // prove little.
      ASSERT_GT(std::filesystem::file_size(file.string() + "-wal"), 0u);
    };
  };
  const std::vector<Case> cases = {
      {"another program's tables",
       [](const std::filesystem::path& file) {
         raw_exec(file, "CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('x')");
       },
       StoreTrouble::Foreign},
      {"another program's mark on an empty file",
       [](const std::filesystem::path& file) { raw_exec(file, "PRAGMA application_id = 1234"); },
       StoreTrouble::Foreign},
      {"our tables beside a mark of another program",
       [](const std::filesystem::path& file) {
         // The tables are those of a real store, yet the mark alone makes the file foreign.
         auto raw = store_at_version(file, 5);
         ASSERT_TRUE(raw);
         ASSERT_TRUE(exec(*raw, "PRAGMA application_id = 1234"));
       },
       StoreTrouble::Foreign},
      {"the downloads table damaged", ours_with_log_damaged_at("downloads"), StoreTrouble::Damaged},
      {"the settings table damaged", ours_with_log_damaged_at("settings"), StoreTrouble::Damaged},
      {"not a database",
       [](const std::filesystem::path& file) { std::ofstream(file) << std::string(8192, 'n'); },
       StoreTrouble::Unopenable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir / "downloads.db";
    c.make(file);
    // An ASSERT inside a maker leaves only the maker, so its failure has to be picked up here.
    if (HasFatalFailure()) return;
    const std::string wal = file.string() + "-wal";
    // Both are read before the open, as the open is what might change them.
    const std::string before = bytes_of(file), wal_before = bytes_of(wal);
    auto db = open_database_checked(file, dir / "root");
    EXPECT_FALSE(db) << "opened";
    // Goes on to the next case, since an opened store has no error to read.
    if (db) continue;
    EXPECT_EQ(db.error().trouble, c.trouble) << db.error().error.message();
    EXPECT_EQ(db.error().error.code(), "db");
    // Compared inside EXPECT_TRUE so that a failure does not print whole binary files.
    EXPECT_TRUE(bytes_of(file) == before) << "the file was written";
    EXPECT_TRUE(bytes_of(wal) == wal_before) << "the log was folded or written";
  }
}

// A half-written copy (a disk that filled, a copy cut short) is damage, not an empty store.
TEST(OpenDatabase, ATruncatedStoreIsDamaged) {
  TempDir dir;
  const auto file = dir / "downloads.db";
  {
    auto db = open_database(file, dir / "root");
    ASSERT_TRUE(db);
    for (int i = 0; i < 300; ++i)
      insert_download(**db, fmt::format("d{}", i), "https://example.com/a.zip",
                      fmt::format("a{}.zip", i), "paused", i);
  }
  // The header is in the half that stays and still counts the pages cut off, so the file looks
  // like a database that lacks its end.
  std::filesystem::resize_file(file, std::filesystem::file_size(file) / 2);
  const std::string before = bytes_of(file);
  auto db = open_database_checked(file, dir / "root");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().trouble, StoreTrouble::Damaged) << db.error().error.message();
  EXPECT_TRUE(bytes_of(file) == before);
}

// SQLite's own file system with a disk that has no room left, as a full disk first shows itself
// to a store in WAL mode: growing the shared-memory file fails ("disk I/O error", its errno
// ENOSPC), as measured on a full tmpfs. The default file system while it lives.
class FullDisk {
 public:
  // A null name asks for the default file system, which stays registered beneath this one.
  FullDisk() : base_(sqlite3_vfs_find(nullptr)) {
    // The copy keeps the real functions and the size of the file object; the name, pAppData, xOpen
    // and xGetLastError are replaced below.
    vfs_ = *base_;
    vfs_.zName = "ovik-test-full-disk";
    vfs_.pAppData = this;
    // SQLite takes a plain function pointer, so the lambda captures nothing and finds the object
    // through pAppData.
    vfs_.xOpen = [](sqlite3_vfs* v, sqlite3_filename name, sqlite3_file* file, int flags,
                    int* out) {
      auto* self = static_cast<FullDisk*>(v->pAppData);
      // Called with base_, not v, since pAppData of the copy no longer holds what the real xOpen
      // expects there.
      const int rc = self->base_->xOpen(self->base_, name, file, flags, out);
      if (rc != SQLITE_OK || !file->pMethods) return rc;
      // Taken once from the first file opened. The real method table is constant and shared by
      // other files, so a copy is changed and this file is pointed at the copy.
      if (!self->methods_base_) {
        self->methods_base_ = file->pMethods;
        self->methods_ = *file->pMethods;
        // xShmMap maps the shared index that WAL mode needs; failing it stops the open while plain
        // reads and writes of the file still work.
        self->methods_.xShmMap = [](sqlite3_file*, int, int, int, void volatile**) {
          errno = ENOSPC;
          return SQLITE_IOERR_SHMSIZE;
        };
      }
      // Files with another method table are left as they are, since the copy would not suit them.
      if (file->pMethods == self->methods_base_) file->pMethods = &self->methods_;
      return rc;
    };
    vfs_.xGetLastError = [](sqlite3_vfs*, int, char*) { return ENOSPC; };
    // The 1 makes this the default, so the store picks it up without being told.
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~FullDisk() { sqlite3_vfs_unregister(&vfs_); }
  // SQLite keeps the address of vfs_, and pAppData that of this object, so it must stay where it
  // was made.
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

 private:
  sqlite3_vfs* base_;
  sqlite3_vfs vfs_{};
  const sqlite3_io_methods* methods_base_ = nullptr;
  sqlite3_io_methods methods_{};
};

// The running program says the disk is full; so does a start on it, not "disk I/O error".
TEST(OpenDatabase, AFullDiskAtTheOpenSaysTheDiskIsFull) {
  TempDir dir;
  const auto file = dir / "downloads.db";
  {
    // Made before FullDisk exists, so the store is complete and in WAL mode when the disk fills.
    auto db = open_database(file, dir / "root");
    ASSERT_TRUE(db) << db.error().message();
  }
  FullDisk full;
  // Declared after full and so destroyed before it; a connection must not outlive the method table
  // it uses.
  auto db = open_database_checked(file, dir / "root");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().trouble, StoreTrouble::DiskFull) << db.error().error.message();
  // The wording is SQLite's for a full disk, although the failing call returned an I/O error.
  EXPECT_EQ(db.error().error.message(), "Database error: database or disk is full");
}

TEST(OpenDatabase, StoresAreMarkedAsOursAndEarlierOnesStillOpen) {
  TempStore fresh;
  ASSERT_TRUE(fresh.db);
  EXPECT_EQ(scalar(*fresh, "PRAGMA application_id"), kStoreApplicationId);
  // Every earlier store was made without the mark, at any version, the broken -1 included.
  for (int64_t version : {1, 3, 5, 9, -1}) {
    SCOPED_TRACE(version);
    TempDir dir;
    {
      // A store cannot be built at a version outside the known range, so one of version 5 is made
      // and its number overwritten below, for instance with -1.
      auto old = store_at_version(dir / "downloads.db",
                                  version >= 1 && version <= kSchemaVersion ? version : 5);
      ASSERT_TRUE(old);
      insert_download(*old, "d1", "https://example.com/a.zip", "a.zip", "complete", 100);
      ASSERT_TRUE(exec(*old, fmt::format("PRAGMA user_version = {}", version)));
    }
    // The first start finds no mark and adds it, the second finds it there; both must keep the one
    // download and agree on the version.
    for (int start = 0; start < 2; ++start) {
      auto db = open_database(dir / "downloads.db", dir / "root");
      ASSERT_TRUE(db) << "start " << start << ": " << db.error().message();
      EXPECT_EQ(scalar(**db, "PRAGMA application_id"), kStoreApplicationId);
      // Known versions are migrated to the current one; a negative or newer number stays as it is.
      EXPECT_EQ(scalar(**db, "PRAGMA user_version"),
                version < 0 || version > kSchemaVersion ? version : kSchemaVersion);
      EXPECT_EQ(scalar(**db, "SELECT count(*) FROM downloads"), 1);
    }
  }
}

// Another process in the middle of a write: the open waits as long as it is told, says so once
// the ordinary busy time-out has passed, and opens as soon as the lock goes.
TEST(OpenDatabase, AStoreLockedByAnotherProcessIsWaitedOn) {
  using namespace std::chrono_literals;
  for (bool let_go : {true, false}) {
    SCOPED_TRACE(let_go ? "the lock goes" : "the lock stays");
    TempStore s;
    ASSERT_TRUE(s.db);
    s.db.reset();
    // A plain connection: the callback runs under the store's lock, so it takes no other.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(s.db_path.c_str(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once and holds it until COMMIT or close.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; UPDATE settings SET updated_at = 1", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    // The open gets this clock through its options and the test reads the same one, so both sides
    // measure the same wait.
    auto clock = std::make_shared<ovik::test::TestClock>(ovik::test::TestClock::Instant);
    const auto began = clock->now();
    int told = 0;
    StoreOpenOptions options{
        .lock_wait = 60s,
        .while_waiting =
            [&] {
              // Only the first call is held to this: it must come no sooner than 5 s after the
              // start.
              if (told++ == 0) {
                EXPECT_GE(clock->now() - began, 5s);
              }
              // Lets go at the first call from 20 s on. A second COMMIT would fail without a
              // transaction, so the open must not call back again once the lock is gone.
              if (let_go && clock->now() - began >= 20s) {
                EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
              }
            },
        .clock = clock};
    auto db = open_database_checked(s.db_path, s.download_root, options);
    EXPECT_GT(told, 0);
    if (let_go) {
      ASSERT_TRUE(db) << db.error().error.message();
      // Released at 20 s or soon after, the store must be open before 21 s and not only when the
      // 60 s have run out.
      EXPECT_LT(clock->now() - began, 21s);
      EXPECT_EQ(scalar(**db, "SELECT min(updated_at) FROM settings"), 1);
    } else {
      ASSERT_FALSE(db);
      EXPECT_EQ(db.error().trouble, StoreTrouble::Locked) << db.error().error.message();
      EXPECT_GE(clock->now() - began, 60s);
    }
    // Where the lock stayed, closing rolls the unfinished transaction back.
    sqlite3_close(other);
  }
}

// Download history holds addresses with their tokens: the store's files are the person's alone.
TEST(OpenDatabase, TheStoreFilesAreTheOwnersAlone) {
  namespace fs = std::filesystem;
  const auto alone = fs::perms::owner_read | fs::perms::owner_write;
  // Under umask 022 a new file would normally be readable by everyone, so the tighter mode must
  // come from the store. The old mask is put back at the end because it holds for the whole
  // process.
  const mode_t was = ::umask(022);
  {
    TempStore fresh;
    ASSERT_TRUE(fresh.db);
    // A write makes sure that the log and the shared-memory file are there to be looked at.
    ASSERT_TRUE(exec(*fresh, "UPDATE settings SET updated_at = 2"));
    for (const char* suffix : {"", "-wal", "-shm"}) {
      EXPECT_EQ(mode_of(fresh.db_path.string() + suffix), alone) << suffix;
    }
    // A store an earlier release left open to everyone is tightened at the next start.
    fresh.db.reset();
    // Kept open until the end of the block: closing the last connection would delete the -wal and
    // -shm files whose modes are loosened below.
    auto old = Db::open_raw(fresh.db_path.string());
    ASSERT_TRUE(old);
    ASSERT_TRUE(exec(**old, "UPDATE settings SET updated_at = 3"));
    const auto open_to_all = alone | fs::perms::group_read | fs::perms::others_read;
    for (const char* suffix : {"", "-wal", "-shm"})
      fs::permissions(fresh.db_path.string() + suffix, open_to_all);
    auto db = open_database(fresh.db_path, fresh.download_root);
    ASSERT_TRUE(db) << db.error().message();
    for (const char* suffix : {"", "-wal", "-shm"}) {
      EXPECT_EQ(mode_of(fresh.db_path.string() + suffix), alone) << suffix;
    }
  }
  ::umask(was);
}

// Folding the log leaves every write so far in the file itself, even with a reader elsewhere.
TEST(OpenDatabase, FoldingTheLogLeavesEveryWriteInTheFile) {
  TempStore s;
  ASSERT_TRUE(s.db);
  // Stays connected through the fold, so the store is not the only user of the log.
  auto reader = Db::open_raw(s.db_path.string());
  ASSERT_TRUE(reader);
  EXPECT_EQ(scalar(**reader, "SELECT count(*) FROM categories"), 6);
  ASSERT_TRUE(exec(*s, "UPDATE settings SET value = '\"light\"' WHERE key = 'theme'"));
  const std::string wal = s.db_path.string() + "-wal";
  ASSERT_GT(std::filesystem::file_size(wal), 0u);
  ASSERT_TRUE(fold_store_log(*s.db));
  // The log is cut to nothing, not merely copied over.
  EXPECT_EQ(std::filesystem::file_size(wal), 0u);

  // The file alone, without its log, holds the last write.
  auto copy = s.dir / "copy.db";
  // Only the main file is copied, so a write still waiting in the log would be missing from the
  // copy.
  std::filesystem::copy_file(s.db_path, copy);
  auto db = Db::open_raw(copy.string());
  ASSERT_TRUE(db);
  EXPECT_EQ(text(**db, "SELECT value FROM settings WHERE key = 'theme'"), "\"light\"");
  // The store goes on after the fold.
  EXPECT_TRUE(exec(*s, "UPDATE settings SET value = '\"dark\"' WHERE key = 'theme'"));
}
