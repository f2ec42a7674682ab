#include "grabber/watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <unordered_set>

#include "core/unicode.hpp"
#include "engine/file_names.hpp"
#include "grabber/events.hpp"
#include "store/watch_folders.hpp"

namespace ovik {

namespace fs = std::filesystem;

namespace {

constexpr auto kLookInterval = std::chrono::seconds(2);
constexpr std::string_view kReasonExt = "reason.txt";

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// Closes on every path out; the handles of FolderHandle aside, a look opens only short-lived
// descriptors.
struct ScopedFd {
  int fd;
  ~ScopedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Taken: anything of that name, a dangling symbolic link included. A look that fails for another
// reason counts as free: the rename, which never replaces, has the last word.
bool taken(const FolderHandle& folder, const std::string& name) {
  struct stat st;
  return ::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string with_extension(const std::string& name, std::string_view ext) {
  return fs::path(name).replace_extension(fs::path(std::string(ext))).string();
}

// Moves without replacing anything; EEXIST when the name was taken after it was looked at. A
// file system that cannot refuse to replace gets the plain rename (the name was seen free).
int rename_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  return ::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0 ? 0 : errno;
}

void report_stuck(const FolderHandle& folder, const std::string& name, std::string_view subfolder,
                  std::string_view why) {
  fmt::print(stderr, "folder watch: couldn't move {} into {}, left where it is: {}\n",
             (folder.path() / name).string(), (folder.path() / std::string(subfolder)).string(),
             why);
}

}  // namespace

Result<FolderHandle> FolderHandle::open(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(AppError::io(errno_text(errno)));
  return FolderHandle(fd, folder);
}

Result<FolderHandle> FolderHandle::open_subfolder(const FolderHandle& parent,
                                                  std::string_view name) {
  const std::string n(name);
  if (::mkdirat(parent.fd(), n.c_str(), 0777) != 0 && errno != EEXIST)
    return fail(AppError::io(errno_text(errno)));
  struct stat st;
  if (::fstatat(parent.fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(AppError::io(errno_text(errno)));
  if (S_ISLNK(st.st_mode)) return fail(AppError::io("it is a symbolic link"));
  if (!S_ISDIR(st.st_mode)) return fail(AppError::io("it is not a folder"));
  // O_NOFOLLOW again: a link swapped in after the look above is refused here.
  const int fd = ::openat(parent.fd(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(AppError::io(errno_text(errno)));
  return FolderHandle(fd, parent.path() / n);
}

FolderHandle& FolderHandle::operator=(FolderHandle&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

FolderHandle::~FolderHandle() {
  if (fd_ >= 0) ::close(fd_);
}

bool is_link_file_name(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == "links" || ext == "txt" || ext == "url" || ext == "lst" || ext == "htm" ||
         ext == "html";
}

std::vector<std::string> scan_watch_folder(FolderMemory& memory, const FolderHandle& folder) {
  // A description of its own, so the listing's position is not shared with the handle.
  const int list_fd = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return {};
  DIR* dir = ::fdopendir(list_fd);
  if (!dir) {
    ::close(list_fd);
    return {};
  }
  FolderMemory seen;
  std::vector<std::string> ready;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (!is_link_file_name(name)) continue;
    struct stat st;
    // AT_SYMLINK_NOFOLLOW: a link to a file is not a file here.
    if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    const FileStamp stamp{st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
                          static_cast<uint64_t>(st.st_size)};
    if (auto old = memory.find(name); old != memory.end() && old->second == stamp)
      ready.push_back(name);
    seen[name] = stamp;
  }
  ::closedir(dir);
  memory = std::move(seen);
  return ready;
}

std::optional<MovedFile> move_into_subfolder(const FolderHandle& folder, const std::string& name,
                                             std::string_view subfolder,
                                             std::optional<std::string_view> companion_ext) {
  if (name.empty()) return std::nullopt;
  auto target = FolderHandle::open_subfolder(folder, subfolder);
  if (!target) {
    report_stuck(folder, name, subfolder, target.error().text());
    return std::nullopt;
  }
  const std::string wanted = utf8_lossy(name);
  for (int64_t n = 1;; ++n) {
    const std::string candidate = n == 1 ? wanted : numbered_file_name(wanted, n);
    if (taken(*target, candidate)) continue;
    if (companion_ext && taken(*target, with_extension(candidate, *companion_ext))) continue;
    const int err = rename_no_replace(folder.fd(), name, target->fd(), candidate);
    if (err == EEXIST) continue;  // came into being after it was looked at
    if (err != 0) {
      report_stuck(folder, name, subfolder, errno_text(err));
      return std::nullopt;
    }
    return MovedFile{std::move(*target), candidate};
  }
}

void reject_link_file(const FolderHandle& folder, const std::string& name,
                      std::string_view reason) {
  auto moved = move_into_subfolder(folder, name, "failed", kReasonExt);
  if (!moved) return;
  const std::string reason_name = with_extension(moved->name, kReasonExt);
  // A new file only: its name was seen free, and whatever took it since is left alone.
  ScopedFd out{::openat(moved->folder.fd(), reason_name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
  if (out.fd < 0) return;
  const std::string text = std::string(reason) + '\n';
  // A write that fails leaves the moved file without its reason.
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(out.fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

Result<std::string> read_at_most(int fd, uint64_t limit) {
  std::string data;
  char chunk[64 * 1024];
  while (data.size() < limit) {
    const size_t want = std::min<uint64_t>(sizeof chunk, limit - data.size());
    const ssize_t n = ::read(fd, chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(AppError::other(errno_text(errno)));
    if (n == 0) break;
    data.append(chunk, static_cast<size_t>(n));
  }
  return data;
}

uint64_t take_link_file(const FolderHandle& folder, const std::string& name,
                        const GrabberIntake& add) {
  std::string text;
  {
    // O_NONBLOCK: something swapped in for the file since the listing (a FIFO) must not hold
    // the watcher up at the open; it is not read either.
    ScopedFd in{::openat(folder.fd(), name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    struct stat st;
    if (in.fd < 0 || ::fstat(in.fd, &st) != 0) {
      reject_link_file(folder, name, "Couldn't open it: " + errno_text(errno));
      return 0;
    }
    if (!S_ISREG(st.st_mode)) return 0;  // no longer a link file; the next listing skips it
    const std::string too_large = "Larger than 5 MB: not read.";
    if (static_cast<uint64_t>(st.st_size) > kLinkFileCap) {
      reject_link_file(folder, name, too_large);
      return 0;
    }
    auto bytes = read_at_most(in.fd, kLinkFileCap + 1);
    if (!bytes) {
      reject_link_file(folder, name, "Couldn't read it: " + bytes.error().text());
      return 0;
    }
    // It grew after its size was read: still refused, and never read beyond the cap.
    if (bytes->size() > kLinkFileCap) {
      reject_link_file(folder, name, too_large);
      return 0;
    }
    text = std::move(*bytes);
  }

  GrabberAddInput request;
  request.text = utf8_lossy(text);
  request.package_name = utf8_lossy(fs::path(name).stem().string());
  request.source = LinkSource::Folder;
  auto outcome = add(request);
  if (!outcome) {
    reject_link_file(folder, name, app_error_display(outcome.error()));
    return 0;
  }
  (void)move_into_subfolder(folder, name, "added");  // a file left behind is taken again next look
  return outcome->added;
}

void FolderWatcher::look() {
  auto folders = list_watch_folders(db_);
  std::vector<WatchFolder> list = folders ? std::move(*folders) : std::vector<WatchFolder>{};

  std::unordered_set<std::string> listed;
  for (const WatchFolder& w : list) listed.insert(w.path);
  std::erase_if(memory_, [&](const auto& entry) { return !listed.contains(entry.first); });

  for (const WatchFolder& w : list) {
    if (!w.enabled) continue;
    FolderMemory& memory = memory_[w.path];
    auto folder = FolderHandle::open(w.path);
    if (!folder) continue;  // cannot be listed this look; its memory stays
    uint64_t added = 0;
    for (const std::string& name : scan_watch_folder(memory, *folder))
      added += take_link_file(*folder, name, add_);
    if (added > 0) events_.emit("folder:found", nlohmann::json(FolderFound{added, w.path}));
  }
}

void folder_watch_loop(FolderWatcher& watcher, Clock& clock, std::stop_token stop) {
  while (clock.sleep_for(kLookInterval, stop)) watcher.look();
}

}  // namespace ovik
