// The data folder's lock: one hold at a time, gone with its holder, never passed to a program the
// holder starts, and never taken through a link.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/folder_lock.hpp"
#include "support/temp_store.hpp"

extern char** environ;

namespace ovik::platform {
namespace {

namespace fs = std::filesystem;

TEST(FolderLock, OneHoldAtATimeAndTheFolderIsFreeOnceItGoes) {
  test::TempDir t;
  auto first = lock_folder(t.path());
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_TRUE(first->held());
  // A second hold in this very process is refused as another process's would be.
  auto second = lock_folder(t.path());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().held_elsewhere);
  *first = FolderLock();
  EXPECT_TRUE(lock_folder(t.path())) << "the folder stayed locked after its hold went";
}

// A program the holder starts (7zz, the opener's, the web view's) must not keep the folder once
// the holder is gone: the next OVIK would find it held by a stray child.
TEST(FolderLock, AProgramTheHolderStartsDoesNotHoldTheFolder) {
  test::TempDir t;
  auto lock = lock_folder(t.path());
  ASSERT_TRUE(lock) << lock.error().text;
  pid_t child = 0;
  char sleep_path[] = "/bin/sleep", seconds[] = "30";
  char* argv[] = {sleep_path, seconds, nullptr};
  ASSERT_EQ(posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ), 0);
  *lock = FolderLock();
  auto again = lock_folder(t.path());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(again) << "the child kept the folder locked";
}

TEST(FolderLock, ALinkInPlaceOfTheLockFileIsNotFollowed) {
  test::TempDir t;
  const fs::path elsewhere = t.path() / "elsewhere";
  fs::create_directory(t.path() / "data");
  fs::create_symlink(elsewhere, t.path() / "data" / kFolderLockFile);
  auto lock = lock_folder(t.path() / "data");
  ASSERT_FALSE(lock);
  EXPECT_FALSE(lock.error().held_elsewhere);
  EXPECT_FALSE(fs::exists(elsewhere)) << "the link's target was created";
}

}  // namespace
}  // namespace ovik::platform
