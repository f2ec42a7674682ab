// One process per data folder: a lock the process holds on its data folder for as long as it
// runs, so that a second copy started on the same folder learns so before it touches the store
// (its start-up recovery would pause the first copy's running downloads, and both would write
// settings). The lock is the kernel's: it goes with the process however the process ends, it is
// never passed to a program the process starts (an update's restart takes it anew), and two
// holds of one folder exclude each other within one process too. Never touches the GUI toolkit;
// callable from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace ovik::platform {

// The file in the data folder that carries the lock; it holds nothing.
inline constexpr const char* kFolderLockFile = "ovik.lock";

struct FolderLockFailure {
  bool held_elsewhere = false;  // another process (or another hold in this one) has the folder
  std::string text;             // the system's description, when the lock could not be taken
};

class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(FolderLock&& o) noexcept;
  FolderLock& operator=(FolderLock&& o) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  // Lets the folder go.
  ~FolderLock();

  bool held() const { return fd_ >= 0; }

 private:
  friend std::expected<FolderLock, FolderLockFailure> lock_folder(
      const std::filesystem::path& folder);
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Takes the lock on `folder` (which must exist) without waiting: FolderLockFailure with
// held_elsewhere set while another hold has it, or the system's text when the lock file cannot
// be opened (a link in its place is never followed).
std::expected<FolderLock, FolderLockFailure> lock_folder(const std::filesystem::path& folder);

}  // namespace ovik::platform
