// Which files on disk are a download's own. A download notes the identity of its partial file
// when it makes it (store/download_files.hpp); a name and a size prove nothing, so before the
// engine adopts a finished file, resumes into a partial file or removes either, it compares
// what it finds at the path with that identity. Never touches the store or the network;
// any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "store/download_files.hpp"

namespace ovik {

// A regular file as found: which file it is, and its length.
struct FoundFile {
  FileIdentity id;
  int64_t length = 0;
};

// The regular file at `path`, not through a link; none when nothing, something else, or
// something that can't be opened for reading is there.
std::optional<FoundFile> regular_file_at(const std::filesystem::path& path);
// The regular file behind an open handle; none when it can't be read.
std::optional<FoundFile> file_behind(int fd);

// Whether `found` is the file `noted` names: the same inode, birth time and generation, and the
// same device where the file system keeps neither a birth time nor a generation. A file made
// where another was just removed often gets its inode number, and within a few milliseconds
// its birth time too (file times are coarse), but a new generation; and some file systems
// (network shares, btrfs subvolumes) number their device anew at each mount, which must not make
// a download's own file a stranger. A noted identity of zeros names no file.
bool same_file(const FileIdentity& noted, const FileIdentity& found);

// How a file is unlinked within its opened folder: 0 or an errno. Empty: unlinkat.
using UnlinkAt = std::function<int(int dir_fd, const char* name)>;

// Removes the file at `path` only while it is the one `noted` names. The folder is opened once
// (the person's own links on the way to it are followed) and the file is checked and unlinked
// within it, not through a link, so that a folder swapped for a link to another one in between
// cannot lead the removal there. 0 when removed; ENOENT when nothing, or another file, is
// there; another errno when the folder or the file can't be reached or removed. Blocks on the
// disk.
int remove_own_file(const std::filesystem::path& path, const FileIdentity& noted,
                    const UnlinkAt& unlink = {});

}  // namespace ovik
