// Test helpers for the pipe: a private socket folder with a name of its own per test, and a
// client that speaks the line protocol with a read time-out, so a test never hangs.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <optional>
#include <string>

#include "pipe/pipe_path.hpp"
#include "support/temp_store.hpp"

namespace ovik::test {

class PipeEnv {
 public:
  PipeEnv() {
    chmod(dir_.path().c_str(), 0700);
    static std::atomic<int> n{0};
    vars_["XDG_RUNTIME_DIR"] = dir_.path().string();
    vars_["DOWNLOADER_IPC_NAME"] =
        "ovik-test-" + std::to_string(getpid()) + "-" + std::to_string(++n);
  }
  pipe::Env env() const {
    return [vars = vars_](std::string_view k) -> std::optional<std::string> {
      auto it = vars.find(std::string(k));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
  void set(const std::string& k, const std::string& v) { vars_[k] = v; }
  std::string path() const { return *pipe::socket_path(pipe::pipe_name(env()), false, env()); }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::map<std::string, std::string> vars_;
};

class PipeClient {
 public:
  explicit PipeClient(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~PipeClient() { close(fd_); }
  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  void end_writing() { shutdown(fd_, SHUT_WR); }
  // One reply line without its line feed; nothing when the server closed first.
  std::optional<std::string> line() {
    for (;;) {
      if (auto lf = buf_.find('\n'); lf != std::string::npos) {
        std::string l = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        return l;
      }
      char b[4096];
      ssize_t n = recv(fd_, b, sizeof b, 0);
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  std::optional<std::string> ask(std::string_view request) {
    if (!send(std::string(request) + "\n")) return std::nullopt;
    return line();
  }
  // The server's end of the stream, waited for (up to the read time-out): true when the server
  // closed the connection, false when the time-out passed with it still open.
  bool sees_end() {
    for (char b;;) {
      ssize_t n = recv(fd_, &b, 1, 0);
      if (n < 0 && errno == EINTR) continue;
      return n == 0 || (n < 0 && errno == ECONNRESET);
    }
  }
  // Whether the connection is still open at this moment, without waiting.
  bool open_now() {
    char b;
    ssize_t n = recv(fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

}  // namespace ovik::test
