#include "archive/sevenzip_program.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>

extern char** environ;

namespace ovik {

namespace fs = std::filesystem;

namespace {

struct RunResult {
  int exit_code = -1;
  std::string out;  // standard output, kept only when asked for
  std::string err;
};

// Starts `args` with the password line on its standard input; standard output is kept when
// `keep_output`, else discarded.
std::optional<RunResult> run(const std::vector<std::string>& args, const std::string& password,
                             bool keep_output) {
  // A socket rather than a pipe for standard input, so that a program that exits without
  // reading can't raise SIGPIPE here (send with MSG_NOSIGNAL).
  int in[2];
  int out[2];
  int err[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return std::nullopt;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return std::nullopt;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[1], 0);
  if (keep_output)
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  // Names reach the file system as UTF-8 whatever the caller's locale.
  std::vector<std::string> env_text;
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, "LC_ALL=", 7) != 0) env_text.emplace_back(*e);
  }
  env_text.emplace_back("LC_ALL=C.UTF-8");
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  std::vector<std::string> arg_copy = args;
  for (auto& s : arg_copy) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[1]);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    for (int fd : {in[0], out[0], err[0]}) ::close(fd);
    return std::nullopt;
  }
  std::string line = password + "\n";
  (void)::send(in[0], line.data(), line.size(), MSG_NOSIGNAL);
  OPENSSL_cleanse(line.data(), line.size());
  ::shutdown(in[0], SHUT_WR);

  RunResult result;
  auto drain = [](int fd, std::string& into, size_t cap) {
    char buf[8192];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0 && into.size() < cap) into.append(buf, static_cast<size_t>(n));
    return n;
  };
  // Two pipes read in turn; the output of a listing is small, errors are smaller.
  bool out_open = keep_output, err_open = true;
  if (!keep_output) ::close(out[0]);
  while (out_open || err_open) {
    fd_set set;
    FD_ZERO(&set);
    if (out_open) FD_SET(out[0], &set);
    if (err_open) FD_SET(err[0], &set);
    const int top = std::max(out_open ? out[0] : 0, err_open ? err[0] : 0) + 1;
    if (::select(top, &set, nullptr, nullptr, nullptr) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (out_open && FD_ISSET(out[0], &set) && drain(out[0], result.out, 64u << 20) <= 0)
      out_open = false;
    if (err_open && FD_ISSET(err[0], &set) && drain(err[0], result.err, 1u << 20) <= 0)
      err_open = false;
  }
  if (keep_output) ::close(out[0]);
  ::close(err[0]);
  ::close(in[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool has(const std::string& text, std::string_view word) {
  return text.find(word) != std::string::npos;
}

struct ListedEntries {
  uint64_t total = 0;
  std::vector<std::string> names;
};

// The entries of a technical listing ("Path = ..." and "Size = N" lines per entry).
ListedEntries parse_listing(const std::string& listing) {
  ListedEntries out;
  size_t pos = 0;
  while (pos < listing.size()) {
    size_t end = listing.find('\n', pos);
    if (end == std::string::npos) end = listing.size();
    std::string_view line(listing.data() + pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("Path = ")) {
      out.names.emplace_back(line.substr(7));
    } else if (line.starts_with("Size = ")) {
      uint64_t v = 0;
      for (char c : line.substr(7)) {
        if (c < '0' || c > '9') break;
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      out.total += v;
    }
    pos = end + 1;
  }
  return out;
}

// Removes every link and special file below the work folder, turns a hard-linked file into a
// file of its own (its other name might lie outside) and adds up the regular files.
Extracted<uint64_t> sweep_output(const fs::path& work) {
  uint64_t bytes = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(work, fs::directory_options::none, ec);
  if (ec) return std::unexpected(ExtractError::Io);
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ExtractError::Io);
    const fs::path p = it->path();
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return std::unexpected(ExtractError::Io);
    if (S_ISDIR(st.st_mode)) continue;
    if (!S_ISREG(st.st_mode)) {
      if (::unlink(p.c_str()) != 0) return std::unexpected(io_error_class(errno));
      continue;
    }
    if (st.st_nlink > 1) {
      fs::path copy = p;
      copy += ".ovq-unlinked";
      fs::copy_file(p, copy, fs::copy_options::overwrite_existing, ec);
      if (!ec) fs::rename(copy, p, ec);
      if (ec) return std::unexpected(io_error_class(ec.value()));
    }
    bytes += static_cast<uint64_t>(st.st_size);
  }
  return bytes;
}

}  // namespace

ExtractError sevenzip_failure_class(const std::string& e, bool opened) {
  if (has(e, "Wrong password") || has(e, "Cannot open encrypted archive"))
    return ExtractError::WrongPassword;
  if (has(e, "No space left") || has(e, "not enough space") || has(e, "Disk quota"))
    return ExtractError::DiskFull;
  if (has(e, "Unsupported Method") || has(e, "Unsupported method"))
    return ExtractError::Unsupported;
  if (has(e, "Missing volume") || has(e, "No such file")) return ExtractError::MissingPart;
  // Data and CRC errors while unpacking an encrypted archive mean the password was wrong.
  if (opened && (has(e, "Data Error") || has(e, "CRC Failed") || has(e, "Headers Error")))
    return ExtractError::WrongPassword;
  return ExtractError::Damaged;
}

Extracted<void> run_sevenzip_program(ExtractContext& ctx, const std::string& program,
                                     const fs::path& first_part, std::optional<uint64_t> total) {
  const std::string& password = *ctx.password();
  // Listed first: every name must pass the same check as in the other readers, and the sizes
  // the size limit, before anything is written.
  auto listing =
      run({program, "l", "-slt", "-ba", "-sccUTF-8", "--", first_part.string()}, password, true);
  if (!listing) return std::unexpected(ExtractError::Unsupported);
  if (listing->exit_code != 0) return std::unexpected(sevenzip_failure_class(listing->err, false));
  const ListedEntries entries = parse_listing(listing->out);
  for (const auto& name : entries.names) {
    if (auto p = safe_entry_path(ctx.work_folder(), name); !p) return std::unexpected(p.error());
  }
  if (!total) total = entries.total;
  if (*total > ctx.size_limit()) return std::unexpected(ExtractError::TooLarge);
  ctx.set_total(total);

  auto result = run({program, "x", "-y", "-bd", "-bsp0", "-sccUTF-8",
                     "-o" + ctx.work_folder().string(), "--", first_part.string()},
                    password, false);
  if (!result) return std::unexpected(ExtractError::Unsupported);
  if (result->exit_code != 0) return std::unexpected(sevenzip_failure_class(result->err, true));
  auto bytes = sweep_output(ctx.work_folder());
  if (!bytes) return std::unexpected(bytes.error());
  if (*bytes > ctx.size_limit()) return std::unexpected(ExtractError::TooLarge);
  ctx.add_written(*bytes);
  return {};
}

}  // namespace ovik
