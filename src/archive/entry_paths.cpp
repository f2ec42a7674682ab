/*
 * Turns entry names into paths below a work folder and writes entry data there through folder
 * descriptors instead of full paths. safe_entry_path checks and cleans a name; its result goes to
 * make_entry_folder or copy_entry_to_file, which split it again and walk down from the descriptor
 * that ExtractContext keeps open. The context also carries the byte count, the limit and the
 * progress hook, so the count runs on over all entries copied with it. free_target_path stands
 * apart and only picks an unused name.
 */
#include "archive/entry_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/unicode.hpp"
#include "net/file_names.hpp"

namespace ovik {

namespace fs = std::filesystem;

namespace {

constexpr size_t kChunk = 256 * 1024;
constexpr auto kHookEvery = std::chrono::milliseconds(200);

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  // Swaps instead of closing: the descriptor held before goes to o and is closed when o is
  // destroyed.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// ELOOP means a link stood where a folder was wanted: that entry tried to leave.
ExtractError open_failure(int err) {
  return err == ELOOP ? ExtractError::UnsafePath : io_error_class(err);
}

// The components of `target` below the work folder; none when it isn't below it.
std::optional<std::vector<std::string>> relative_parts(const ExtractContext& ctx,
                                                       const fs::path& target) {
  // Compares text only and reads no disk. The work folder itself gives ".", hence an empty list.
  const fs::path rel = target.lexically_relative(ctx.work_folder());
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  std::vector<std::string> parts;
  for (const auto& p : rel) {
    if (p.empty() || p == ".") continue;
    if (p == "..") return std::nullopt;
    parts.push_back(p.string());
  }
  return parts;
}

// Opens (creating when missing) each folder of `parts[0..count)` below the work folder.
Extracted<Fd> open_folders(const ExtractContext& ctx, const std::vector<std::string>& parts,
                           size_t count) {
  // A duplicate, because Fd closes what it holds and the context's own descriptor must stay open
  // for the next entry.
  Fd dir(::fcntl(ctx.work_fd(), F_DUPFD_CLOEXEC, 0));
  if (dir.get() < 0) return std::unexpected(io_error_class(errno));
  for (size_t i = 0; i < count; ++i) {
    const char* name = parts[i].c_str();
    // A name that exists already is accepted here whatever it is; the openat below decides whether
    // it is a real folder.
    if (::mkdirat(dir.get(), name, 0755) != 0 && errno != EEXIST)
      return std::unexpected(io_error_class(errno));
    Fd next(::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      const int err = errno;
      struct stat st;
      // With O_DIRECTORY a link can be reported as ENOTDIR instead of ELOOP, so the entry itself
      // is looked at. err was saved first because this call may change errno.
      if (::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return std::unexpected(ExtractError::UnsafePath);
      return std::unexpected(open_failure(err));
    }
    // The parent's descriptor moves into next and is closed at the end of this pass, so the walk
    // doesn't pile up open folders.
    dir = std::move(next);
  }
  return dir;
}

bool is_plain_part(std::string_view part) {
  if (part == "." || part == "..") return false;
  const fs::path p{std::string(part)};
  return !p.has_root_path() && p.has_filename() && p.filename() == p;
}

}  // namespace

Extracted<std::unique_ptr<ExtractContext>> ExtractContext::open(fs::path work_folder,
                                                                std::optional<std::string> password,
                                                                uint64_t size_limit,
                                                                ProgressHook hook,
                                                                std::shared_ptr<Clock> clock) {
  const int fd = ::open(work_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(open_failure(errno));
  std::unique_ptr<ExtractContext> ctx(new ExtractContext());
  ctx->work_folder_ = std::move(work_folder);
  ctx->password_ = std::move(password);
  ctx->size_limit_ = size_limit;
  ctx->hook_ = std::move(hook);
  ctx->clock_ = clock ? std::move(clock) : steady_clock();
  // Starts the interval now, so the first report comes after more than 200 ms and not with the
  // first bytes.
  ctx->last_hook_ = ctx->clock_->now();
  ctx->work_fd_ = fd;
  return ctx;
}

ExtractContext::~ExtractContext() {
  if (work_fd_ >= 0) ::close(work_fd_);
}

void ExtractContext::maybe_report() {
  const auto now = clock_->now();
  if (now - last_hook_ <= kHookEvery) return;
  last_hook_ = now;
  if (hook_) hook_(bytes_written_, total_);
}

void ExtractContext::add_written(uint64_t n) {
  bytes_written_ += n;
  maybe_report();
}

Extracted<std::optional<fs::path>> safe_entry_path(const fs::path& work_folder,
                                                   std::string_view name) {
  std::string copy(name);
  for (char& c : copy) {
    // Done before splitting: "..\x" would otherwise be one part and get past the ".." test.
    if (c == '\\') c = '/';
  }
  fs::path out = work_folder;
  bool appended = false;
  size_t start = 0;
  // A name that is empty or ends in "/" gives an empty last part, which is skipped; start then
  // lies past the end.
  while (start <= copy.size()) {
    size_t slash = copy.find('/', start);
    if (slash == std::string::npos) slash = copy.size();
    const std::string_view part = std::string_view(copy).substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::unexpected(ExtractError::UnsafePath);
    if (part.find(':') != std::string_view::npos || part.find('\0') != std::string_view::npos)
      return std::unexpected(ExtractError::UnsafePath);
    if (!is_plain_part(part)) return std::unexpected(ExtractError::UnsafePath);
    const std::string clean = sanitize_file_name(utf8_lossy(part));
    if (clean.empty()) continue;
    out /= clean;
    appended = true;
  }
  // Tested before appended, so "/" alone is refused and not skipped as a name without parts. A
  // leading backslash counts too, as it was replaced above.
  if (!copy.empty() && copy.front() == '/') return std::unexpected(ExtractError::UnsafePath);
  if (!appended) return std::optional<fs::path>();
  return std::optional<fs::path>(std::move(out));
}

Extracted<void> make_entry_folder(ExtractContext& ctx, const fs::path& target) {
  auto parts = relative_parts(ctx, target);
  if (!parts) return std::unexpected(ExtractError::UnsafePath);
  // The work folder itself has no parts and succeeds without anything being created.
  auto dir = open_folders(ctx, *parts, parts->size());
  if (!dir) return std::unexpected(dir.error());
  return {};
}

Extracted<void> copy_entry_to_file(ExtractContext& ctx,
                                   const std::function<Extracted<size_t>(std::span<char>)>& read,
                                   const fs::path& target) {
  auto parts = relative_parts(ctx, target);
  if (!parts || parts->empty()) return std::unexpected(ExtractError::UnsafePath);
  auto dir = open_folders(ctx, *parts, parts->size() - 1);
  if (!dir) return std::unexpected(dir.error());
  const char* leaf = parts->back().c_str();
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  Fd file(::openat(dir->get(), leaf, kFlags, 0644));
  if (file.get() < 0 && errno == EEXIST) {
    // A later entry of the same name replaces the earlier file. It is removed rather than
    // truncated, so that whatever stands there (a link included) is never written through.
    if (::unlinkat(dir->get(), leaf, 0) != 0) return std::unexpected(io_error_class(errno));
    // Tried only once more: if something has taken the name again, O_EXCL fails and the error is
    // returned.
    file = Fd(::openat(dir->get(), leaf, kFlags, 0644));
  }
  if (file.get() < 0) return std::unexpected(open_failure(errno));

  std::unique_ptr<char[]> buffer(new char[kChunk]());
  for (;;) {
    // read must not report more bytes than the span holds, since that many are written from
    // buffer.
    auto got = read(std::span<char>(buffer.get(), kChunk));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return {};
    // Counted before writing: with a limit of 1000000 and 900000 bytes so far, a chunk of 262144
    // makes 1162144 and is refused whole. The count keeps the refused bytes, so a later copy of
    // any data with this context fails as well.
    ctx.bytes_written_ += *got;
    if (ctx.bytes_written_ > ctx.size_limit_) return std::unexpected(ExtractError::TooLarge);
    // write may take only part of the data, so done moves on by what was taken and the rest
    // follows in the next pass.
    for (size_t done = 0; done < *got;) {
      const ssize_t w = ::write(file.get(), buffer.get() + done, *got - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(io_error_class(errno));
      }
      done += static_cast<size_t>(w);
    }
    ctx.maybe_report();
  }
}

fs::path free_target_path(const fs::path& folder, std::string_view name) {
  std::string clean = sanitize_file_name(name);
  if (clean.empty()) clean = "extracted";
  // A lookup that fails for any reason counts as free.
  auto taken = [](const fs::path& p) {
    std::error_code ec;
    // Looks at the link itself, so a link to nothing counts as taken too.
    const auto st = fs::symlink_status(p, ec);
    return !ec && fs::exists(st);
  };
  fs::path candidate = folder / clean;
  // With "a.zip" and "a.zip (2)" present, n reaches 3 and the result is "a.zip (3)". Nothing is
  // created here.
  for (uint64_t n = 2; taken(candidate); ++n)
    candidate = folder / (clean + " (" + std::to_string(n) + ")");
  return candidate;
}

}  // namespace ovik
