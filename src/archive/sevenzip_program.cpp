#include "archive/sevenzip_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <openssl/crypto.h>

extern char** environ;

namespace ovik {

namespace fs = std::filesystem;

namespace {

constexpr size_t kListingCap = 64u << 20;  // about 300,000 entries
constexpr size_t kErrorCap = 64u << 10;
constexpr size_t kCopyBlock = 256u << 10;

void close_all(std::initializer_list<int> fds) {
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

// One run of the program: standard output and standard error are read here, the password line
// was written to its standard input and that input closed. Killed and reaped when dropped before
// it ended.
class Program {
 public:
  static std::unique_ptr<Program> start(const std::vector<std::string>& args,
                                        const std::string& password);
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap();
    }
    close_all({out_, err_fd_});
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Up to `size` bytes of standard output: fewer only at its end, 0 once it has ended, -1 when
  // reading fails. Standard error is collected meanwhile, so the program never blocks on it.
  ssize_t read_full(char* buf, size_t size);
  // Reads standard error to its end and waits for the program; its exit code, -1 after a signal.
  int wait();
  const std::string& errors() const { return err_; }

 private:
  Program() = default;
  // One poll round: reads standard error when it has something; returns whether standard output
  // can be read.
  bool pump();
  int reap();
  pid_t pid_ = -1;
  int out_ = -1;
  int err_fd_ = -1;
  std::string err_;
};

std::unique_ptr<Program> Program::start(const std::vector<std::string>& args,
                                        const std::string& password) {
  // A socket rather than a pipe for standard input, so that a program that exits without
  // reading can't raise SIGPIPE here (send with MSG_NOSIGNAL).
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return nullptr;
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    close_all({in[0], in[1], out[0], out[1], err[0], err[1]});
    return nullptr;
  }
  (void)::fcntl(out[0], F_SETPIPE_SZ, 1 << 20);  // fewer wake-ups; the default size works too
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[1], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  // Names reach us as UTF-8 whatever the caller's locale.
  std::vector<std::string> env_text;
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, "LC_ALL=", 7) != 0) env_text.emplace_back(*e);
  }
  env_text.emplace_back("LC_ALL=C.UTF-8");
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_copy = args;
  std::vector<char*> argv;
  for (auto& s : arg_copy) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close_all({in[1], out[1], err[1]});
  if (spawned != 0) {
    close_all({in[0], out[0], err[0]});
    return nullptr;
  }
  // Always a line, the empty one without a password: a program that asks gets an answer at once.
  std::string line = password + "\n";
  // A program that is gone or never reads it ends all the same, and its exit tells how it went.
  (void)::send(in[0], line.data(), line.size(), MSG_NOSIGNAL);
  OPENSSL_cleanse(line.data(), line.size());
  ::close(in[0]);

  std::unique_ptr<Program> p(new Program());
  p->pid_ = pid;
  p->out_ = out[0];
  p->err_fd_ = err[0];
  return p;
}

bool Program::pump() {
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  const nfds_t n = err_fd_ >= 0 ? 2 : 1;
  if (::poll(fds, n, -1) < 0) return errno != EINTR;  // a real failure: let the read report it
  if (n == 2 && fds[1].revents != 0) {
    char buf[4096];
    const ssize_t got = ::read(err_fd_, buf, sizeof buf);
    if (got > 0 && err_.size() < kErrorCap) err_.append(buf, static_cast<size_t>(got));
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
      ::close(err_fd_);
      err_fd_ = -1;
    }
  }
  return fds[0].revents != 0;
}

ssize_t Program::read_full(char* buf, size_t size) {
  size_t done = 0;
  while (done < size && out_ >= 0) {
    if (!pump()) continue;
    const ssize_t got = ::read(out_, buf + done, size - done);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;
    }
    if (got == 0) {
      ::close(out_);
      out_ = -1;
      break;
    }
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

int Program::reap() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Program::wait() {
  close_all({out_});
  out_ = -1;
  while (err_fd_ >= 0) {
    char buf[4096];
    const ssize_t got = ::read(err_fd_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ::close(err_fd_);
      err_fd_ = -1;
      break;
    }
    if (err_.size() < kErrorCap) err_.append(buf, static_cast<size_t>(got));
  }
  return reap();
}

bool has(const std::string& text, std::string_view word) {
  return text.find(word) != std::string::npos;
}

struct Listed {
  std::string path;
  uint64_t size = 0;
  bool folder = false;
  bool link = false;
  bool anti = false;
  bool encrypted = false;
};

// A Unix mode as 7-Zip shows it after the attribute letters ("-rw-r--r--", "lrwxrwxrwx").
bool is_unix_mode(std::string_view t) {
  return t.size() == 10 && std::string_view("-dlpcbs").find(t[0]) != std::string_view::npos;
}

void read_attributes(std::string_view value, Listed& e) {
  size_t pos = 0;
  while (pos < value.size()) {
    size_t end = value.find(' ', pos);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view token = value.substr(pos, end - pos);
    if (is_unix_mode(token)) {
      e.folder = e.folder || token[0] == 'd';
      e.link = token[0] == 'l';
    } else if (token.find('D') != std::string_view::npos) {
      e.folder = true;
    }
    pos = end + 1;
  }
}

uint64_t read_size(std::string_view digits) {
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') break;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return UINT64_MAX;
    v = v * 10 + d;
  }
  return v;
}

// The entries of a technical listing ("Path = ..." opens an entry; 7-Zip shows line breaks in
// names as "_", so a name can't forge a field).
std::vector<Listed> parse_listing(const std::string& listing) {
  std::vector<Listed> out;
  size_t pos = 0;
  while (pos < listing.size()) {
    size_t end = listing.find('\n', pos);
    if (end == std::string::npos) end = listing.size();
    std::string_view line(listing.data() + pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("Path = ")) {
      out.push_back({std::string(line.substr(7))});
      continue;
    }
    if (out.empty()) continue;
    Listed& e = out.back();
    if (line.starts_with("Size = ")) e.size = read_size(line.substr(7));
    if (line.starts_with("Attributes = ")) read_attributes(line.substr(13), e);
    if (line == "Folder = +") e.folder = true;
    if (line == "Anti = +") e.anti = true;
    if (line == "Encrypted = +") e.encrypted = true;
  }
  return out;
}

uint64_t add_saturating(uint64_t a, uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

Extracted<void> remap(Extracted<void> r, bool password_tried) {
  if (!r && password_tried && r.error() == ExtractError::Damaged)
    return std::unexpected(ExtractError::WrongPassword);
  return r;
}

}  // namespace

ExtractError sevenzip_failure_class(const std::string& e, bool extracting, bool password_tried) {
  if (has(e, "Wrong password") || has(e, "Cannot open encrypted archive"))
    return ExtractError::WrongPassword;
  if (has(e, "No space left") || has(e, "not enough space") || has(e, "Disk quota"))
    return ExtractError::DiskFull;
  if (has(e, "Unsupported Method") || has(e, "Unsupported method"))
    return ExtractError::Unsupported;
  if (has(e, "Missing volume") || has(e, "No such file")) return ExtractError::MissingPart;
  // Data and CRC errors while unpacking with a password mean the password was wrong.
  if (extracting && password_tried &&
      (has(e, "Data Error") || has(e, "CRC Failed") || has(e, "Headers Error")))
    return ExtractError::WrongPassword;
  return ExtractError::Damaged;
}

Extracted<void> run_sevenzip_program(ExtractContext& ctx, const std::string& program,
                                     const fs::path& first_part, bool numbered_split) {
  static const std::string kNoPassword;
  const std::string& password = ctx.password() ? *ctx.password() : kNoPassword;
  const bool password_tried = !password.empty();
  const std::string type = numbered_split ? "-t7z.split" : "-t7z";

  std::string listing;
  {
    auto run = Program::start(
        {program, "l", "-slt", "-ba", "-sccUTF-8", type, "--", first_part.string()}, password);
    if (!run) return std::unexpected(ExtractError::Unsupported);
    std::unique_ptr<char[]> buf(new char[kCopyBlock]);
    for (;;) {
      const ssize_t got = run->read_full(buf.get(), kCopyBlock);
      if (got < 0) return std::unexpected(ExtractError::Io);
      if (got == 0) break;
      if (listing.size() + static_cast<size_t>(got) > kListingCap)
        return std::unexpected(ExtractError::Unsupported);
      listing.append(buf.get(), static_cast<size_t>(got));
    }
    if (run->wait() != 0)
      return std::unexpected(sevenzip_failure_class(run->errors(), false, password_tried));
  }

  // Every name and the size of everything the program will decode, before anything is written.
  const std::vector<Listed> entries = parse_listing(listing);
  std::vector<std::optional<fs::path>> targets;
  uint64_t total = 0;
  bool encrypted = false;
  for (const auto& e : entries) {
    std::optional<fs::path> target;
    if (!e.anti) {
      auto p = safe_entry_path(ctx.work_folder(), e.path);
      if (!p) return std::unexpected(p.error());
      target = std::move(*p);
    }
    targets.push_back(std::move(target));
    total = add_saturating(total, e.size);
    encrypted = encrypted || e.encrypted;
  }
  if (encrypted && !password_tried) return std::unexpected(ExtractError::WrongPassword);
  if (total > ctx.size_limit()) return std::unexpected(ExtractError::TooLarge);
  ctx.set_total(total);

  auto run = Program::start(
      {program, "x", "-so", "-bd", "-sccUTF-8", type, "--", first_part.string()}, password);
  if (!run) return std::unexpected(ExtractError::Unsupported);
  // The output is every entry's data in listing order, each exactly its listed size.
  bool cut_short = false;
  auto take = [&](char* buf, size_t want) -> Extracted<size_t> {
    const ssize_t got = run->read_full(buf, want);
    if (got < 0) return std::unexpected(ExtractError::Io);
    if (static_cast<size_t>(got) < want) {
      cut_short = true;
      return std::unexpected(ExtractError::Damaged);
    }
    return want;
  };
  auto failed = [&](ExtractError e) -> Extracted<void> {
    if (!cut_short) return std::unexpected(e);  // ours: the program is killed on the way out
    const int code = run->wait();
    return remap(
        std::unexpected(code == 0 ? ExtractError::Damaged
                                  : sevenzip_failure_class(run->errors(), true, password_tried)),
        password_tried);
  };
  std::unique_ptr<char[]> scrap;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Listed& e = entries[i];
    const auto& target = targets[i];
    if (e.anti) continue;
    const bool write = target && !e.folder && !e.link;
    if (e.folder && target) {
      if (auto m = make_entry_folder(ctx, *target); !m) return failed(m.error());
    }
    if (write) {
      uint64_t left = e.size;
      auto read = [&](std::span<char> buf) -> Extracted<size_t> {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), left));
        if (want == 0) return 0;
        auto got = take(buf.data(), want);
        if (got) left -= *got;
        return got;
      };
      if (auto w = copy_entry_to_file(ctx, read, *target); !w) return failed(w.error());
      continue;
    }
    // Links and nameless entries are decoded and dropped (their sizes were counted above).
    if (!scrap && e.size > 0) scrap.reset(new char[kCopyBlock]);
    for (uint64_t left = e.size; left > 0;) {
      auto got = take(scrap.get(), static_cast<size_t>(std::min<uint64_t>(kCopyBlock, left)));
      if (!got) return failed(got.error());
      left -= *got;
    }
  }
  char extra;
  if (run->read_full(&extra, 1) != 0)
    return remap(std::unexpected(ExtractError::Damaged), password_tried);
  if (const int code = run->wait(); code != 0)
    return remap(std::unexpected(sevenzip_failure_class(run->errors(), true, password_tried)),
                 password_tried);
  return {};
}

}  // namespace ovik
