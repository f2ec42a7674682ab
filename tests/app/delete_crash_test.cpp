// Deleting downloads through a kill: a child process deletes two finished downloads (with their
// files) and a paused one (with its partial file) and is killed with SIGKILL at a point chosen
// by a hook in the store: while the first row's delete runs, or just after the rows' delete has
// committed, before any file went. After each kill, every row left must still tell the truth (a
// "complete" row has its file, a paused row its partial file), and the files of the rows that
// went are removed at the next start, except a file that took one's name meanwhile.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "app/commands/downloads.hpp"
#include "engine/engine.hpp"
#include "engine/own_files.hpp"
#include "store/download_files.hpp"
#include "store/downloads.hpp"
#include "store/open.hpp"
#include "support/child_process.hpp"
#include "support/event_log.hpp"
#include "support/temp_store.hpp"

namespace ovik::app {
namespace {

namespace fs = std::filesystem;

void kill_this_process(sqlite3_context*, int, sqlite3_value**) {
  ::raise(SIGKILL);
}

int kill_after_commit(void*, sqlite3*, const char*, int) {
  ::raise(SIGKILL);
  return SQLITE_OK;
}

// Arms the kill on the store's connection: "in_delete" dies inside the first delete of a
// download row, before it commits; "after_commit" dies once the first write has committed.
Status arm_kill(Db& db, std::string_view point) {
  return db.with([&](Conn& c) -> Status {
    if (point == "after_commit") {
      sqlite3_wal_hook(c.raw(), kill_after_commit, nullptr);
      return {};
    }
    sqlite3_create_function(c.raw(), "kill_this_process", 0, SQLITE_UTF8, nullptr,
                            kill_this_process, nullptr, nullptr);
    return c.exec(
        "CREATE TEMP TRIGGER kill_in_delete BEFORE DELETE ON main.downloads "
        "BEGIN SELECT kill_this_process(); END");
  });
}

int delete_killed_child() {
  const fs::path dir = std::getenv("OVIK_DELETE_DIR");
  auto db = open_database(dir / "downloads.db", dir / "root");
  if (!db) return 2;
  ovik::test::EventLog sink;
  auto engine = Engine::create(sink, *db, EngineOptions{});
  if (!engine) return 3;
  if (!arm_kill(**db, std::getenv("OVIK_DELETE_KILL_AT"))) return 4;
  const std::vector<std::string> ids = {"done", "paused", "replaced"};
  (void)delete_downloads(*engine, ids, true);
  return 0;  // not reached: the hook kills the process
}
OVIK_CHILD_ROLE(delete_killed, delete_killed_child);

// A row with the file it made: `id`.bin.part while paused, `id`.bin once complete.
void add_row(Db& db, const std::string& id, const fs::path& dir, std::string_view status) {
  NewDownloadRow row;
  row.id = id;
  row.url = "https://example.com/" + id;
  row.file_name = id + ".bin";
  row.save_dir = dir.string();
  row.status = DownloadStatus::Paused;
  ASSERT_TRUE(insert_download(db, row));
  const fs::path part = dir / (id + ".bin.part");
  std::ofstream(part) << (status == "complete" ? "the whole file" : "half");
  ASSERT_TRUE(set_download_part_file(db, id, part.string(), regular_file_at(part)->id));
  if (status == "complete") {
    fs::rename(part, dir / row.file_name);
    ASSERT_TRUE(db.with([&](Conn& c) {
      return c.run(
          "UPDATE downloads SET status = 'complete', completed_at = 1, temp_path = NULL "
          "WHERE id = ?1",
          id);
    }));
  }
}

TEST(DeleteThroughAKill, EveryRowLeftStillHasItsFile) {
  for (const char* point : {"in_delete", "after_commit"}) {
    SCOPED_TRACE(point);
    ovik::test::TempDir dir;
    const fs::path files = dir / "files";
    fs::create_directories(files);
    {
      auto db = open_database(dir / "downloads.db", dir / "root");
      ASSERT_TRUE(db) << db.error().message();
      add_row(**db, "done", files, "complete");
      add_row(**db, "paused", files, "paused");
      add_row(**db, "replaced", files, "complete");
    }

    auto child = ovik::test::run_child("delete_killed", {{"OVIK_DELETE_DIR", dir.path().string()},
                                                         {"OVIK_DELETE_KILL_AT", point}});
    ASSERT_EQ(child.exit_code, -1) << "the kill did not come: " << child.out;
    EXPECT_TRUE(fs::exists(files / "done.bin")) << "a file went before the kill";
    // Another file takes the name of one before the next start.
    fs::remove(files / "replaced.bin");
    std::ofstream(files / "replaced.bin") << "someone else's";

    auto db = open_database(dir / "downloads.db", dir / "root");
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_EQ(ovik::test::scalar(**db,
                                 "SELECT count(*) FROM pragma_integrity_check "
                                 "WHERE integrity_check <> 'ok'"),
              0);
    auto done = get_download(**db, "done");
    auto paused = get_download(**db, "paused");
    // The rows go in one commit: killed before it, both stay; after it, neither.
    const bool kept = std::string_view(point) == "in_delete";
    EXPECT_EQ(done.has_value(), kept);
    EXPECT_EQ(paused.has_value(), kept);
    if (done) {
      EXPECT_EQ(done->status, DownloadStatus::Complete);
      EXPECT_TRUE(fs::exists(files / "done.bin")) << "a complete row without its file";
    }
    if (paused) {
      EXPECT_TRUE(fs::exists(files / "paused.bin.part")) << "a paused row without its partial file";
    }
    // The next start removes what the rows that went left, and only that.
    ovik::test::EventLog sink;
    auto engine = Engine::create(sink, *db, EngineOptions{});
    ASSERT_TRUE(engine);
    ASSERT_TRUE((*engine)->wait_for_tasks(std::chrono::seconds(20)));
    EXPECT_EQ(fs::exists(files / "done.bin"), kept);
    EXPECT_EQ(fs::exists(files / "paused.bin.part"), kept);
    std::ifstream other(files / "replaced.bin");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(other), {}), "someone else's");
    EXPECT_EQ(ovik::test::scalar(**db, "SELECT count(*) FROM file_removals"), 0);
    (*engine)->shutdown();
  }
}

}  // namespace
}  // namespace ovik::app
