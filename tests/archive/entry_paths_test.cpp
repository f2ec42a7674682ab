/*
 * Checks the way from a name read in an archive to a file on disk. safe_entry_path first turns the
 * name into a path under the work folder, skips it or refuses it; copy_entry_to_file and
 * make_entry_folder then write there through an ExtractContext, which holds the byte limit and the
 * progress callback. free_target_path picks an unused name for a result, and the last test sorts
 * read failures into error classes. The writing tests share one work folder and a clock that moves
 * when a test advances it.
 */
#include "archive/entry_paths.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "archive/archive_fixture.hpp"
#include "support/temp_store.hpp"
#include "support/test_clock.hpp"

namespace ovik {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;

TEST(EntryPaths, NamesLandUnderTheWorkFolderOrAreRefused) {
  const fs::path w = "/w";
  struct Case {
    std::string name;
    std::optional<std::string> lands;  // none: skipped
    // An unsafe name must give an error, which is a different outcome from being skipped; `lands`
    // isn't looked at then.
    bool unsafe = false;
  };
  // Backslashes separate folders just as slashes do. "a/../b" is refused although it would resolve
  // to a place inside /w, while a component such as "..." is dropped, so "a/.../b" lands at
  // /w/a/b. Characters are replaced one for one: "a<b>?.txt" becomes "a_b__.txt".
  const std::vector<Case> cases = {
      {"dir\\sub\\file.txt", "/w/dir/sub/file.txt"},
      {"dir/sub/file.txt", "/w/dir/sub/file.txt"},
      {"./a//b", "/w/a/b"},
      {"folder/", "/w/folder"},
      {"...", std::nullopt},
      {"a/.../b", "/w/a/b"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"./", std::nullopt},
      {"/", std::nullopt, true},
      {"../x", std::nullopt, true},
      {"a/../b", std::nullopt, true},
      {"a\\..\\..\\b", std::nullopt, true},
      {"C:x", std::nullopt, true},
      {"C:\\x", std::nullopt, true},
      {"\\\\server\\share\\x", std::nullopt, true},
      {"/etc/x", std::nullopt, true},
      {std::string("a\0b", 3), std::nullopt, true},
      {"a<b>?.txt", "/w/a_b__.txt"},
  };
  for (const auto& c : cases) {
    auto got = safe_entry_path(w, c.name);
    if (c.unsafe) {
      EXPECT_EQ(got, std::unexpected(ExtractError::UnsafePath)) << c.name;
      continue;
    }
    // Stops the test on an error result, since dereferencing it below would be undefined
    // behaviour.
    ASSERT_TRUE(got) << c.name;
    if (c.lands)
      EXPECT_EQ(*got, fs::path(*c.lands)) << c.name;
    else
      EXPECT_EQ(*got, std::nullopt) << c.name;
  }
}

struct Writer : ::testing::Test {
  TempDir dir;
  // Built from `dir`, so it must stay declared after it.
  fs::path work = dir / "work";
  std::shared_ptr<test::TestClock> clock = test::instant_clock();
  // The totals handed to the progress callback, one per report. The callback captures `this`, so a
  // context must not outlive the fixture.
  std::vector<uint64_t> reports;

  // Each call opens a context with a byte count of its own, but the work folder and its files are
  // shared between them.
  std::unique_ptr<ExtractContext> context(uint64_t limit) {
    fs::create_directories(work);
    auto ctx = ExtractContext::open(
        work, std::nullopt, limit,
        [this](uint64_t done, std::optional<uint64_t>) { reports.push_back(done); }, clock);
    EXPECT_TRUE(ctx);
    return std::move(*ctx);
  }
  // A stream of `total` bytes of 'x' handed out `step` at a time.
  static std::function<Extracted<size_t>(std::span<char>)> source(uint64_t total, size_t step,
                                                                  std::function<void()> each = {}) {
    // std::function copies its target; the shared counter keeps all copies drawing from the same
    // remaining bytes.
    auto left = std::make_shared<uint64_t>(total);
    return [=](std::span<char> buf) -> Extracted<size_t> {
      // The smallest of what is left, the step and the buffer. At the end it is 0, which tells the
      // copier that the data is over.
      const size_t n = std::min<uint64_t>({*left, step, buf.size()});
      std::fill_n(buf.data(), n, 'x');
      *left -= n;
      // Also runs for a read that returns 0 bytes, so a clock moved here advances once more than
      // there are chunks.
      if (each) each();
      return n;
    };
  }
};

TEST_F(Writer, TheSizeLimitAllowsExactlyItsBytesAndStopsTheChunkThatPassesIt) {
  auto exact = context(1000);
  EXPECT_TRUE(copy_entry_to_file(*exact, source(600, 600), work / "a"));
  EXPECT_TRUE(copy_entry_to_file(*exact, source(400, 400), work / "b"));  // ends at the limit
  EXPECT_EQ(exact->bytes_written(), 1000u);

  auto over = context(1000);
  // Leaves room for 10 bytes, so the first 20-byte chunk of "d" would bring the total to 1010.
  EXPECT_TRUE(copy_entry_to_file(*over, source(990, 990), work / "c"));
  EXPECT_EQ(copy_entry_to_file(*over, source(500, 20), work / "d"),
            std::unexpected(ExtractError::TooLarge));
  EXPECT_EQ(fs::file_size(work / "d"), 0u);  // the chunk that crossed the limit is not written
}

TEST_F(Writer, ProgressIsHandedOnAtMostEvery200Milliseconds) {
  auto ctx = context(UINT64_MAX);
  // 40 chunks, 10 ms apart: 400 ms in all.
  EXPECT_TRUE(copy_entry_to_file(
      *ctx, source(40 * 1024, 1024, [&] { clock->advance(std::chrono::milliseconds(10)); }),
      work / "a"));
  EXPECT_EQ(reports.size(), 1u);  // after 210 ms; the next would be due after 420 ms
  reports.clear();
  // This source doesn't move the clock, so no new interval can pass during the copy.
  EXPECT_TRUE(copy_entry_to_file(*ctx, source(10, 10), work / "quick"));
  EXPECT_TRUE(reports.empty());
}

TEST_F(Writer, NothingIsWrittenThroughALinkInTheWorkFolder) {
  // What a reader must never make, planted: a folder link and a file link pointing outside, and
  // a hard link to an outside file.
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  test::write_file(outside / "keep.txt", "keep");
  // Must come before the links are planted, because it creates the work folder they go into.
  auto ctx = context(UINT64_MAX);
  fs::create_directory_symlink(outside, work / "linked");
  fs::create_symlink(outside / "keep.txt", work / "file-link");
  ASSERT_EQ(::link((outside / "keep.txt").c_str(), (work / "hard").c_str()), 0);

  // A linked folder on the way refuses the entry, whether or not the components behind it exist.
  EXPECT_EQ(copy_entry_to_file(*ctx, source(3, 3), work / "linked" / "x"),
            std::unexpected(ExtractError::UnsafePath));
  EXPECT_EQ(copy_entry_to_file(*ctx, source(3, 3), work / "linked" / "sub" / "x"),
            std::unexpected(ExtractError::UnsafePath));
  EXPECT_EQ(make_entry_folder(*ctx, work / "linked" / "made"),
            std::unexpected(ExtractError::UnsafePath));
  // A link in the final position is replaced by a new file instead of being followed, so these two
  // copies succeed while keep.txt stays as it was.
  EXPECT_TRUE(copy_entry_to_file(*ctx, source(3, 3), work / "file-link"));
  EXPECT_TRUE(copy_entry_to_file(*ctx, source(3, 3), work / "hard"));

  EXPECT_EQ(test::entries(outside), std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
  EXPECT_FALSE(fs::is_symlink(work / "file-link"));
  EXPECT_EQ(read_file(work / "hard"), "xxx");
}

TEST(FreeTargetPath, NumbersFollowTheWholeName) {
  TempDir dir;
  fs::create_directories(dir / "Movie");
  fs::create_directories(dir / "Movie (2)");
  test::write_file(dir / "a.txt", "");
  // The link's target doesn't exist, yet the name is taken: a check that follows links would miss
  // it.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_EQ(free_target_path(dir.path(), "Movie"), dir / "Movie (3)");
  EXPECT_EQ(free_target_path(dir.path(), "a.txt"), dir / "a.txt (2)");
  EXPECT_EQ(free_target_path(dir.path(), "dangling"), dir / "dangling (2)");
  // Nothing usable is left of a name made of dots or blanks, so "extracted" stands in, and is
  // numbered like other names once taken.
  EXPECT_EQ(free_target_path(dir.path(), "..."), dir / "extracted");
  fs::create_directories(dir / "extracted");
  EXPECT_EQ(free_target_path(dir.path(), "  "), dir / "extracted (2)");
}

}  // namespace
}  // namespace ovik

namespace ovik {
namespace {

TEST(FailureClasses, ReadFailuresAreJudgedByTheirMessageFirst) {
  // The same EIO gives three different classes in this test, depending on the message. "short
  // read" settles nothing, so there ENOSPC decides.
  EXPECT_EQ(read_error_class("Bad password or CRC", EIO), ExtractError::WrongPassword);
  EXPECT_EQ(read_error_class("checksum mismatch", EIO), ExtractError::Damaged);
  EXPECT_EQ(read_error_class("short read", ENOSPC), ExtractError::DiskFull);
  EXPECT_EQ(read_error_class("", ENOENT), ExtractError::MissingPart);
  EXPECT_EQ(read_error_class("", EIO), ExtractError::Io);
  EXPECT_EQ(extract_error_status(ExtractError::WrongPassword), ArchiveSetStatus::NeedsPassword);
  EXPECT_EQ(extract_error_code(ExtractError::TooLarge), "too_large");
}

}  // namespace
}  // namespace ovik
