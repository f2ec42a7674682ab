#include "engine/own_files.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

namespace ovik {
namespace {

constexpr unsigned kWanted = STATX_TYPE | STATX_INO | STATX_SIZE | STATX_BTIME;

// The file behind `fd` when it is a regular file: its identity, the generation included where
// the file system tells it (ext4, XFS, btrfs: FS_IOC_GETVERSION).
std::optional<FoundFile> identify(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, kWanted, &sx) != 0) return std::nullopt;
  if (!(sx.stx_mask & STATX_TYPE) || !S_ISREG(sx.stx_mode)) return std::nullopt;
  FoundFile f;
  f.id.dev = static_cast<int64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
  f.id.ino = static_cast<int64_t>(sx.stx_ino);
  if (sx.stx_mask & STATX_BTIME)
    f.id.born = static_cast<int64_t>(sx.stx_btime.tv_sec) * 1'000'000'000 + sx.stx_btime.tv_nsec;
  // The kernel writes an int, whatever the ioctl's declared type says.
  int gen = 0;
  if (::ioctl(fd, FS_IOC_GETVERSION, &gen) == 0) f.id.gen = static_cast<uint32_t>(gen);
  f.length = static_cast<int64_t>(sx.stx_size);
  return f;
}

// The regular file `name` in the folder `dir`, never through a link. Its type is read before it
// is opened, so that nothing else (a device, a pipe) is ever opened.
std::optional<FoundFile> identify_at(int dir, const char* name) {
  struct statx sx {};
  if (::statx(dir, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE, &sx) != 0) return std::nullopt;
  if (!(sx.stx_mask & STATX_TYPE) || !S_ISREG(sx.stx_mode)) return std::nullopt;
  const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto found = identify(fd);
  ::close(fd);
  return found;
}

}  // namespace

std::optional<FoundFile> regular_file_at(const std::filesystem::path& path) {
  return identify_at(AT_FDCWD, path.c_str());
}

std::optional<FoundFile> file_behind(int fd) {
  return identify(fd);
}

bool same_file(const FileIdentity& noted, const FileIdentity& found) {
  if (noted.ino == 0 || noted.ino != found.ino || noted.born != found.born ||
      noted.gen != found.gen)
    return false;
  return noted.born != 0 || noted.gen != 0 || noted.dev == found.dev;
}

int remove_own_file(const std::filesystem::path& path, const FileIdentity& noted,
                    const UnlinkAt& unlink) {
  const std::filesystem::path name = path.filename();
  if (name.empty() || !path.has_parent_path()) return ENOENT;
  const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno;
  int rc = 0;
  const auto found = identify_at(dir, name.c_str());
  if (!found || !same_file(noted, found->id)) {
    rc = ENOENT;
  } else if (unlink) {
    rc = unlink(dir, name.c_str());
  } else if (::unlinkat(dir, name.c_str(), 0) != 0) {
    rc = errno;
  }
  ::close(dir);
  return rc;
}

}  // namespace ovik
