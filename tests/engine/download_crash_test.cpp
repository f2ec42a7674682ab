// Downloads through crashes at their last steps: a child process runs a real download against
// the test's server and is killed with SIGKILL in a gap where a row and the files could part
// (after the final rename, before the row says complete; after the row took a numbered name,
// before the file did; after a full store refused the final writes; once a partial file that
// another program cut has ended the job). The next start (the store's opening and the engine's
// creation, as at start-up) must leave rows that tell the truth, take no other file for the
// download's, and give a file that is whole.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/ids.hpp"
#include "engine/queue.hpp"
#include "store/downloads.hpp"
#include "store/open.hpp"
#include "store/segments.hpp"
#include "store/settings.hpp"
#include "support/child_process.hpp"
#include "support/engine_fixture.hpp"
#include "support/http_server.hpp"

namespace ovik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kMiB = 1048576;
constexpr int64_t kSize = 4 * kMiB;

// One line on standard output, whole, at once.
void say(const std::string& line) {
  const std::string out = line + "\n";
  if (::write(STDOUT_FILENO, out.data(), out.size()) != static_cast<ssize_t>(out.size()))
    std::_Exit(3);
}

[[noreturn]] void wait_to_be_killed() {
  for (;;) ::pause();
}

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The child: starts the download OVIK_CRASH_ID of the store OVIK_CRASH_STORE and stops in the
// gap OVIK_CRASH_GAP, saying where it is, until it is killed.
//   renamed     right after the partial file took its final name ("renamed")
//   numbered    the row holds the numbered name, the partial file is still to take it
//               ("numbered")
//   store_full  the store refuses every write from the first MiB on ("writing"); once the job
//               has ended, what the list answers for the download ("listed STATUS CODE")
//   part_cut    the first MiB is in ("writing"); the test cuts the partial file; once the job
//               has ended, its last state ("ended STATUS")
int download_child() {
  const fs::path store = env_text("OVIK_CRASH_STORE");
  const std::string id = env_text("OVIK_CRASH_ID"), gap = env_text("OVIK_CRASH_GAP");
  auto db = open_database(store, store.parent_path());
  if (!db) return 1;
  FileCalls calls;
  if (gap == "renamed") {
    calls.rename_no_replace = [](const char* from, const char* to) {
      if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) != 0) return errno;
      say("renamed");
      wait_to_be_killed();
    };
  } else if (gap == "numbered") {
    calls.rename_no_replace = [](const char*, const char*) -> int {
      say("numbered");
      wait_to_be_killed();
    };
  }
  RecordingSink sink;
  auto engine = Engine::create(sink, *db, EngineOptions{.files = calls});
  if (!engine || !start_download(*engine, id)) return 1;
  if (gap == "renamed" || gap == "numbered") wait_to_be_killed();
  if (!sink.wait_progress(id, kMiB)) return 1;
  if (gap == "store_full") {
    auto full = (*db)->with([](Conn& c) {
      return c.exec(
          "CREATE TEMP TRIGGER full_u BEFORE UPDATE ON downloads BEGIN "
          "SELECT RAISE(FAIL, 'database or disk is full'); END;"
          "CREATE TEMP TRIGGER full_s BEFORE UPDATE ON segments BEGIN "
          "SELECT RAISE(FAIL, 'database or disk is full'); END;"
          "CREATE TEMP TRIGGER full_d BEFORE DELETE ON segments BEGIN "
          "SELECT RAISE(FAIL, 'database or disk is full'); END;");
    });
    if (!full) return 1;
  }
  say("writing");
  if (gap == "store_full") {
    if (!sink.wait_state(id, "error")) return 1;
    auto listed = list_downloads_by_ids(**db, {id});
    if (!listed || listed->size() != 1) return 1;
    (*engine)->overlay_unstored_states(*listed);
    const Download& d = listed->front();
    say(fmt::format("listed {} {}", download_status_text(d.status), d.error_code.value_or("-")));
  } else if (gap == "part_cut") {
    if (!(*engine)->wait_for_tasks(std::chrono::seconds(20))) return 1;
    const auto states = sink.states(id);
    say("ended " + (states.empty() ? std::string("-") : states.back()));
  }
  wait_to_be_killed();
}
OVIK_CHILD_ROLE(download_crash, download_child);

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(DownloadCrash, AKillInTheLastStepsLeavesRowsThatTellTheTruth) {
  test::use_test_data_key();
  test::HttpServer server;
  // What the next start finds, and what a Resume then does.
  enum Next {
    kComplete,      // complete already, nothing fetched again
    kResumesWhole,  // a Resume completes it from the stored ranges, with a probe only
    kStartsOver,    // a Resume fetches it again
  };
  const struct {
    const char* name;
    const char* gap;
    bool name_taken;  // another file has the download's name
    Next next;
    bool unknown_size = false;  // the server never tells the size
    bool swapped = false;       // after the kill another file of its size takes its place
  } cases[] = {
      {"between the rename and the row's completion", "renamed", false, kComplete},
      {"the same under a numbered name", "renamed", true, kComplete},
      {"the same, then another file took the finished file's place", "renamed", false, kStartsOver,
       false, true},
      {"between the numbered name and the rename", "numbered", true, kResumesWhole},
      {"after a full store refused the final writes", "store_full", false, kComplete},
      {"while the partial file was cut", "part_cut", false, kStartsOver},
      {"while the partial file of an unknown size was cut", "part_cut", false, kStartsOver, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path file = dir / "downloads.db", folder = dir / "files";
    fs::create_directories(folder);
    const std::string path = fmt::format("/crash{}", n++), name = path.substr(1) + ".bin";
    test::Resource r;
    r.size = kSize;
    r.unknown_size = c.unknown_size;
    if (std::string(c.gap) == "store_full" || std::string(c.gap) == "part_cut") {
      r.fault_times = 2;  // the probe, then the one GET
      r.stall_after = kMiB;
      r.stall_for = 60s;
    }
    server.serve(path, r);
    if (c.name_taken) std::ofstream(folder / name) << "someone else's";
    const std::string id = new_id();
    {
      auto db = open_database(file, dir.path());
      ASSERT_TRUE(db);
      NewDownloadRow row;
      row.id = id;
      row.url = server.url(path);
      row.file_name = name;
      row.save_dir = folder.string();
      row.status = DownloadStatus::Paused;
      ASSERT_TRUE(insert_download(**db, row));
      ASSERT_TRUE(set_setting(**db, "connections_per_download", "1"));
    }

    test::ChildProcess child(
        "download_crash",
        {{"OVIK_CRASH_STORE", file.string()}, {"OVIK_CRASH_ID", id}, {"OVIK_CRASH_GAP", c.gap}});
    ASSERT_TRUE(child.started());
    const std::string gap = c.gap;
    const auto l = child.line();
    ASSERT_TRUE(l) << "the child ended early";
    EXPECT_EQ(*l, gap == "renamed" || gap == "numbered" ? gap : "writing");
    if (gap == "store_full") {
      server.release_stalls();
      // The job has ended with the store's error, and the list says so, not "downloading".
      EXPECT_EQ(child.line(), "listed error db");
    } else if (gap == "part_cut") {
      fs::resize_file(folder / (name + ".part"), 0);
      server.release_stalls();
      // Never "Download finished" over a cut file, whether its size is known or not.
      EXPECT_EQ(child.line(), "ended error");
    }
    ASSERT_TRUE(child.kill_and_wait()) << "the child ended by itself";
    const size_t fetched = server.requests_for(path).size();
    const std::string others = std::string(static_cast<size_t>(kSize), 'o');
    if (c.swapped) {
      // The person's file of the same size, made where the finished file was: it may well get
      // the inode number the finished file had.
      fs::remove(folder / name);
      std::ofstream(folder / name, std::ios::binary) << others;
    }

    // The next start.
    auto db = open_database(file, dir.path());
    ASSERT_TRUE(db) << db.error().message();
    auto problems = (*db)->with([](Conn& conn) {
      return conn.query("PRAGMA integrity_check", [](Statement& s) { return s.text(0); });
    });
    ASSERT_TRUE(problems);
    EXPECT_EQ(*problems, std::vector<std::string>{"ok"});
    RecordingSink sink;
    auto engine = Engine::create(sink, *db, EngineOptions{.clock = test::fast_clock()}).value();
    auto d = get_download(**db, id);
    ASSERT_TRUE(d);
    const bool other_at_name = c.name_taken || c.swapped;
    const std::string final_name = other_at_name ? path.substr(1) + " (2).bin" : name;
    if (c.next == kComplete) {
      EXPECT_EQ(d->status, DownloadStatus::Complete);
      EXPECT_EQ(d->file_name, final_name);
      EXPECT_EQ(d->downloaded_bytes, kSize);
      EXPECT_FALSE(d->temp_path);
      EXPECT_TRUE(list_segments(**db, id)->empty());
      EXPECT_EQ(server.requests_for(path).size(), fetched);  // nothing fetched again
    } else {
      // Never complete over a cut file, nor by another file at its name: a Resume fetches what
      // is missing, from the partial file the row names.
      EXPECT_NE(d->status, DownloadStatus::Complete);
      ASSERT_TRUE(start_download(engine, id));
      ASSERT_TRUE(sink.wait_state(id, "complete"));
      ASSERT_TRUE(engine->wait_for_tasks(20s));
      EXPECT_EQ(get_download(**db, id)->file_name, final_name);
      if (c.next == kResumesWhole) {
        EXPECT_EQ(server.requests_for(path).size(), fetched + 1);  // the probe only
      }
    }
    EXPECT_TRUE(file_text(folder / final_name) == test::pattern_bytes(0, kSize));
    EXPECT_FALSE(fs::exists(folder / (name + ".part")));
    if (c.name_taken) {
      EXPECT_EQ(file_text(folder / name), "someone else's");
    }
    if (c.swapped) {
      EXPECT_TRUE(file_text(folder / name) == others) << "the other file was changed";
    }
    for (const auto& e : fs::directory_iterator(folder)) {
      const std::string f = e.path().filename().string();
      EXPECT_TRUE(f == final_name || (other_at_name && f == name)) << "a stray file: " << f;
    }
    engine->shutdown();
  }
}

}  // namespace
}  // namespace ovik
