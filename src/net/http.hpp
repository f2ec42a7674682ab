// The HTTP client: every request to a web server goes through an HttpClient (libcurl inside).
//
// An HttpClient is a cheap, copyable handle. Copies ("clones") share one client state and one
// fixed configuration: the default User-Agent, a connect limit, a limit on each wait for data,
// at most 10 redirects, no content decoding, no cookie store, verified TLS, HTTP/2 offered on
// https. A clone keeps that state and its proxy alive for as long as it lives, so replacing the
// shared client (HttpClientSlot::set) never disturbs a transfer under way; a new client starts
// with nothing cached.
//
// What the clones of one client share, and how threads meet on it:
//   DNS answers, TLS sessions  a CURLSH, one LeafMutex per kind of data; libcurl takes them
//   connections                a pool of idle transfer handles (a libcurl multi handle each,
//                              holding at most the one connection its last transfer left
//                              open). A transfer takes one out for its whole run and gives it
//                              back when it is idle again, so a libcurl handle and its
//                              connection are only ever used by one thread at a time; libcurl
//                              does not support one connection cache used by concurrent
//                              threads, so none is shared. A transfer prefers the handle whose
//                              connection leads to its own origin: a probe's connection carries
//                              the download's first range, and a segment worker's the next.
//                              The pool keeps at most kHttpIdleHandles idle handles, none idle
//                              for longer than kHttpIdleAge; they close with the client's last
//                              clone.
//   the connection count       an atomic (connections_opened)
// Every member function may be called from any thread at once, on one clone or several.
//
// perform() runs one blocking transfer on the calling thread; it never holds a lock of ours
// while it waits. The download engine runs one perform() per segment worker. Each attempt of
// a transfer (perform_once) goes through three phases:
//
//   set_options  an easy handle for the request: its header lines, the fixed configuration,
//                the proxy, the callbacks
//   drive        a transfer handle from the pool runs it; the stop token wakes it, each wait
//                for data is held to the read limit; then the handle goes back to the pool
//   judge        the sink's wish, our limits and libcurl's result become the transfer or its
//                failure
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/lock_rank.hpp"

namespace ovik {

struct ProxyConfig;

inline constexpr std::string_view kDefaultUserAgent = "OVIK/0.1.0";
inline constexpr long kMaxRedirects = 10;
inline constexpr int64_t kHeadBodyDrained = 1024;
// Idle transfer handles a client's pool keeps, each with at most one open connection: enough for
// every segment worker of several downloads between two ranges.
inline constexpr size_t kHttpIdleHandles = 64;
// An idle handle older than this (on the client's clock) is closed, not reused: libcurl would
// not reuse its connection any more (its own limit on a connection's idle age is 118 s).
inline constexpr std::chrono::seconds kHttpIdleAge{118};

// Time limits of a client. Tests shorten them; the application uses the defaults.
struct HttpLimits {
  // Establishing a connection, proxy and TLS handshakes included.
  std::chrono::milliseconds connect{15000};
  // Waits for data: from sending a request to the end of its response head (one limit for the
  // whole head, however its lines trickle in), then each wait between body pieces.
  std::chrono::milliseconds read{30000};
  // The clock those limits are read on; the steady clock when empty (tests move their own).
  std::function<std::chrono::steady_clock::time_point()> now = {};
};

// Response headers in arrival order, values as raw bytes (they may hold anything a server sent).
class HttpHeaders {
 public:
  void add(std::string name, std::string value) {
    items_.emplace_back(std::move(name), std::move(value));
  }
  // The first value of `name` (compared without ASCII case), raw.
  const std::string* first(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }
  void clear() { items_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct HttpHeaderLine {
  std::string name;
  std::string value;
  bool sensitive = false;  // credentials: never written to any diagnostic output
};

struct HttpRequest {
  std::string url;
  std::vector<HttpHeaderLine> headers;
  // Byte range without the "bytes=" prefix, e.g. "0-0" or "1048576-" (sent as Range).
  std::optional<std::string> range;
  // Bytes libcurl reads at a time (its default when none): on_body pieces are at most this.
  std::optional<int64_t> receive_buffer;
  // The caller wants the head only: an answer whose Content-Length is not a number (which
  // libcurl refuses) is then asked for once more with Content-Length left to the caller; the
  // transfer is left as stopped as soon as a head is there and the rest of the answer did not
  // come with it, and a failure after the head ends it as stopped too.
  bool head_only = false;
  // The whole transfer, redirects and a second ask included, ends by this time of the client's
  // clock (HttpLimits::now) as a network failure, however the server paces its answers.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct HttpResponseHead {
  int status = 0;
  std::string final_url;  // the address that answered, after redirects
  HttpHeaders headers;    // of the final answer only
};

// What the caller does with an answer. Both run on the thread that called perform().
struct HttpSink {
  // Called once, with the final answer's head, before any body byte is delivered (also for an
  // answer without body). Returning false ends the transfer there: the body is never read.
  std::function<bool(const HttpResponseHead&)> on_head;
  // Called with each piece of body, exactly as the server sent it. false ends the transfer.
  std::function<bool(std::string_view)> on_body;
};

struct HttpTransfer {
  HttpResponseHead head;
  int64_t body_bytes = 0;  // delivered to on_body
  bool stopped = false;    // a sink callback ended the transfer
  bool cancelled = false;  // the stop token was triggered
};

class HttpClient {
 public:
  struct State;

  // Runs the request to its end, the sink's wish, a failure or the stop token (which wakes the
  // transfer at once). A failure to connect, a time-out, too many redirects or a broken
  // transfer, or an answer that ends inside its head, is AppError::Network; a request that
  // cannot be built is AppError::InvalidUrl.
  // Statuses are never failures here: the caller judges head.status. Blocking.
  Result<HttpTransfer> perform(const HttpRequest& req, const HttpSink& sink,
                               std::stop_token stop = {}) const;

  // The head of the answer; its body is never waited for. With req.head_only, a body that
  // Content-Length puts at kHeadBodyDrained bytes or less and that came whole with the head (a
  // probe's one byte) is dropped, which keeps the connection for the next request; any other
  // body ends the transfer at its head and its connection is closed.
  Result<HttpResponseHead> fetch_head(const HttpRequest& req, std::stop_token stop = {}) const;

  // Now on this client's clock (HttpLimits::now, else the steady clock), for deadlines.
  std::chrono::steady_clock::time_point now() const;

  const HttpLimits& limits() const;
  // Connections the transfers of this client (all its clones) opened so far.
  int64_t connections_opened() const;

  explicit HttpClient(std::shared_ptr<const State> s) : state_(std::move(s)) {}

 private:
  Result<HttpTransfer> perform_once(const HttpRequest& req, const HttpSink& sink,
                                    std::stop_token stop, bool lenient, bool& head_refused) const;
  std::shared_ptr<const State> state_;
};

// A client by a proxy choice: ProxyMode::None (no proxy, the environment ignored), Manual (the
// config's proxy for every request, its credentials when `username` is set, its bypass list),
// System (the system's proxy settings, read now from the environment). Fails only with
// AppError::Other "Proxy: <reason>". `password` is taken over and used only with a username.
Result<HttpClient> build_http_client(const ProxyConfig& config, std::optional<std::string> password,
                                     const HttpLimits& limits = {});

// The fallback client: the system's proxy settings. Fails only when libcurl cannot start.
Result<HttpClient> default_http_client(const HttpLimits& limits = {});

// libcurl's result code as an AppError: a request refused before anything was sent is
// InvalidUrl, everything else Network with `detail` (else libcurl's own description).
AppError app_error_from_http(int curl_code, std::string_view detail = {});

// The one shared client of the application, as the Engine holds it. current() hands out clones
// and set() swaps, each under a leaf lock held for a reference-count change, so callers may use
// it from any thread and under any lock of ours.
struct StartupClient {
  HttpClient client;
  std::optional<AppError> fallback;  // why the saved proxy is not in use
};

// The start-up client: `saved` (what the saved proxy settings gave) when it was built,
// otherwise a client without any proxy (the environment's included). A fallback is reported
// as one line on standard error. Fails only when libcurl cannot start.
Result<StartupClient> startup_http_client(Result<HttpClient> saved, const HttpLimits& limits = {});

class HttpClientSlot {
 public:
  // The fallback is remembered for saved_proxy_error().
  explicit HttpClientSlot(StartupClient start);
  explicit HttpClientSlot(HttpClient client)
      : HttpClientSlot(StartupClient{std::move(client), {}}) {}

  HttpClient current() const;
  void set(HttpClient next);

  // Why the saved proxy is not in use (the start-up build failed and no client was set since).
  std::optional<AppError> saved_proxy_error() const;

 private:
  mutable LeafMutex mu_;  // guards the two below
  HttpClient client_;
  std::optional<AppError> fallback_;
};

}  // namespace ovik
