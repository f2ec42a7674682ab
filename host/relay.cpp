#include "host/relay.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/json_reader.hpp"

namespace ovik::host {

namespace {

using json = nlohmann::json;

// A longer reply line than this is not read to its end: it could never be sent on anyway.
constexpr size_t kMaxReplyLine = 2 * kMaxFrame;

// Reads exactly n bytes: the count read before the end (short only at the end of input), or
// -1 on an error.
long read_exact(const ReadFn& read, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    long r = read(buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<long>(got);
}

bool write_all(int fd, std::string_view data, bool socket) {
  while (!data.empty()) {
    ssize_t n = socket ? send(fd, data.data(), data.size(), MSG_NOSIGNAL)
                       : write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string compact(const json& v) {
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool valid_utf8(std::string_view s) {
  try {
    (void)json(std::string(s)).dump();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

// The open connection to the application, with its read buffer.
class AppConnection {
 public:
  ~AppConnection() { drop(); }
  bool open() const { return fd_ >= 0; }
  void drop() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    pending_.clear();
  }

  // connect_app: no such pipe (the application is not running) fails at once.
  std::optional<std::string> connect_app(const pipe::Env& env) {
    drop();
    auto path = pipe::socket_path(pipe::pipe_name(env), false, env);
    if (!path) return path.error().text;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::strerror(errno);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path->data(), path->size());
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::string why = std::strerror(errno);
      close(fd);
      return why;
    }
    fd_ = fd;
    return std::nullopt;
  }

  bool send_line(std::string_view line) { return write_all(fd_, line, true); }

  // One line, its line feed included, or the bytes before the end of the stream; nothing when
  // reading failed or the stream ended before any byte. `too_long` turns true for a line past
  // kMaxReplyLine.
  std::optional<std::string> read_line(bool& too_long) {
    too_long = false;
    char buf[8192];
    for (;;) {
      if (auto lf = pending_.find('\n'); lf != std::string::npos) {
        std::string line = pending_.substr(0, lf + 1);
        pending_.erase(0, lf + 1);
        return line;
      }
      if (pending_.size() > kMaxReplyLine) {
        too_long = true;
        return std::nullopt;
      }
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) {
        // An answer the application closed after is still its answer: sending the request
        // again would carry it out twice.
        if (pending_.empty()) return std::nullopt;
        return std::exchange(pending_, {});
      }
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string pending_;
};

// Relaying one message: at most two attempts.
json relay_one(AppConnection& conn, const std::string& line, const RelayOptions& o) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!conn.open()) {
      if (conn.connect_app(o.env)) {
        auto failed = o.launch ? o.launch() : launch_app(o.env);
        if (failed) return error_object("can't reach the app: " + *failed);
        const auto started = o.now();
        for (;;) {
          o.sleep(o.poll);
          auto err = conn.connect_app(o.env);
          if (!err) break;
          if (o.now() - started > o.start_limit)
            return error_object("can't reach the app: " + *err);
        }
      }
    }
    bool too_long = false;
    std::optional<std::string> reply;
    if (conn.send_line(line)) reply = conn.read_line(too_long);
    if (too_long) {
      conn.drop();  // the rest of that line is still in the pipe
      return error_object("reply too large");
    }
    if (!reply || !valid_utf8(*reply)) {
      conn.drop();
      continue;
    }
    auto answer = parse_json_bounded(*reply);
    if (!answer) return error_object("bad reply from the app");
    return std::move(*answer);
  }
  return error_object("the app closed the connection");
}

}  // namespace

Frame read_frame(const ReadFn& read) {
  unsigned char len[4];
  long got = read_exact(read, reinterpret_cast<char*>(len), 4);
  if (got < 0) return FrameError{std::strerror(errno)};
  if (got < 4) return FrameEnd{};
  const uint32_t n = static_cast<uint32_t>(len[0]) | (static_cast<uint32_t>(len[1]) << 8) |
                     (static_cast<uint32_t>(len[2]) << 16) | (static_cast<uint32_t>(len[3]) << 24);
  if (n > kMaxFrame) return FrameTooLarge{};
  std::string body(n, '\0');
  got = read_exact(read, body.data(), n);
  if (got < 0) return FrameError{std::strerror(errno)};
  if (static_cast<uint32_t>(got) < n) return FrameError{"the input ended inside a message"};
  auto value = parse_json_bounded(body);
  if (!value) return FrameError{std::move(value.error().text)};
  return std::move(*value);
}

json error_object(std::string_view text) {
  return json{{"error", text}, {"ok", false}};
}

std::string encode_frame(const json& value) {
  std::string text = compact(value);
  if (text.size() > kMaxFrame) text = compact(error_object("reply too large"));
  const auto n = static_cast<uint32_t>(text.size());
  std::string frame;
  frame.reserve(4 + text.size());
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  frame += text;
  return frame;
}

void relay_messages(int in_fd, int out_fd, const RelayOptions& options) {
  const ReadFn read = [in_fd](char* buf, size_t n) {
    return static_cast<long>(::read(in_fd, buf, n));
  };
  AppConnection conn;
  for (;;) {
    Frame f = read_frame(read);
    if (std::holds_alternative<FrameEnd>(f)) return;
    if (std::holds_alternative<FrameTooLarge>(f)) {
      write_all(out_fd, encode_frame(error_object("message too large")), false);
      return;
    }
    if (auto* e = std::get_if<FrameError>(&f)) {
      write_all(out_fd, encode_frame(error_object(e->text)), false);
      return;
    }
    const std::string line = compact(std::get<json>(f));
    // Re-encoding can make a message longer than its frame (numbers above all); the
    // application reads no line longer than a frame, so such a message is not sent.
    json answer = line.size() > kMaxFrame ? error_object("message too large")
                                          : relay_one(conn, line + "\n", options);
    if (!write_all(out_fd, encode_frame(answer), false)) return;
  }
}

}  // namespace ovik::host
