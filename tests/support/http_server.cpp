/*
 * Serves HTTP/1.1 to tests on a loopback port, with blocking sockets and faults that a test can
 * ask for. accept_loop starts a thread for each connection; connection_loop reads a request,
 * records it, answers it from a handler, a stored resource or with 404, and repeats until either
 * side wants the connection closed. One mutex guards the shared tables, the connection lists and
 * the stall counters. It is not held while a response is sent, so a stalled response does not hold
 * up other connections.
 */
#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace ovik::test {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  // The casts are needed because tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::string reason_for(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 410:
      return "Gone";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

std::optional<int64_t> to_i64(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be one number that fits: "", "12x" and an overflowing value all give
  // nothing.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// One "bytes=a-b" range resolved against `size`: [first, last], or nothing when it does not
// parse (the whole body is then sent), or first > last when it cannot be satisfied.
std::optional<std::pair<int64_t, int64_t>> parse_range(std::string_view v, int64_t size) {
  if (!v.starts_with("bytes=")) return std::nullopt;
  v.remove_prefix(6);
  const auto dash = v.find('-');
  // A list of several ranges counts as one that does not parse.
  if (dash == std::string_view::npos || v.find(',') != std::string_view::npos) return std::nullopt;
  const auto a = v.substr(0, dash), b = v.substr(dash + 1);
  if (a.empty()) {
    auto n = to_i64(b);
    if (!n) return std::nullopt;
    // A suffix range: with size 100, "bytes=-30" gives 70 to 99, and "bytes=-500" is cut to 0 to
    // 99.
    return std::pair{std::max<int64_t>(0, size - *n), size - 1};
  }
  auto first = to_i64(a);
  if (!first) return std::nullopt;
  int64_t last = size - 1;
  if (!b.empty()) {
    auto l = to_i64(b);
    if (!l) return std::nullopt;
    // An end past the body is cut to its last byte: with size 100, "bytes=90-500" gives 90 to 99.
    last = std::min(*l, size - 1);
  }
  // A start at or past the end gives 1 and 0, the first > last form that serve_resource answers
  // with 416.
  if (*first >= size) return std::pair{int64_t{1}, int64_t{0}};
  return std::pair{*first, last};
}

}  // namespace

// The byte depends on the offset alone, so a body of any size needs no storage and any slice can
// be produced or checked by itself. Unsigned arithmetic lets the product wrap. The last shift
// brings high bits down; without it, the result for offsets below 2^33 would repeat every 256
// bytes.
char pattern_byte(int64_t offset) {
  uint64_t x = static_cast<uint64_t>(offset);
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return static_cast<char>(x & 0xff);
}

std::string pattern_bytes(int64_t offset, size_t length) {
  std::string out(length, '\0');
  for (size_t i = 0; i < length; ++i) out[i] = pattern_byte(offset + static_cast<int64_t>(i));
  return out;
}

// Names match without regard to case, and the first of several equal headers wins.
std::optional<std::string> SeenRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

bool Responder::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // The call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error; otherwise SIGPIPE could end the whole test program.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Lines come without their line ends. Nothing is added to them, so the caller has to give
// Content-Length or close the connection after the body.
bool Responder::send_head(int status, const std::vector<std::string>& header_lines) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, reason_for(status));
  for (const auto& line : header_lines) head += line + "\r\n";
  head += "\r\n";
  return send(head);
}

void Responder::stall(std::chrono::milliseconds d) {
  server_.wait_stall(d);
}

HttpServer::HttpServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname reads back below, so servers
  // running side by side do not collide.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    // The destructor does not run when the constructor throws, which is why the socket was closed
    // by hand just above.
    throw std::runtime_error("bind/listen on 127.0.0.1 failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, when the socket already listens and port_ is set.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
  stop();
}

std::string HttpServer::origin() const {
  return fmt::format("http://127.0.0.1:{}", port_);
}
std::string HttpServer::url(std::string_view path) const {
  return origin() + std::string(path);
}

void HttpServer::serve(std::string path, Resource r) {
  std::lock_guard lock(mu_);
  // A given body decides the size. With an empty body the caller's size stands, and serve_resource
  // sends pattern bytes of that length.
  if (!r.body.empty()) r.size = static_cast<int64_t>(r.body.size());
  resources_[std::move(path)] = std::move(r);
}

// A handler takes precedence over a resource on the same path. It runs on the connection's thread
// without mu_, so it may call back into the server.
void HttpServer::handle(std::string path, Handler h) {
  std::lock_guard lock(mu_);
  handlers_[std::move(path)] = std::move(h);
}

void HttpServer::redirect(std::string path, std::string location, int status) {
  handle(std::move(path), [location, status](const SeenRequest&, Responder& out) {
    out.send_head(status, {"Location: " + location, "Content-Length: 0"});
  });
}

std::vector<SeenRequest> HttpServer::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<SeenRequest> HttpServer::requests_for(std::string_view path) const {
  std::vector<SeenRequest> out;
  for (auto& r : requests()) {
    std::string_view t = r.target;
    // Compares without the query, so "/a?x=1" counts for "/a". The target is compared as received,
    // so one in absolute form does not match a bare path.
    if (t.substr(0, t.find('?')) == path) out.push_back(r);
  }
  return out;
}

void HttpServer::release_stalls() {
  std::lock_guard lock(mu_);
  // Releases just the stalls now waiting: each remembers the epoch it began in and ends when the
  // number differs. A stall begun later takes the new number and waits for the next release.
  ++stall_epoch_;
  stall_cv_.notify_all();
}

// Returns true when released or when the server stops, false when the time ran out.
bool HttpServer::wait_stall(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  const uint64_t epoch = stall_epoch_;
  ++stalled_;
  // Wakes wait_stalled, which shares this condition variable and watches the count.
  stall_cv_.notify_all();
  const bool released =
      stall_cv_.wait_for(lock, d, [&] { return stopping_.load() || stall_epoch_ != epoch; });
  --stalled_;
  return released;
}

bool HttpServer::wait_stalled(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return stall_cv_.wait_for(lock, limit, [&] { return stalled_ >= n; });
}

// Ends the acceptor first, so that no connection can be added while the rest are shut down. Only
// the first call does the work. Call it from outside the server's own threads, because it joins
// them.
void HttpServer::stop() {
  if (stopping_.exchange(true)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Only shut down here, which wakes a blocked recv or send; each connection thread closes its
    // own descriptor.
    for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(conn_threads_);
    // stopping_ is set without the lock, so notifying under it ensures that no stall misses the
    // change between its check and its sleep.
    stall_cv_.notify_all();
  }
  // Joined without the lock, since each connection thread takes mu_ on its way out and would
  // otherwise deadlock.
  for (auto& t : threads) t.join();
}

void HttpServer::accept_loop() {
  int number = 0;
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call or a client that gave up early is no reason to stop accepting. Other
      // errors, such as the one stop causes, end the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Held until both the descriptor and its thread are listed, so the new thread cannot remove
    // its descriptor in between.
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++accepted_;
    conn_fds_.push_back(fd);
    // Connections are numbered from 1, which lets a test tell whether two requests shared one.
    conn_threads_.emplace_back([this, fd, n = ++number] { connection_loop(fd, n); });
  }
}

void HttpServer::connection_loop(int fd, int number) {
  // Carries over bytes received past the end of one request, which may already belong to the next.
  std::string buf;
  char chunk[16384];
  // 0 keeps the connection for another request, any other value ends it, and 2 ends it with a
  // reset.
  int close_mode = 0;
  while (!stopping_ && close_mode == 0) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) goto done;
      buf.append(chunk, static_cast<size_t>(n));
    }
    SeenRequest req;
    req.connection = number;
    {
      std::string_view head(buf.data(), end);
      const auto line_end = head.find("\r\n");
      std::string_view line = head.substr(0, line_end);
      // The target lies between the first and last space: in "GET /a HTTP/1.1" they are at 3 and
      // 6, which leaves the two characters "/a". A line with fewer than two spaces ends the
      // connection without an answer or a record.
      const auto sp1 = line.find(' '), sp2 = line.rfind(' ');
      if (sp1 == std::string_view::npos || sp2 <= sp1) goto done;
      req.method = std::string(line.substr(0, sp1));
      req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
      std::string_view rest =
          line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
      while (!rest.empty()) {
        const auto e = rest.find("\r\n");
        std::string_view h = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
        const auto colon = h.find(':');
        if (colon == std::string_view::npos) continue;
        req.headers.emplace_back(std::string(trim(h.substr(0, colon))),
                                 std::string(trim(h.substr(colon + 1))));
      }
    }
    // Drops the head and the four bytes of the blank line, so that buf starts with the body.
    buf.erase(0, end + 4);
    if (auto cl = req.header("Content-Length")) {
      const auto want = static_cast<size_t>(to_i64(*cl).value_or(0));
      while (buf.size() < want) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) goto done;
        buf.append(chunk, static_cast<size_t>(n));
      }
      req.body = buf.substr(0, want);
      buf.erase(0, want);
    }

    std::string path = req.target;
    if (auto scheme = path.find("://"); scheme != std::string::npos) {  // absolute form (proxy)
      const auto slash = path.find('/', scheme + 3);
      path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    path = path.substr(0, path.find('?'));

    Handler handler;
    bool is_resource = false;
    {
      std::lock_guard lock(mu_);
      // Recorded before the answer, so a test can see a request whose response is still stalled.
      seen_.push_back(req);
      if (auto it = handlers_.find(path); it != handlers_.end()) {
        // Copied, so the handler can run after the lock is released even if the test replaces it
        // meanwhile.
        handler = it->second;
      } else {
        is_resource = resources_.count(path) > 0;
      }
    }
    Responder out(*this, fd);
    if (handler) {
      handler(req, out);
    } else if (is_resource) {
      serve_resource(req, out, path);
    } else {
      out.send_head(404, {"Content-Length: 0"});
    }
    close_mode = out.close_;
    // The client's wish counts only when the response chose nothing, so a reset is not weakened to
    // a plain close.
    if (auto c = req.header("Connection"); c && iequals(*c, "close") && close_mode == 0) {
      close_mode = 1;
    }
  }
done:
  if (close_mode == 2) {
    const linger lg{1, 0};  // a zero linger time makes close() send a reset
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  // Closing and removing happen under one lock. Otherwise stop could shut down a descriptor number
  // that the system had already given to something else.
  std::lock_guard lock(mu_);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  std::erase(conn_fds_, fd);
}

void HttpServer::serve_resource(const SeenRequest& req, Responder& out, const std::string& path) {
  Resource r;
  int hit = 0;
  {
    std::lock_guard lock(mu_);
    // Works on a copy, so a test may replace the resource during a transfer.
    r = resources_.at(path);
    hit = ++resource_hits_[path];
  }
  if (r.head_delay.count() > 0) out.stall(r.head_delay);
  if (hit <= r.fail_times) {
    out.send_head(r.fail_status, {"Content-Length: 0"});
    return;
  }
  // With fail_times 2, hits 1 and 2 fail and hit 3 is the first one served. With fault_times 1
  // only that hit is faulty; a negative fault_times makes every served hit faulty.
  const int served = hit - r.fail_times;
  const bool faulty = r.fault_times < 0 || served <= r.fault_times;

  std::vector<std::string> lines;
  if (!r.etag.empty()) {
    std::string etag = r.etag;
    // The hit number goes inside the closing quote: "abc" in quotes becomes "abc-2" on the second
    // hit, so each response carries a different tag.
    if (r.etag_changes)
      etag.insert(etag.size() - (etag.ends_with('"') ? 1 : 0), fmt::format("-{}", hit));
    lines.push_back("ETag: " + etag);
  }
  if (!r.last_modified.empty()) lines.push_back("Last-Modified: " + r.last_modified);
  if (!r.content_type.empty()) lines.push_back("Content-Type: " + r.content_type);
  if (r.ranges) lines.push_back("Accept-Ranges: bytes");
  for (const auto& l : r.extra_headers) lines.push_back(l);

  int64_t first = 0, last = r.size - 1;
  int status = 200;
  // A resource without range support ignores the header and sends the whole body with 200.
  if (auto range = req.header("Range"); range && r.ranges) {
    if (auto rg = parse_range(*range, r.size)) {
      if (rg->first > rg->second) {
        out.send_head(416, {fmt::format("Content-Range: bytes */{}", r.size), "Content-Length: 0"});
        return;
      }
      std::tie(first, last) = *rg;
      status = 206;
      // The shift changes only the announced numbers: with shift 1, a request for 0-9 is labelled
      // 1-10 while the bytes still start at 0.
      lines.push_back(fmt::format("Content-Range: bytes {}-{}/{}", first + r.content_range_shift,
                                  last + r.content_range_shift,
                                  r.unknown_size ? "*" : std::to_string(r.size)));
    }
  }
  const int64_t length = last - first + 1;
  if (r.unknown_size) {
    // With no length announced, closing the connection is what marks the end of the body.
    out.close();
  } else {
    lines.push_back(fmt::format("Content-Length: {}", length));
  }
  if (!out.send_head(status, lines) || req.method == "HEAD") return;

  int64_t sent = 0;
  bool stalled = false;
  while (sent < length) {
    // The nearest fault still ahead sets the limit. With length 1000, stall_after 300 and
    // drop_after 500, it sends 300 bytes, stalls, sends 200 more and then drops the connection.
    int64_t limit = length;
    if (faulty) {
      if (r.drop_after >= 0) limit = std::min(limit, r.drop_after);
      if (r.short_after >= 0) limit = std::min(limit, r.short_after);
      if (r.stall_after >= 0 && !stalled) limit = std::min(limit, r.stall_after);
    }
    if (sent >= limit) {
      if (faulty && r.stall_after >= 0 && !stalled && sent == r.stall_after) {
        // Takes the stall out of the limit, so the next pass moves on instead of stalling at the
        // same point again.
        stalled = true;
        out.stall(r.stall_for);
        continue;
      }
      // The argument is true when the drop point was reached and false for a short body. If both
      // points are equal, the drop wins.
      out.close(faulty && r.drop_after >= 0 && sent == r.drop_after);
      return;
    }
    // Pieces of at most 64 KiB keep memory small, as pattern bytes are made only for the piece
    // being sent.
    const auto n = static_cast<size_t>(std::min<int64_t>(limit - sent, 65536));
    const bool ok =
        r.body.empty()
            ? out.send(pattern_bytes(first + sent, n))
            : out.send(std::string_view(r.body).substr(static_cast<size_t>(first + sent), n));
    if (!ok) {
      out.close();
      return;
    }
    sent += static_cast<int64_t>(n);
  }
}

}  // namespace ovik::test
