// The store through crashes: a writer process (tests/tools/store_writer.cpp) adds downloads,
// grabber links and settings and acknowledges each committed write; it is killed with SIGKILL
// at seeded random points, and after each kill the store must open, pass SQLite's integrity
// check and still hold every write acknowledged so far.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/downloads.hpp"
#include "store/grabber.hpp"
#include "store/open.hpp"
#include "store/settings.hpp"
#include "support/temp_store.hpp"

extern char** environ;

namespace ovik {
namespace {

// One run of the writer, its standard output read line by line through a pipe.
class Writer {
 public:
  Writer(const std::filesystem::path& file, int run) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    const std::string program = OVIK_STORE_WRITER, path = file.string(),
                      number = std::to_string(run);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(path.c_str()),
                    const_cast<char*>(number.c_str()), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Writer() {
    if (pid_ > 0) kill_and_wait();
    if (out_ >= 0) ::close(out_);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  bool started() const { return pid_ > 0 && out_ >= 0; }
  // The next whole line, or nullopt once the writer's output has ended.
  std::optional<std::string> line() {
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string l = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return l;
      }
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Kills the writer; true when the kill is what ended it (not an exit of its own before).
  bool kill_and_wait() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// Every write the writer has acknowledged, over all its runs.
struct Acknowledged {
  std::vector<std::string> downloads;       // ids
  std::vector<std::string> link_packages;   // the url prefix of each package's links
  std::map<std::string, int64_t> settings;  // the last value of each key

  bool add(const std::string& line) {
    const auto space = line.find(' ');
    if (space == std::string::npos) return false;
    const std::string kind = line.substr(0, space), rest = line.substr(space + 1);
    if (kind == "download") {
      downloads.push_back(rest);
    } else if (kind == "links") {
      link_packages.push_back(rest);
    } else if (const auto value = rest.find(' '); kind == "setting" && value != std::string::npos) {
      settings[rest.substr(0, value)] = std::stoll(rest.substr(value + 1));
    } else {
      return false;
    }
    return true;
  }
};

// Opens the store as the application does after a crash and checks it against `acked`.
void expect_store_holds(const std::filesystem::path& file, const Acknowledged& acked) {
  auto opened = open_database(file, file.parent_path());
  ASSERT_TRUE(opened) << opened.error().message();
  Db& db = **opened;

  auto problems = db.with([](Conn& c) {
    return c.query("PRAGMA integrity_check", [](Statement& s) { return s.text(0); });
  });
  ASSERT_TRUE(problems) << problems.error().message();
  EXPECT_EQ(*problems, std::vector<std::string>{"ok"});

  for (const auto& id : acked.downloads) EXPECT_TRUE(get_download(db, id)) << "download " << id;

  // A package's links went in with it in one transaction: three or none, never a part.
  auto links = list_grabbed_links(db);
  ASSERT_TRUE(links) << links.error().message();
  std::map<std::string, int> per_package;
  for (const auto& l : *links) ++per_package[l.url.substr(0, l.url.rfind('/') + 1)];
  for (const auto& [prefix, n] : per_package) EXPECT_EQ(n, 3) << prefix;
  for (const auto& prefix : acked.link_packages) EXPECT_EQ(per_package[prefix], 3) << prefix;

  // A later write may have committed without its acknowledgement; an earlier value never returns.
  for (const auto& [key, value] : acked.settings) EXPECT_GE(setting_i64(db, key, -1), value) << key;
}

TEST(StoreCrash, EveryAcknowledgedWriteSurvivesAKill) {
  test::use_test_data_key();
  test::TempDir dir;
  const auto file = dir / "downloads.db";
  // Each run is killed right after its k-th acknowledgement arrives: by then the writer is
  // somewhere in a later write, inside its transaction, its commit or between two writes.
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> kill_after(1, 120);
  Acknowledged acked;
  for (int run = 0; run < 8; ++run) {
    const int k = kill_after(rng);
    SCOPED_TRACE(fmt::format("run {}, killed after {} acknowledgements", run, k));
    Writer writer(file, run);
    ASSERT_TRUE(writer.started());
    for (int seen = 0; seen < k; ++seen) {
      auto l = writer.line();
      ASSERT_TRUE(l) << "the writer ended by itself";
      ASSERT_TRUE(acked.add(*l)) << *l;
    }
    ASSERT_TRUE(writer.kill_and_wait()) << "the writer ended by itself";
    // What it wrote before it died is acknowledged too.
    while (auto l = writer.line()) ASSERT_TRUE(acked.add(*l)) << *l;
    ASSERT_NO_FATAL_FAILURE(expect_store_holds(file, acked));
    if (HasFailure()) return;  // every later run would report the same loss again
  }
}

}  // namespace
}  // namespace ovik
