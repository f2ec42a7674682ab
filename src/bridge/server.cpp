#include "bridge/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "core/unicode.hpp"

namespace ovik::bridge {

namespace {

std::string errno_text(int err) {
  return std::strerror(err);
}

sockaddr_un address_of(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

// Whether something answers on the socket file: another copy serving it.
bool someone_listens(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un a = address_of(path);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

struct PipeServer::Connection {
  int fd = -1;
  std::jthread thread;
  std::atomic<bool> done{false};
  LeafMutex mu;             // guards the three below; taken inside conns_mu_, never around it
  bool handling = false;    // a request is being answered: the sweeper leaves it alone
  bool timed_out = false;   // the sweeper shut it down: no further request is carried out
  Clock::time_point since;  // when it was accepted, or its last answer was ready
};

std::optional<std::string> answer_line(std::string_view line, const RequestHandler& handler) {
  if (!is_valid_utf8(line)) return std::nullopt;
  auto request = decode_request(line);
  if (!request) return bad_request_reply(request.error());
  return encode_reply(handler(*request));
}

std::expected<std::unique_ptr<PipeServer>, std::string> PipeServer::listen(
    const pipe::Env& env, RequestHandler handler, PipeServerOptions options) {
  const std::string name = pipe::pipe_name(env);
  auto cant_listen = [&](const std::string& why) {
    return std::unexpected(
        fmt::format("ipc: can't listen on {} (another copy running?): {}", name, why));
  };
  auto path = pipe::socket_path(name, true, env);
  if (!path) {
    if (path.error().kind == pipe::PathError::Kind::BadName)
      return std::unexpected(fmt::format("ipc: bad socket name {}: {}", name, path.error().text));
    return cant_listen(path.error().text);
  }

  std::unique_ptr<PipeServer> s(new PipeServer());
  s->path_ = *path;
  s->handler_ = std::move(handler);
  s->options_ = std::move(options);

  // The first instance is exclusive: a lock held for the life of the listener, so a second
  // copy never removes a live socket, and a socket file left by a crash can be replaced.
  const std::string lock_path = *path + ".lock";
  s->lock_fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (s->lock_fd_ < 0) return cant_listen(errno_text(errno));
  if (flock(s->lock_fd_, LOCK_EX | LOCK_NB) != 0) return cant_listen(errno_text(EADDRINUSE));

  struct stat st {};
  if (lstat(path->c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return cant_listen(errno_text(EEXIST));
    if (someone_listens(*path)) return cant_listen(errno_text(EADDRINUSE));
    unlink(path->c_str());  // stale: nobody answers on it
  }

  s->listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listen_fd_ < 0) return cant_listen(errno_text(errno));
  sockaddr_un a = address_of(*path);
  const mode_t old_mask = umask(077);
  const int bound = bind(s->listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const int bind_err = errno;
  umask(old_mask);
  if (bound != 0) return cant_listen(errno_text(bind_err));
  if (::listen(s->listen_fd_, 64) != 0) return cant_listen(errno_text(errno));
  return s;
}

PipeServer::~PipeServer() {
  reap(true);
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    unlink(path_.c_str());
  }
  if (lock_fd_ >= 0) close(lock_fd_);
}

void PipeServer::log(const std::string& line) const {
  if (options_.log)
    options_.log(line);
  else
    fmt::print(stderr, "{}\n", line);
}

void PipeServer::reap(bool all) {
  std::list<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard lock(conns_mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (all || (*it)->done.load()) {
        if (all) shutdown((*it)->fd, SHUT_RDWR);  // wakes a read in progress
        finished.push_back(std::move(*it));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) {
    if (c->thread.joinable()) c->thread.join();
    close(c->fd);
  }
}

void PipeServer::run(std::stop_token stop) {
  // Declared before the stop callback so that it is closed after it: the callback's destructor
  // waits for a request_stop on another thread that is still writing to the descriptor.
  struct WakeFd {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~WakeFd() { close(fd); }
  } const wake_fd;
  const int wake = wake_fd.fd;
  std::stop_callback on_stop(stop, [wake] {
    const uint64_t one = 1;
    // Fails only on a full counter, which one wake can't fill.
    (void)!write(wake, &one, sizeof one);
  });
  // Without the sweeper idle clients are only closed by the cap; the pipe still serves.
  auto sweeper = start_thread_with(start_system_thread, [this, stop] { sweep_idle(stop); });
  if (!sweeper)
    log(fmt::format("ipc: idle clients won't be closed: {}", sweeper.error().message()));
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno != EINTR) log(fmt::format("ipc: accept failed: {}", errno_text(errno)));
      continue;
    }
    if (fds[1].revents != 0 || stop.stop_requested()) break;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EINTR && errno != EAGAIN)
        log(fmt::format("ipc: accept failed: {}", errno_text(errno)));
      continue;
    }
    // Only our own user may talk to the application.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        cred.uid != options_.allowed_uid) {
      close(fd);
      continue;
    }
    reap(false);
    {
      std::lock_guard lock(conns_mu_);
      if (conns_.size() >= options_.max_clients) {
        close(fd);
        continue;
      }
    }
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->since = options_.clock->now();
    auto started = start_thread_with(options_.start_thread, [this, &ref = *c] {
      serve(ref);
      // The peer sees its end now; the descriptor itself is closed when the thread is reaped.
      shutdown(ref.fd, SHUT_RDWR);
      ref.done.store(true);
    });
    if (!started) {
      log(fmt::format("ipc: can't serve a client: {}", started.error().message()));
      close(fd);
      continue;
    }
    c->thread = std::move(*started);
    std::lock_guard lock(conns_mu_);
    conns_.push_back(std::move(c));
  }
  if (sweeper) sweeper->join();  // it ends with `stop`, before the connections go
  reap(true);
}

void PipeServer::sweep_idle(std::stop_token stop) {
  Clock& clock = *options_.clock;
  const auto every =
      std::max<Clock::duration>(options_.idle_timeout / 4, std::chrono::milliseconds(1));
  while (clock.sleep_for(every, stop)) {
    const auto now = clock.now();
    // Under conns_mu_ no descriptor of the list is closed yet (reap closes after removing).
    std::lock_guard lock(conns_mu_);
    for (auto& c : conns_) {
      std::lock_guard held(c->mu);
      if (c->handling || c->timed_out || now - c->since < options_.idle_timeout) continue;
      c->timed_out = true;
      shutdown(c->fd, SHUT_RDWR);  // wakes its thread, which ends as for a closed stream
    }
  }
}

bool PipeServer::begin_request(Connection& c) {
  std::lock_guard lock(c.mu);
  if (c.timed_out) return false;
  c.handling = true;
  return true;
}

void PipeServer::mark_waiting(Connection& c) {
  std::lock_guard lock(c.mu);
  c.handling = false;
  c.since = options_.clock->now();
}

void PipeServer::serve(Connection& c) {
  LineBuffer lines(options_.max_line);
  char buf[8192];
  for (;;) {
    while (auto line = lines.next_line()) {
      if (!begin_request(c)) return;
      auto reply = answer_line(*line, handler_);
      // From here the clock runs: for the reply to be taken, then for the next request.
      mark_waiting(c);
      if (!reply || !send_all(c.fd, *reply + "\n")) return;
    }
    if (lines.overflowed()) return;
    ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (n == 0) {
      // A last request without its line feed is still carried out.
      if (auto last = lines.finish(); last && begin_request(c)) {
        if (auto reply = answer_line(*last, handler_)) send_all(c.fd, *reply + "\n");
      }
      return;
    }
    lines.append(std::string_view(buf, static_cast<size_t>(n)));
  }
}

void pipe_server_task(std::stop_token stop, const pipe::Env& env, RequestHandler handler,
                      PipeServerOptions options) {
  auto log = options.log;
  auto server = PipeServer::listen(env, std::move(handler), std::move(options));
  if (!server) {
    if (log)
      log(server.error());
    else
      fmt::print(stderr, "{}\n", server.error());
    return;
  }
  (*server)->run(stop);
}

}  // namespace ovik::bridge
