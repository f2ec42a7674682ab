// The data folder's lock as flock(2) on a file in it: a lock of the open file, so a second open
// in the same process is refused as another process is, and it ends when the file is closed,
// by the process or by its end. The file is opened close-on-exec: a program this process starts
// (or becomes, at an update's restart) never holds it.
#include "platform/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/error.hpp"

namespace ovik::platform {

FolderLock::FolderLock(FolderLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<FolderLock, FolderLockFailure> lock_folder(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / kFolderLockFile;
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(FolderLockFailure{false, app_error_from_io(errno).text()});
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(FolderLockFailure{err == EWOULDBLOCK, app_error_from_io(err).text()});
  }
  return FolderLock(fd);
}

}  // namespace ovik::platform
