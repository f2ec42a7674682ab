#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "grabber/links.hpp"
#include "grabber/watch.hpp"
#include "store/watch_folders.hpp"
#include "support/account_fixture.hpp"
#include "support/temp_store.hpp"

namespace ovik {

namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The grabber as the watcher sees it: links counted from the text, refused when there are none,
// and every call recorded.
struct FakeGrabber {
  std::vector<IntakeRequest> calls;
  GrabberIntake fn() {
    return [this](const IntakeRequest& r) -> Result<IntakeOutcome> {
      calls.push_back(r);
      auto links = extract_links(r.text);
      if (links.empty())
        return fail(
            AppError::other("No links found. Links start with http://, https:// or ftp://"));
      return IntakeOutcome{links.size(), {"p-" + std::to_string(calls.size())}};
    };
  }
};

class FolderWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store.db);
    inbox = store.dir / "inbox";
    fs::create_directories(inbox);
    ASSERT_TRUE(add_watch_folder(*store.db, inbox.string()));
  }
  std::vector<std::pair<std::string, nlohmann::json>> found() {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    for (auto& e : sink.events())
      if (e.first == "folder:found") out.push_back(e);
    return out;
  }

  test::TempStore store;
  test::RecordingSink sink;
  FakeGrabber grabber;
  fs::path inbox;
  FolderWatcher watcher{*store.db, sink, grabber.fn()};
};

}  // namespace

TEST(LinkFileName, ByExtensionInAnyCase) {
  for (const char* yes :
       {"UPPER.TXT", "Links.LINKS", "a.url", "b.lst", "c.htm", "d.html", "x.y.txt"})
    EXPECT_TRUE(is_link_file_name(yes)) << yes;
  for (const char* no : {"notes.md", ".txt", "txt", "a.txt.bak", "a."})
    EXPECT_FALSE(is_link_file_name(no)) << no;
}

TEST_F(FolderWatch, TakesAFileOnlyWhenTwoLooksSawItUnchanged) {
  write(inbox / "list.txt", "http://h.test/a.zip\n");
  fs::create_directories(inbox / "x.txt");                   // a folder with a link file's name
  fs::create_symlink(inbox / "list.txt", inbox / "ln.txt");  // links are never followed
  watcher.look();
  EXPECT_TRUE(grabber.calls.empty());  // first sight

  // Still being written: the stamp changes between looks, so it waits.
  std::ofstream(inbox / "list.txt", std::ios::app) << "http://h.test/b.zip\n";
  watcher.look();
  EXPECT_TRUE(grabber.calls.empty());

  watcher.look();
  ASSERT_EQ(grabber.calls.size(), 1u);
  EXPECT_EQ(grabber.calls[0].package_name, "list");
  EXPECT_EQ(grabber.calls[0].source, LinkSource::Folder);
  EXPECT_TRUE(fs::exists(inbox / "added" / "list.txt"));
  EXPECT_FALSE(fs::exists(inbox / "list.txt"));
  EXPECT_EQ(found(),
            (decltype(found()){{"folder:found", {{"added", 2}, {"folder", inbox.string()}}}}));
}

TEST_F(FolderWatch, SumsOneLookPerFolderAndNeverEntersSubfolders) {
  fs::create_directories(inbox / "sub");
  write(inbox / "sub" / "deep.txt", "http://h.test/deep.zip");
  write(inbox / "one.txt", "http://h.test/1.zip");
  write(inbox / "two.links", "http://h.test/2.zip http://h.test/3.zip");
  watcher.look();
  watcher.look();
  EXPECT_EQ(grabber.calls.size(), 2u);
  auto events = found();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second["added"], 3);
  EXPECT_TRUE(fs::exists(inbox / "sub" / "deep.txt"));
}

TEST_F(FolderWatch, AFolderTakenOffTheListOrSwitchedOffIsNotLookedInto) {
  write(inbox / "a.txt", "http://h.test/a.zip");
  watcher.look();
  auto folders = list_watch_folders(*store.db);
  ASSERT_TRUE(folders && folders->size() == 1);
  ASSERT_TRUE(delete_watch_folder(*store.db, (*folders)[0].id));
  watcher.look();
  ASSERT_TRUE(add_watch_folder(*store.db, inbox.string()));
  watcher.look();  // its memory was forgotten: the file waits one look again
  EXPECT_TRUE(grabber.calls.empty());
  watcher.look();
  EXPECT_EQ(grabber.calls.size(), 1u);
}

TEST_F(FolderWatch, RejectedFilesGoToFailedWithAReasonEachUnderAFreeName) {
  write(inbox / "list.txt", "no links here");
  write(inbox / "list.html", "nor here");
  watcher.look();
  watcher.look();
  write(inbox / "list.txt", "still none");
  watcher.look();
  watcher.look();

  const std::string no_links = "No links found. Links start with http://, https:// or ftp://\n";
  const fs::path failed = inbox / "failed";
  // Three moved files (list.html and list.txt in one look, another list.txt later), each with a
  // reason file of its own beside it, whatever order the listing gave.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(failed)) names.insert(e.path().filename().string());
  EXPECT_EQ(names.size(), 6u) << ::testing::PrintToString(names);
  int moved = 0;
  for (const auto& n : names) {
    if (n.ends_with(".reason.txt")) continue;
    ++moved;
    const fs::path reason = fs::path(failed / n).replace_extension("reason.txt");
    EXPECT_EQ(read(reason), no_links) << n;
  }
  EXPECT_EQ(moved, 3);
  EXPECT_TRUE(names.contains("list.txt") || names.contains("list.html"));
  EXPECT_TRUE(found().empty());
}

TEST_F(FolderWatch, ReadsAtMostTheCapAndOneByteMore) {
  const fs::path at_cap = inbox / "at_cap.txt", over = inbox / "over.txt";
  std::string body = "http://h.test/a.zip ";
  body.resize(kLinkFileCap, ' ');
  write(at_cap, body);
  body.push_back(' ');
  write(over, body);
  EXPECT_EQ(take_link_file(at_cap, grabber.fn()), 1u);
  EXPECT_EQ(take_link_file(over, grabber.fn()), 0u);
  EXPECT_EQ(read(inbox / "failed" / "over.reason.txt"), "Larger than 5 MB: not read.\n");
  ASSERT_EQ(grabber.calls.size(), 1u);
  EXPECT_EQ(grabber.calls[0].text.size(), kLinkFileCap);
}

TEST_F(FolderWatch, AReadStopsAtItsLimitWhateverTheFileHolds) {
  // A FIFO yields as much as its writer sends, as a file growing after its size was read does.
  const fs::path pipe = inbox / "grows.txt";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  std::signal(SIGPIPE, SIG_IGN);  // the writer outlives our read end
  std::thread writer([&] {
    std::ofstream out(pipe, std::ios::binary);
    std::string chunk(64 * 1024, 'x');
    for (uint64_t sent = 0; sent <= 2 * kLinkFileCap && out; sent += chunk.size()) out << chunk;
  });
  auto bytes = read_at_most(pipe, kLinkFileCap + 1);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), kLinkFileCap + 1);
  fs::remove(pipe);
  writer.join();
}

TEST_F(FolderWatch, AFileWhoseLinksWereAllWaitingStillGoesToAdded) {
  GrabberIntake nothing_new = [](const IntakeRequest&) -> Result<IntakeOutcome> {
    return IntakeOutcome{0, {}};
  };
  FolderWatcher w(*store.db, sink, nothing_new);
  write(inbox / "again.txt", "http://h.test/a.zip");
  w.look();
  w.look();
  EXPECT_TRUE(fs::exists(inbox / "added" / "again.txt"));
  EXPECT_TRUE(found().empty());
}

}  // namespace ovik
