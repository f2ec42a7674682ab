/*
 * Drives a FolderWatcher by hand over a temporary inbox: a test writes files, calls look() as
 * often as it needs, and inspects the recorded grabber calls, the moved files and the events. The
 * watcher keeps a memory between looks and hands a file on when a second look finds it unchanged,
 * which is why tests usually look twice. An accepted file moves to "added", a refused one to
 * "failed" with a reason file beside it. Some tests plant symbolic links in the folder to check
 * that no file is moved or written through them.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The stream is a temporary and closes at the end of the statement, so the bytes are in the file
// before the next look. An existing file is replaced.
void write(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}
// A missing file reads as empty text, so a comparison with text that is not empty also proves that
// the file exists.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The grabber as the watcher sees it: links counted from the text, refused when there are none,
// and every call recorded.
struct FakeGrabber {
  std::vector<GrabberAddInput> calls;
  // The returned function keeps a pointer to this object, which must therefore outlive the watcher
  // that holds the function.
  GrabberIntake fn() {
    return [this](const GrabberAddInput& r) -> Result<GrabberAddResult> {
      // Recorded before the links are judged, so refused files show up in calls as well.
      calls.push_back(r);
      auto links = extract_links(r.text);
      if (links.empty())
        return fail(
            AppError::other("No links found. Links start with http://, https:// or ftp://"));
      return GrabberAddResult{.added = links.size(),
                              .package_ids = {"p-" + std::to_string(calls.size())}};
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
  // Declared last because it is built from the store, the sink and the grabber above and must be
  // destroyed before them. It exists before SetUp adds the inbox, so the list of folders has to
  // come from the store at a later look.
  FolderWatcher watcher{*store.db, sink, grabber.fn()};
};

}  // namespace

TEST(LinkFileName, ByExtensionInAnyCase) {
  // The last extension decides: x.y.txt counts and a.txt.bak does not. In .txt the dot starts the
  // name, so there is no extension.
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
  // The appended line changed the file, so this look counts as a first sight of its new state and
  // the next one may take it.
  watcher.look();
  EXPECT_TRUE(grabber.calls.empty());

  watcher.look();
  ASSERT_EQ(grabber.calls.size(), 1u);
  EXPECT_EQ(grabber.calls[0].package_name, "list");
  EXPECT_EQ(grabber.calls[0].source, LinkSource::Folder);
  EXPECT_TRUE(fs::exists(inbox / "added" / "list.txt"));
  EXPECT_FALSE(fs::exists(inbox / "list.txt"));
  // Exactly one event, with the two links of the one file. The folder named x.txt and the link
  // ln.txt added neither a call nor an event.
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
  // One link from one.txt and two from two.links, summed into a single event for the look that
  // took both files.
  EXPECT_EQ(events[0].second["added"], 3);
  EXPECT_TRUE(fs::exists(inbox / "sub" / "deep.txt"));
}

TEST_F(FolderWatch, AFolderTakenOffTheListOrSwitchedOffIsNotLookedInto) {
  write(inbox / "a.txt", "http://h.test/a.zip");
  watcher.look();
  auto folders = list_watch_folders(*store.db);
  ASSERT_TRUE(folders && folders->size() == 1);
  ASSERT_TRUE(delete_watch_folder(*store.db, (*folders)[0].id));
  // A look while the folder is off the list drops what was remembered of a.txt. Had the memory
  // stayed, the first look after the folder is added again would take the file at once.
  watcher.look();
  ASSERT_TRUE(add_watch_folder(*store.db, inbox.string()));
  watcher.look();  // its memory was forgotten: the file waits one look again
  EXPECT_TRUE(grabber.calls.empty());
  watcher.look();
  EXPECT_EQ(grabber.calls.size(), 1u);
}

TEST_F(FolderWatch, RejectedFilesGoToFailedWithAReasonEachUnderAFreeName) {
  // Both files have the stem list, so both would claim list.reason.txt; one of them has to move
  // under another name to keep its reason apart.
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
    // Replaces the last extension alone: "list (2).txt" leads to "list (2).reason.txt".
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
  // Padded with blanks to exactly the cap, so the file still holds one link. One blank more makes
  // the second file too large.
  body.resize(kLinkFileCap, ' ');
  write(at_cap, body);
  body.push_back(' ');
  write(over, body);
  auto folder = FolderHandle::open(inbox);
  ASSERT_TRUE(folder);
  // Called directly, without the two looks of the watcher. It returns the number of links added; 0
  // for the larger file, which never reaches the grabber, as the single recorded call shows.
  EXPECT_EQ(take_link_file(*folder, "at_cap.txt", grabber.fn()), 1u);
  EXPECT_EQ(take_link_file(*folder, "over.txt", grabber.fn()), 0u);
  EXPECT_EQ(read(inbox / "failed" / "over.reason.txt"), "Larger than 5 MB: not read.\n");
  ASSERT_EQ(grabber.calls.size(), 1u);
  EXPECT_EQ(grabber.calls[0].text.size(), kLinkFileCap);
}

TEST_F(FolderWatch, AReadStopsAtItsLimitWhateverTheFileHolds) {
  // A FIFO yields as much as its writer sends, as a file growing after its size was read does.
  const fs::path pipe = inbox / "grows.txt";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  std::signal(SIGPIPE, SIG_IGN);  // the writer outlives our read end
  // Opening a FIFO waits for the other end, so writer and reader need a thread each. The writer
  // offers more than twice the cap, and a read without a limit would take all of it.
  std::thread writer([&] {
    std::ofstream out(pipe, std::ios::binary);
    std::string chunk(64 * 1024, 'x');
    for (uint64_t sent = 0; sent <= 2 * kLinkFileCap && out; sent += chunk.size()) out << chunk;
  });
  const int fd = ::open(pipe.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto bytes = read_at_most(fd, kLinkFileCap + 1);
  ::close(fd);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), kLinkFileCap + 1);
  fs::remove(pipe);
  // The read end is closed by now. A write blocked on the full pipe then fails, the stream turns
  // false and the loop ends; with the read end open, this join could wait forever.
  writer.join();
}

// Whoever can write the watched folder must not choose where files are moved or reasons written.
TEST_F(FolderWatch, ASubfolderThatIsALinkKeepsTheFileInPlace) {
  struct Case {
    const char* subfolder;
    const char* text;  // a link file taken, or one refused
  };
  for (const Case c : {Case{"added", "http://h.test/a.zip"}, Case{"failed", "no links"}}) {
    SCOPED_TRACE(c.subfolder);
    const fs::path outside = store.dir / ("outside-" + std::string(c.subfolder));
    fs::create_directories(outside);
    fs::create_symlink(outside, inbox / c.subfolder);
    write(inbox / "list.txt", c.text);
    watcher.look();
    ::testing::internal::CaptureStderr();
    // The file is due at this look, but its target folder is a symbolic link. It must stay where
    // it is with its text unchanged, and the log has to name both the file and the cause.
    watcher.look();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(read(inbox / "list.txt"), c.text);
    EXPECT_NE(log.find("list.txt"), std::string::npos) << log;
    EXPECT_NE(log.find("symbolic link"), std::string::npos) << log;
    // Removes the link itself, not the folder it points to.
    fs::remove(inbox / c.subfolder);
    fs::remove(inbox / "list.txt");
    watcher.look();  // forgets the file
  }
}

TEST_F(FolderWatch, LinksPlantedInFailedAreNeverWrittenThrough) {
  const fs::path outside = store.dir / "outside";
  fs::create_directories(outside);
  fs::create_directories(inbox / "failed");
  // Both links point to files that do not exist, so a check that followed them would call the
  // names free and a write would create files outside. list.txt is taken by the first link, and
  // "list (2).txt" is no use because its reason name is taken by the second, which leaves "list
  // (3)" for the pair.
  fs::create_symlink(outside / "moved.txt", inbox / "failed" / "list.txt");
  fs::create_symlink(outside / "reason.txt", inbox / "failed" / "list (2).reason.txt");
  write(inbox / "list.txt", "no links");
  watcher.look();
  watcher.look();
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(read(inbox / "failed" / "list (3).txt"), "no links");
  EXPECT_EQ(read(inbox / "failed" / "list (3).reason.txt"),
            "No links found. Links start with http://, https:// or ftp://\n");
}

TEST_F(FolderWatch, AWatchedFolderNamedThroughALinkIsWatched) {
  // The person's own choice of path, unlike a link below the folder.
  const fs::path real = store.dir / "real", alias = store.dir / "alias";
  fs::create_directories(real);
  fs::create_symlink(real, alias);
  ASSERT_TRUE(add_watch_folder(*store.db, alias.string()));
  write(real / "list.txt", "http://h.test/a.zip");
  watcher.look();
  watcher.look();
  EXPECT_EQ(grabber.calls.size(), 1u);
  EXPECT_TRUE(fs::exists(real / "added" / "list.txt"));
}

TEST_F(FolderWatch, AFileWhoseLinksWereAllWaitingStillGoesToAdded) {
  // A success that adds nothing is different from a refusal: the file goes to "added", and no
  // event is sent for zero links.
  GrabberIntake nothing_new = [](const GrabberAddInput&) -> Result<GrabberAddResult> {
    return GrabberAddResult{};
  };
  FolderWatcher w(*store.db, sink, nothing_new);
  write(inbox / "again.txt", "http://h.test/a.zip");
  w.look();
  w.look();
  EXPECT_TRUE(fs::exists(inbox / "added" / "again.txt"));
  EXPECT_TRUE(found().empty());
}

}  // namespace ovik
