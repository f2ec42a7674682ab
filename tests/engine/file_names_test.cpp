#include "engine/file_names.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "store/downloads.hpp"
#include "support/engine_fixture.hpp"

namespace ovik {
namespace {

namespace fs = std::filesystem;

TEST(FileNames, StemAndExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"report.pdf", "report (2).pdf"}, {"archive.tar.gz", "archive.tar (2).gz"},
      {".profile", ".profile (2)"},     {"notes.", "notes (2)."},
      {"README", "README (2)"},
  };
  for (auto [name, want] : cases) EXPECT_EQ(numbered_file_name(name, 2), want) << name;
}

class FreeNames : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    fs::create_directories(folder);
  }
  void touch(const std::string& name) { std::ofstream(folder / name) << "x"; }
  Result<std::string> target(const std::string& name) {
    return unique_target_name(name, folder.string(), *db);
  }
};

TEST_F(FreeNames, WhatCountsAsTaken) {
  touch("video.mp4.part");
  // Only the partial file is there: taken for a new download, free for a final rename.
  EXPECT_EQ(target("video.mp4"), "video (2).mp4");
  EXPECT_EQ(unique_name_in_folder("video.mp4", folder), "video.mp4");

  touch("README");
  touch("README (2)");
  EXPECT_EQ(unique_name_in_folder("README", folder), "README (3)");

  fs::create_directories(folder / "data.bin");  // a folder of that name
  EXPECT_EQ(target("data.bin"), "data (2).bin");

  // A link is taken, even a dangling one: a file written through it would land elsewhere.
  fs::create_symlink(folder / "missing", folder / "dangling.txt");
  EXPECT_EQ(unique_name_in_folder("dangling.txt", folder), "dangling (2).txt");
  fs::create_symlink("/nowhere/clip", folder / "clip.mp4.part");
  EXPECT_EQ(target("clip.mp4"), "clip (2).mp4");
}

TEST_F(FreeNames, UnfinishedDownloadsTakeTheirNameWithoutCase) {
  const std::string running = add_download("http://a.test/v", "video.mp4");
  EXPECT_EQ(target("Video.MP4"), "Video (2).MP4");
  // A complete download no longer holds its name (only files on disk count).
  ASSERT_TRUE(db->with([&](Conn& c) {
    return c.run("UPDATE downloads SET status = 'complete', completed_at = 1 WHERE id = ?1",
                 running);
  }));
  EXPECT_EQ(target("Video.MP4"), "Video.MP4");
}

TEST_F(FreeNames, BatchNamesDifferWithinOneConfirmation) {
  NameBatch batch;
  std::vector<std::string> chosen;
  for (int i = 0; i < 3; ++i) {
    auto name = unique_target_name_in_batch("setup.exe", batch, folder.string(), *db);
    ASSERT_TRUE(name);
    batch.insert({folder.string(), lower_file_name(*name)});
    chosen.push_back(*name);
  }
  EXPECT_EQ(chosen, (std::vector<std::string>{"setup.exe", "setup (2).exe", "setup (3).exe"}));
  // Numbering picked up where the batch left it gives the same names, without the walk; a name
  // taken on disk is still skipped.
  {
    NameBatch numbered;
    NameNumbers numbers;
    touch("Setup (3).exe");
    std::vector<std::string> names;
    for (int i = 0; i < 4; ++i) {
      auto name =
          unique_target_name_in_batch("Setup.exe", numbered, folder.string(), *db, &numbers);
      ASSERT_TRUE(name);
      numbered.insert({normalized_folder(folder.string()), lower_file_name(*name)});
      names.push_back(*name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Setup.exe", "Setup (2).exe", "Setup (4).exe",
                                               "Setup (5).exe"}));
    std::filesystem::remove(folder / "Setup (3).exe");
  }
  // The batch compares in full Unicode lower case.
  batch.insert({folder.string(), lower_file_name("ÄPFEL.TXT")});
  EXPECT_EQ(unique_target_name_in_batch("äpfel.txt", batch, folder.string(), *db), "äpfel (2).txt");
}

TEST_F(FreeNames, AStoreThatKeepsFailingEndsTheSearchWithItsError) {
  ASSERT_TRUE(db->with([](Conn& c) { return c.exec("DROP TABLE downloads"); }));
  auto name = target("file.bin");
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().code(), "db");
}

}  // namespace
}  // namespace ovik
