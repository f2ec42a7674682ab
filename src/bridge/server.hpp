// The pipe server: listens on the application's local socket for browser hosts and serves each
// client on a thread of its own, one request line and one reply line at a time. Only peers
// running as our own user are served (SO_PEERCRED); anyone else is closed without a reply.
// A line longer than the largest message a host can send closes its connection, so no buffer
// grows without bound. Replies are sent with MSG_NOSIGNAL: a client gone before its reply ends
// only its own connection.
//
// Threads: run() is the accept loop on the caller's thread; every connection runs on a thread
// the server owns, at most max_clients of them at once: a client beyond that is closed unserved,
// so idle connections can't pile up threads. A client whose thread cannot start is logged and
// closed unserved. A client that keeps a place without using it, sending no whole request line
// (or not taking its reply) for the idle time-out, is closed by a sweeper thread of run(), so
// idle clients can't lock out the browser host; a request being answered is never cut off. The
// host reconnects for its next message, and a request cut off before it was read is not carried
// out, so sending it again does it once. When the stop token fires, run() stops accepting, stops
// the sweeper, shuts every connection down, joins them all and returns; nothing outlives it.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "bridge/protocol.hpp"
#include "core/clock.hpp"
#include "core/lock_rank.hpp"
#include "core/thread_start.hpp"
#include "pipe/pipe_path.hpp"

namespace ovik::bridge {

// Answers one decoded request; called on a connection's thread, possibly on several at once.
using RequestHandler = std::function<PipeReply(const Request&)>;

// Clients served at once: each browser channel's host holds one connection, so a few are
// normal and this many is far beyond any real use.
inline constexpr size_t kMaxPipeClients = 128;
// How long a client may hold its place without a whole request. A host sends each message at
// once and reconnects when it finds itself closed, so this only has to outlast a slow peer.
inline constexpr std::chrono::milliseconds kPipeIdleTimeout{30000};

struct PipeServerOptions {
  uid_t allowed_uid = geteuid();  // tests inject another uid to see strangers refused
  size_t max_line = kMaxRequestLine;
  size_t max_clients = kMaxPipeClients;
  std::chrono::milliseconds idle_timeout = kPipeIdleTimeout;
  // Measures the idle time-out and paces the sweeper (tests hold it and move it).
  std::shared_ptr<Clock> clock = steady_clock();
  // Where the standard-error lines go (tests catch them).
  std::function<void(const std::string&)> log = {};
  // Starts the connections' threads (tests inject one that fails).
  ThreadStarter start_thread = start_system_thread;
};

class PipeServer {
 public:
  // Makes the listener for pipe_name(env). The error is the whole standard-error line ("ipc:
  // bad socket name ..." or "ipc: can't listen on ... (another copy running?): ...").
  static std::expected<std::unique_ptr<PipeServer>, std::string> listen(
      const pipe::Env& env, RequestHandler handler, PipeServerOptions options = {});

  ~PipeServer();
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // Accepts clients until `stop`; then closes and joins every connection.
  void run(std::stop_token stop);

  const std::string& path() const { return path_; }

 private:
  struct Connection;
  PipeServer() = default;
  void serve(Connection& c);
  bool begin_request(Connection& c);
  void mark_waiting(Connection& c);
  void sweep_idle(std::stop_token stop);
  void reap(bool all);
  void log(const std::string& line) const;

  std::string path_;
  int listen_fd_ = -1;
  int lock_fd_ = -1;
  RequestHandler handler_;
  PipeServerOptions options_;
  LeafMutex conns_mu_;
  std::list<std::unique_ptr<Connection>> conns_;
};

// The task started at start-up: listens (writing the failure line and returning when it
// can't) and serves until `stop`.
void pipe_server_task(std::stop_token stop, const pipe::Env& env, RequestHandler handler,
                      PipeServerOptions options = {});

// Answers one request line: not UTF-8 gives nothing (the connection ends), a line that does
// not decode the bad-request reply, anything else the handler's reply. Returned without the
// line feed.
std::optional<std::string> answer_line(std::string_view line, const RequestHandler& handler);

}  // namespace ovik::bridge
