/*
 * Turns a pipe name into a socket path in two steps: pipe_name picks the name from the environment
 * or falls back to the built-in one, and socket_path refuses names that can't be a single file
 * name, chooses a folder and joins the two. Both look up variables through the Env they are given,
 * so a caller can supply its own. The folder checks describe the file system at the moment of the
 * call.
 */
#include "pipe/pipe_path.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace ovik::pipe {

namespace {

bool valid_utf8(std::string_view s) {
  // Smallest code point that needs n continuation bytes, indexed by n: C0 80 decodes to 0, which
  // is below kMin[1] = 0x80, so it is overlong.
  static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    if (c >= 0x80) {
      if ((c >> 5) == 6)
        n = 1;
      else if ((c >> 4) == 14)
        n = 2;
      else if ((c >> 3) == 30)
        n = 3;
      else
        return false;
    }
    // With 2 bytes left and n = 2 this refuses, before s[i + k] could run past the end.
    if (s.size() - i <= n) return false;
    // The mask keeps the lead byte's payload: C3 A9 has n = 1, so C3 & 0x1F = 3, then (3 << 6) |
    // 0x29 = 0xE9.
    uint32_t cp = n == 0 ? c : (c & (0x3Fu >> n));
    for (size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values above U+10FFFF are not UTF-8.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// A folder only its owner, this user, may enter: a real folder (not a link), ours, no access
// for group or others.
std::optional<std::string> private_folder_fault(const std::string& dir) {
  struct stat st {};
  // lstat doesn't follow a link, so a link to a folder fails the S_ISDIR test.
  if (lstat(dir.c_str(), &st) != 0) return std::string(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return dir + " is not a folder";
  if (st.st_uid != geteuid()) return dir + " belongs to another user";
  if ((st.st_mode & 077) != 0) return dir + " is open to other users";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string pipe_name(const Env& env) {
  if (auto v = env("DOWNLOADER_IPC_NAME"); v && valid_utf8(*v)) return *v;
  return std::string(kBuiltInPipeName);
}

std::expected<std::string, PathError> socket_path(std::string_view name, bool create,
                                                  const Env& env) {
  using K = PathError::Kind;
  if (name.empty()) return std::unexpected(PathError{K::BadName, "the name is empty"});
  if (name == "." || name == "..")
    return std::unexpected(PathError{K::BadName, "the name is not a file name"});
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return std::unexpected(PathError{K::BadName, "the name holds a slash or a NUL byte"});

  std::string dir;
  // An unfit runtime folder is no error: its fault is dropped and the /tmp folder is used.
  if (auto runtime = env("XDG_RUNTIME_DIR");
      runtime && !runtime->empty() && (*runtime)[0] == '/' && !private_folder_fault(*runtime)) {
    dir = *runtime;
  } else {
    dir = "/tmp/ovik-" + std::to_string(geteuid());
    // EEXIST passes because the checks below judge an existing folder, whoever made it.
    if (create && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(PathError{K::Folder, std::strerror(errno)});
    struct stat st {};
    const bool missing = lstat(dir.c_str(), &st) != 0 && errno == ENOENT;
    if (!(missing && !create)) {
      if (auto fault = private_folder_fault(dir))
        return std::unexpected(PathError{K::Folder, *fault});
    }
  }
  std::string path = dir + "/" + std::string(name);
  // The >= leaves room for the terminating NUL in sun_path.
  if (path.size() >= sizeof(sockaddr_un::sun_path))
    return std::unexpected(PathError{K::BadName, "the path is too long for a local socket"});
  return path;
}

}  // namespace ovik::pipe
