// A scripted HTTP/1.1 server for tests: listens on 127.0.0.1 port 0, records every request it
// sees, and answers from routes that the test sets up. Two kinds of route:
//  - a Resource: a file of fixed size served with ranges and validators, with switches for the
//    faults downloads meet (retryable statuses, dropped or short bodies, stalls, a changing
//    ETag, a wrong Content-Range, ranges ignored). Its body may be a deterministic pattern made
//    on the fly, so a multi-gigabyte file costs no memory;
//  - a Handler: a function that writes whatever bytes it likes through a Responder (redirects,
//    odd header bytes, slow heads).
// Connections are kept alive (HTTP/1.1), one thread each; each request records the number of
// the connection it came on, so tests can see connection reuse. Never listens beyond loopback.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ovik::test {

// The byte at `offset` of the pattern body; tests compare downloaded files against it.
char pattern_byte(int64_t offset);
std::string pattern_bytes(int64_t offset, size_t length);

struct SeenRequest {
  std::string method;
  std::string target;  // as sent: a path, or an absolute URL when sent to a proxy
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int connection = 0;  // 1 for the first connection the server accepted, and so on

  // First value of a header (name compared without case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

class Responder {
 public:
  // Writes bytes as they are; false once the peer has gone.
  bool send(std::string_view bytes);
  // A head with the given status line reason, raw header lines ("Name: value") and a
  // Content-Length only when the caller lists one.
  bool send_head(int status, const std::vector<std::string>& header_lines);
  // Waits until `d` has passed, the server's stalls are released or the server stops.
  void stall(std::chrono::milliseconds d);
  // Ends the connection after this answer: a clean close, or a reset (RST) when `abort`.
  void close(bool abort = false) { close_ = abort ? 2 : 1; }

 private:
  friend class HttpServer;
  Responder(class HttpServer& s, int fd) : server_(s), fd_(fd) {}
  class HttpServer& server_;
  int fd_;
  int close_ = 0;
};

using Handler = std::function<void(const SeenRequest&, Responder&)>;

struct Resource {
  int64_t size = 0;
  std::string body;  // used when not empty (its size wins); otherwise the pattern of `size` bytes
  std::string etag = "\"v1\"";                                  // empty: none sent
  std::string last_modified = "Tue, 01 Dec 2026 10:00:00 GMT";  // empty: none sent
  std::string content_type = "application/octet-stream";        // empty: none sent
  std::vector<std::string> extra_headers;                       // raw lines added to every 2xx head

  bool ranges = true;  // false: a ranged request gets 200 and the whole body
  // The size is never told: Content-Range totals are "*", no Content-Length is sent, and the
  // body ends when the connection closes.
  bool unknown_size = false;

  // The first `fail_times` requests get `fail_status` with an empty body (503, 429, 408...).
  int fail_times = 0;
  int fail_status = 503;

  // Requests number 1..`fault_times` (counted after the failures above; -1: every request)
  // carry the body faults below.
  int fault_times = -1;
  int64_t drop_after = -1;   // close the connection (reset) after this many body bytes
  int64_t short_after = -1;  // send this many body bytes, then close cleanly
  int64_t stall_after = -1;  // pause after this many body bytes...
  std::chrono::milliseconds stall_for{0};   // ...for this long (or until released)
  std::chrono::milliseconds head_delay{0};  // pause before the head of every answer

  bool etag_changes = false;        // each answer's ETag is etag with "-N" inside the quotes
  int64_t content_range_shift = 0;  // added to the start and end that Content-Range names
};

class HttpServer {
 public:
  HttpServer();  // listens at once; throws std::runtime_error when it cannot
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const { return port_; }
  std::string origin() const;                    // "http://127.0.0.1:PORT"
  std::string url(std::string_view path) const;  // origin + path ("/x")

  void serve(std::string path, Resource r);  // path without query; the query is ignored
  void handle(std::string path, Handler h);  // exact path without query
  // Answers `path` with a redirect to `location` (relative or absolute).
  void redirect(std::string path, std::string location, int status = 302);

  std::vector<SeenRequest> requests() const;
  std::vector<SeenRequest> requests_for(std::string_view path) const;
  size_t connections_accepted() const { return accepted_.load(); }

  void release_stalls();  // wakes every stalled answer
  // Waits until at least `n` answers are stalled (a release reaches only those already in it).
  bool wait_stalled(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30));
  void stop();  // closes every connection and joins its threads

 private:
  friend class Responder;
  void accept_loop();
  void connection_loop(int fd, int number);
  void serve_resource(const SeenRequest& req, Responder& out, const std::string& path);
  bool wait_stall(std::chrono::milliseconds d);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> accepted_{0};
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::condition_variable stall_cv_;
  uint64_t stall_epoch_ = 0;
  size_t stalled_ = 0;  // answers in a stall now
  std::map<std::string, Resource> resources_;
  std::map<std::string, int> resource_hits_;
  std::map<std::string, Handler> handlers_;
  std::vector<SeenRequest> seen_;
  std::vector<int> conn_fds_;
  std::vector<std::thread> conn_threads_;
};

}  // namespace ovik::test
