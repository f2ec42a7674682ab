#include "net/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "core/lock_rank.hpp"
#include "net/proxy.hpp"

namespace ovik {
namespace {

using Clock = std::chrono::steady_clock;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

bool has_line_break(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// libcurl's process-wide start; its failure is kept and reported by every constructor.
const std::optional<std::string>& curl_start_failure() {
  static const std::optional<std::string> failure = []() -> std::optional<std::string> {
    const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) return std::string(curl_easy_strerror(rc));
    return std::nullopt;
  }();
  return failure;
}

std::string env_first(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (const char* v = std::getenv(n); v != nullptr && *v != '\0') return v;
  }
  return {};
}

}  // namespace

// The client's idle transfer handles. Each is a multi handle of libcurl with its own connection
// cache (of one connection, the one its last transfer left open), and only one thread ever uses
// it at a time: take() hands it out, give_back() returns it after the transfer, when it is idle
// again. Connections thus pass from thread to thread only while no transfer uses them, which is
// what libcurl allows, where one connection cache shared by concurrent threads is not.
class HttpHandlePool {
 public:
  // The idle handle whose connection leads to `origin` ("scheme://host:port"), the most recently
  // returned first; else the one idle longest (its connection is closed when the transfer opens
  // another); else a new handle. Null when libcurl cannot make one.
  CURLM* take(std::string_view origin, std::chrono::steady_clock::time_point now);
  // `multi` is idle, with no easy handle in it; `origin` is where its last transfer ended.
  void give_back(CURLM* multi, std::string origin, std::chrono::steady_clock::time_point now);
  // Closes every idle handle and its connection (the client is going).
  void close_all();

 private:
  struct Idle {
    CURLM* multi;
    std::string origin;
    std::chrono::steady_clock::time_point since;
  };
  // Removes what is older than kHttpIdleAge, under mu_; the caller closes them outside it.
  void take_stale(std::chrono::steady_clock::time_point now, std::vector<CURLM*>& out);

  LeafMutex mu_;
  std::vector<Idle> idle_;  // in the order they were given back
};

struct HttpClient::State {
  enum class Proxy { None, Manual, System };

  // DNS answers and TLS sessions, shared by every transfer of the client under one lock each;
  // never the connections (HttpHandlePool).
  CURLSH* share = nullptr;
  std::array<LeafMutex, CURL_LOCK_DATA_LAST> locks;
  mutable HttpHandlePool pool;
  HttpLimits limits;
  Proxy proxy = Proxy::System;
  // Manual: the one proxy. System: the proxy for http and for https targets ("" for none).
  std::string manual_proxy, http_proxy, https_proxy;
  std::string no_proxy;
  std::optional<std::string> proxy_user, proxy_password;
  mutable std::atomic<int64_t> connections{0};

  State() = default;
  State(const State&) = delete;
  ~State() {
    pool.close_all();  // before the share: the connections they hold came through it
    if (share != nullptr) curl_share_cleanup(share);
  }
};

namespace {

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<HttpClient::State*>(user)->locks[static_cast<size_t>(data)].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<HttpClient::State*>(user)->locks[static_cast<size_t>(data)].unlock();
}

// "scheme://host:port" of an absolute URL as libcurl writes it (lower case), the key of a
// connection's reuse; empty when the text is not one.
std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const auto end = url.find_first_of("/?#", scheme_end + 3);
  std::string out(url.substr(0, end));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

CURLM* new_pooled_multi() {
  CURLM* multi = curl_multi_init();
  // One connection cached: the one the last transfer left open. A transfer that opens another
  // (a redirect, another origin) closes the older one as it ends.
  if (multi != nullptr) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  return multi;
}

}  // namespace

CURLM* HttpHandlePool::take(std::string_view origin, std::chrono::steady_clock::time_point now) {
  std::vector<CURLM*> stale;
  CURLM* found = nullptr;
  {
    std::lock_guard lock(mu_);
    take_stale(now, stale);
    auto match = std::find_if(idle_.rbegin(), idle_.rend(),
                              [&](const Idle& i) { return i.origin == origin; });
    if (match != idle_.rend()) {
      found = match->multi;
      idle_.erase(std::next(match).base());
    } else if (!idle_.empty()) {
      found = idle_.front().multi;
      idle_.erase(idle_.begin());
    }
  }
  for (CURLM* m : stale) curl_multi_cleanup(m);
  return found != nullptr ? found : new_pooled_multi();
}

void HttpHandlePool::give_back(CURLM* multi, std::string origin,
                               std::chrono::steady_clock::time_point now) {
  std::vector<CURLM*> closing;
  {
    std::lock_guard lock(mu_);
    take_stale(now, closing);
    idle_.push_back({multi, std::move(origin), now});
    if (idle_.size() > kHttpIdleHandles) {
      closing.push_back(idle_.front().multi);
      idle_.erase(idle_.begin());
    }
  }
  // Closing a connection may wait on its socket: never under the pool's lock.
  for (CURLM* m : closing) curl_multi_cleanup(m);
}

void HttpHandlePool::take_stale(std::chrono::steady_clock::time_point now,
                                std::vector<CURLM*>& out) {
  const auto fresh = std::find_if(idle_.begin(), idle_.end(),
                                  [&](const Idle& i) { return now - i.since < kHttpIdleAge; });
  for (auto it = idle_.begin(); it != fresh; ++it) out.push_back(it->multi);
  idle_.erase(idle_.begin(), fresh);
}

void HttpHandlePool::close_all() {
  std::vector<Idle> all;
  {
    std::lock_guard lock(mu_);
    all.swap(idle_);
  }
  for (const Idle& i : all) curl_multi_cleanup(i.multi);
}

namespace {

// Everything one transfer's callbacks need.
struct TransferContext {
  const HttpSink* sink = nullptr;
  HttpTransfer* out = nullptr;
  CURL* easy = nullptr;
  std::stop_token stop;
  int status = 0;
  HttpHeaders headers;
  bool head_delivered = false;
  bool head_ended = false;  // the blank line that ends the final answer's head arrived
  bool sink_stopped = false;
  bool cancelled = false;
  bool awaiting_data = false;  // a request went out: the read limit runs
  bool head_timed_out = false;
  const HttpLimits* limits = nullptr;
  Clock::time_point request_sent{};
  Clock::time_point last_data{};

  Clock::time_point now() const { return limits->now ? limits->now() : Clock::now(); }
  // How long the current wait has lasted: a head is timed from its request as a whole, so a
  // server can't hold the transfer by sending it a line at a time; a body from its last piece.
  std::chrono::milliseconds waited() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        now() - (head_ended ? last_data : request_sent));
  }

  // Hands the final head to the sink once. False when the sink wants no more.
  bool deliver_head() {
    if (head_delivered) return true;
    head_delivered = true;
    out->head.status = status;
    out->head.headers = std::move(headers);
    char* url = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) {
      out->head.final_url = url;
    }
    if (sink->on_head && !sink->on_head(out->head)) {
      sink_stopped = true;
      return false;
    }
    return true;
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ctx = static_cast<TransferContext*>(user);
  const size_t n = size * count;
  ctx->last_data = ctx->now();
  if (ctx->head_delivered) return n;  // trailers of a chunked body
  if (ctx->awaiting_data && ctx->waited() >= ctx->limits->read) {
    ctx->head_timed_out = true;
    return 0;
  }
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {  // a new answer: an interim one, or the next redirect hop
    ctx->headers.clear();
    ctx->status = 0;
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        ctx->status = ctx->status * 10 + (line[i] - '0');
      }
    }
    return n;
  }
  if (line.empty()) {
    // The end of a head. Interim answers and redirects that libcurl goes on to follow are not
    // the final answer; any other head goes to the sink now, before its body is waited for.
    const bool redirect =
        ctx->status >= 300 && ctx->status <= 399 && ctx->headers.first("Location");
    if (ctx->status >= 200 && !redirect) {
      ctx->head_ended = true;
      if (!ctx->deliver_head()) return 0;
    }
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !ctx->headers.items().empty()) {
    return n;  // obsolete line folding: not worth keeping
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  ctx->headers.add(std::string(line.substr(0, colon)), std::string(value));
  return n;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* ctx = static_cast<TransferContext*>(user);
  const size_t n = size * count;
  ctx->last_data = ctx->now();
  if (ctx->stop.stop_requested()) {
    ctx->cancelled = true;
    return 0;
  }
  if (!ctx->deliver_head()) return 0;
  if (ctx->sink->on_body && !ctx->sink->on_body(std::string_view(data, n))) {
    ctx->sink_stopped = true;
    return 0;
  }
  ctx->out->body_bytes += static_cast<int64_t>(n);
  return n;
}

// Called when a connection is ready and the request is about to go out (also after each
// redirect): from here the read limit applies.
int on_prereq(void* user, char*, char*, int, int) {
  auto* ctx = static_cast<TransferContext*>(user);
  ctx->awaiting_data = true;
  ctx->request_sent = ctx->last_data = ctx->now();
  return CURL_PREREQFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ctx = static_cast<TransferContext*>(user);
  if (ctx->stop.stop_requested()) {
    ctx->cancelled = true;
    return 1;
  }
  return 0;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The scheme of a redirect target that libcurl refused ("ftp:"), when it reads as one.
std::string refused_scheme(std::string_view location) {
  const auto colon = location.find(':');
  if (colon == 0 || colon == std::string_view::npos || colon > 32) return "";
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    char c = location[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    const bool letter = c >= 'a' && c <= 'z';
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))
      return "";
    scheme += c;
  }
  return scheme + ':';
}

std::string describe_wait(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

}  // namespace

const std::string* HttpHeaders::first(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (iequals(k, name)) return &v;
  }
  return nullptr;
}

AppError app_error_from_http(int curl_code, std::string_view detail) {
  const auto rc = static_cast<CURLcode>(curl_code);
  std::string text = detail.empty() ? std::string(curl_easy_strerror(rc)) : std::string(detail);
  switch (rc) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return AppError::invalid_url();
    default:
      return AppError::network(std::move(text));
  }
}

const HttpLimits& HttpClient::limits() const {
  return state_->limits;
}
int64_t HttpClient::connections_opened() const {
  return state_->connections.load();
}

Result<HttpTransfer> HttpClient::perform(const HttpRequest& req, const HttpSink& sink,
                                         std::stop_token stop) const {
  bool head_refused = false;
  auto done = perform_once(req, sink, stop, false, head_refused);
  // A head libcurl refused after its status line is one whose length it could not read: asked
  // again, leniently, the length is not read at all.
  if (!done && req.head_only && head_refused) {
    done = perform_once(req, sink, stop, true, head_refused);
  }
  return done;
}

namespace {

// One run of perform_once, handed from phase to phase: the handles and what the callbacks and
// the driving loop learn. It stays where it is made: libcurl holds pointers into it.
struct TransferRun {
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  HttpTransfer out;
  TransferContext ctx;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURLcode result = CURLE_OK;
  bool timed_out = false;      // a wait for data outlasted the read limit
  bool past_deadline = false;  // the request's deadline came first
  bool left_at_head = false;   // a head-only transfer left with the rest of its answer unread
};

// An easy handle set up for the request: its header lines, the client's fixed configuration,
// its proxy and the callbacks.
Status set_options(TransferRun& run, const HttpClient::State& st, const HttpRequest& req,
                   const HttpSink& sink, std::stop_token stop, bool lenient) {
  using State = HttpClient::State;
  run.easy.reset(curl_easy_init());
  if (!run.easy) return fail(AppError::network("the HTTP client could not start a transfer"));
  CURL* e = run.easy.get();

  auto& header_list = run.header_list;
  for (const auto& h : req.headers) {
    // Header text is checked where it enters; a line break here would split the request.
    if (h.name.empty() || has_line_break(h.name) || has_line_break(h.value)) {
      return fail(AppError::invalid_url());
    }
    const std::string line = h.name + ": " + h.value;
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next == nullptr) return fail(AppError::network("out of memory"));
    header_list.release();
    header_list.reset(next);
  }

  if (lenient) {
    // Without Content-Length a body ends only when the connection does, redirect bodies too.
    curl_slist* next = curl_slist_append(header_list.get(), "Connection: close");
    if (next == nullptr) return fail(AppError::network("out of memory"));
    header_list.release();
    header_list.reset(next);
  }

  TransferContext& ctx = run.ctx;
  ctx.sink = &sink;
  ctx.out = &run.out;
  ctx.easy = e;
  ctx.stop = stop;
  ctx.limits = &st.limits;

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SHARE, st.share);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, run.errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(e, CURLOPT_USERAGENT, kDefaultUserAgent.data());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(st.limits.connect.count()));
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Bodies are handed over as sent, so byte positions stay file positions.
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (header_list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());
  if (req.range) curl_easy_setopt(e, CURLOPT_RANGE, req.range->c_str());
  if (req.receive_buffer)
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(*req.receive_buffer));
  if (lenient) curl_easy_setopt(e, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);

  switch (st.proxy) {
    case State::Proxy::None:
      curl_easy_setopt(e, CURLOPT_PROXY, "");  // also keeps libcurl off the environment
      break;
    case State::Proxy::Manual:
      curl_easy_setopt(e, CURLOPT_PROXY, st.manual_proxy.c_str());
      curl_easy_setopt(e, CURLOPT_NOPROXY, st.no_proxy.c_str());
      break;
    case State::Proxy::System: {
      const bool https =
          req.url.size() >= 6 && iequals(std::string_view(req.url).substr(0, 6), "https:");
      curl_easy_setopt(e, CURLOPT_PROXY, (https ? st.https_proxy : st.http_proxy).c_str());
      curl_easy_setopt(e, CURLOPT_NOPROXY, st.no_proxy.c_str());
      break;
    }
  }
  if (st.proxy_user) {
    curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, st.proxy_user->c_str());
    curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, st.proxy_password.value_or("").c_str());
  }

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ctx);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ctx);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_prereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &ctx);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &ctx);
  return {};
}

// Runs the transfer to its end, a stop request or a wait for data longer than the read limit.
// A multi handle of our own drives the one transfer, so that the wait for data can be limited
// to the millisecond and a stop request wakes it at once.
Status drive(TransferRun& run, const HttpClient::State& st, const HttpRequest& req,
             std::stop_token stop) {
  CURL* e = run.easy.get();
  TransferContext& ctx = run.ctx;
  CURLM* multi = st.pool.take(origin_of(req.url), ctx.now());
  if (multi == nullptr)
    return fail(AppError::network("the HTTP client could not start a transfer"));
  curl_multi_add_handle(multi, e);
  {
    std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        run.result = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
          if (msg->msg == CURLMSG_DONE) run.result = msg->data.result;
        }
        break;
      }
      if (stop.stop_requested()) {
        ctx.cancelled = true;
        break;
      }
      // A head-only caller has its head: what did not come with it is never waited for.
      if (req.head_only && ctx.head_delivered) {
        run.left_at_head = true;
        break;
      }
      auto wait = std::chrono::milliseconds(1000);
      if (req.deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*req.deadline - ctx.now());
        if (left.count() <= 0) {
          run.past_deadline = true;
          break;
        }
        wait = std::min(wait, left);
      }
      if (ctx.awaiting_data) {
        const auto idle = ctx.waited();
        if (idle >= st.limits.read) {
          run.timed_out = true;
          break;
        }
        wait = std::min(wait, st.limits.read - idle);
      }
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<int64_t>(1, wait.count())),
                      nullptr);
    }
  }
  long connects = 0;
  if (curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK)
    st.connections += connects;
  char* last = nullptr;
  std::string where = curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &last) == CURLE_OK && last
                          ? origin_of(last)
                          : std::string();
  // Idle again (the stop callback above is gone): another thread may take it from here.
  curl_multi_remove_handle(multi, e);
  st.pool.give_back(multi, std::move(where), ctx.now());
  return {};
}

// What the run comes to: the transfer (cancelled, stopped or whole) or its failure.
// `head_refused` says whether libcurl refused the answer inside its head, after its status line.
Result<HttpTransfer> judge(TransferRun& run, const HttpClient::State& st, const HttpRequest& req,
                           bool& head_refused) {
  TransferContext& ctx = run.ctx;
  HttpTransfer& out = run.out;
  const CURLcode result = run.result;
  if (ctx.cancelled) {
    out.cancelled = true;
    return std::move(out);
  }
  // What breaks after the head does not concern a head-only caller: it has what it asked for.
  if (req.head_only && ctx.head_delivered &&
      (run.left_at_head || run.timed_out || run.past_deadline || result != CURLE_OK)) {
    out.stopped = true;
    return std::move(out);
  }
  if (run.past_deadline) return fail(AppError::network("The server took too long to answer."));
  if (run.timed_out || ctx.head_timed_out) {
    if (!ctx.head_ended)
      return fail(AppError::network(fmt::format("The server's answer didn't come within {}.",
                                                describe_wait(st.limits.read))));
    return fail(
        AppError::network(fmt::format("No data arrived for {}.", describe_wait(st.limits.read))));
  }
  if (result == CURLE_WRITE_ERROR && ctx.sink_stopped) {
    out.stopped = true;
    return std::move(out);
  }
  head_refused = result == CURLE_WEIRD_SERVER_REPLY && ctx.status != 0 && !ctx.head_ended;
  // The link was fine; the server sent it on to a kind of link we never fetch.
  if (result == CURLE_UNSUPPORTED_PROTOCOL && ctx.status >= 300 && ctx.status <= 399) {
    if (const std::string* location = ctx.headers.first("Location")) {
      const std::string scheme = refused_scheme(*location);
      return fail(AppError::network(
          scheme.empty()
              ? std::string("The server sent the download on to a link that isn't http or https.")
              : fmt::format("The server sent the download on to a {} link; only http and https "
                            "links are fetched.",
                            scheme)));
    }
  }
  // libcurl gives up on a header line past its 100 KB cap with its out-of-memory code; what the
  // person needs to hear is that the answer was too large, not that memory ran out.
  if (result == CURLE_OUT_OF_MEMORY && !ctx.head_ended)
    return fail(AppError::network_sentence(
        "The server's answer was too large to read: one of its header lines is over 100 KB."));
  if (result != CURLE_OK) return fail(app_error_from_http(result, run.errbuf));
  // A connection that closed inside the head leaves no answer to judge.
  if (!ctx.head_ended) return fail(AppError::network("The server's answer broke off in its head."));
  if (!ctx.deliver_head()) out.stopped = true;
  return std::move(out);
}

}  // namespace

// set_options -> drive -> judge.
Result<HttpTransfer> HttpClient::perform_once(const HttpRequest& req, const HttpSink& sink,
                                              std::stop_token stop, bool lenient,
                                              bool& head_refused) const {
  TransferRun run;
  if (auto s = set_options(run, *state_, req, sink, stop, lenient); !s) return fail(s.error());
  if (auto s = drive(run, *state_, req, stop); !s) return fail(s.error());
  return judge(run, *state_, req, head_refused);
}

Result<HttpResponseHead> HttpClient::fetch_head(const HttpRequest& req,
                                                std::stop_token stop) const {
  HttpResponseHead head;
  HttpSink sink;
  // For a head-only request, a small body that came with the head (a probe's one byte) is
  // dropped, so that the connection can carry the next request; it is never waited for (the
  // transfer leaves at its head). Any other body ends the transfer at its head.
  int64_t left = 0;
  sink.on_head = [&head, &left, drain = req.head_only](const HttpResponseHead& h) {
    head = h;
    const std::string* length = h.headers.first("Content-Length");
    if (!drain || !length) return false;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), left);
    return ec == std::errc() && end == length->data() + length->size() && left >= 0 &&
           left <= kHeadBodyDrained;
  };
  sink.on_body = [&left](std::string_view piece) {
    left -= static_cast<int64_t>(piece.size());
    return left >= 0;
  };
  auto done = perform(req, sink, stop);
  if (!done) return fail(done.error());
  if (done->cancelled) return fail(AppError::network("cancelled"));
  return head;
}

std::chrono::steady_clock::time_point HttpClient::now() const {
  return state_->limits.now ? state_->limits.now() : std::chrono::steady_clock::now();
}

namespace {

Result<std::shared_ptr<HttpClient::State>> new_state(const HttpLimits& limits) {
  if (const auto& failure = curl_start_failure())
    return fail(AppError::other("Proxy: " + *failure));
  auto st = std::make_shared<HttpClient::State>();
  st->limits = limits;
  st->share = curl_share_init();
  if (st->share == nullptr) return fail(AppError::other("Proxy: the HTTP client could not start"));
  curl_share_setopt(st->share, CURLSHOPT_LOCKFUNC, share_lock);
  curl_share_setopt(st->share, CURLSHOPT_UNLOCKFUNC, share_unlock);
  curl_share_setopt(st->share, CURLSHOPT_USERDATA, st.get());
  // Never CURL_LOCK_DATA_CONNECT: libcurl does not support one connection cache used by
  // concurrent threads (the pool above reuses connections instead).
  for (auto data : {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (curl_share_setopt(st->share, CURLSHOPT_SHARE, data) != CURLSHE_OK) {
      return fail(AppError::other("Proxy: the HTTP client's connection pool could not be set up"));
    }
  }
  return st;
}

void use_system_proxy(HttpClient::State& st) {
  st.proxy = HttpClient::State::Proxy::System;
  const std::string all = env_first({"all_proxy", "ALL_PROXY"});
  st.http_proxy = env_first({"http_proxy", "HTTP_PROXY"});
  if (st.http_proxy.empty()) st.http_proxy = all;
  st.https_proxy = env_first({"https_proxy", "HTTPS_PROXY"});
  if (st.https_proxy.empty()) st.https_proxy = all;
  st.no_proxy = env_first({"no_proxy", "NO_PROXY"});
}

// The manual bypass entries as libcurl's no-proxy list: it reads "*.lan" as ".lan" (a domain and
// its subdomains) only without the star.
std::string no_proxy_list(const std::vector<std::string>& bypass) {
  std::string out;
  for (const auto& entry : bypass) {
    std::string_view e = entry;
    if (e.starts_with("*.") && e.size() > 2) e.remove_prefix(1);
    if (!out.empty()) out += ',';
    out += e;
  }
  return out;
}

}  // namespace

Result<HttpClient> build_http_client(const ProxyConfig& config, std::optional<std::string> password,
                                     const HttpLimits& limits) {
  auto made = new_state(limits);
  if (!made) return fail(made.error());
  auto& st = **made;
  if (config.mode == ProxyMode::None) {
    st.proxy = HttpClient::State::Proxy::None;
  } else if (config.mode == ProxyMode::Manual) {
    CURLU* u = curl_url();
    if (u == nullptr) return fail(AppError::other("Proxy: out of memory"));
    const CURLUcode uc =
        curl_url_set(u, CURLUPART_URL, config.url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    char* scheme = nullptr;
    std::string scheme_text;
    if (uc == CURLUE_OK && curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
      scheme_text = scheme;
      curl_free(scheme);
    }
    curl_url_cleanup(u);
    if (uc != CURLUE_OK)
      return fail(AppError::other(std::string("Proxy: ") + curl_url_strerror(uc)));
    static constexpr std::string_view kKinds[] = {"http",    "https",  "socks4",
                                                  "socks4a", "socks5", "socks5h"};
    if (std::find(std::begin(kKinds), std::end(kKinds), scheme_text) == std::end(kKinds)) {
      return fail(
          AppError::other(fmt::format("Proxy: unsupported proxy scheme \"{}\"", scheme_text)));
    }
    st.proxy = HttpClient::State::Proxy::Manual;
    st.manual_proxy = config.url;
    st.no_proxy = no_proxy_list(config.bypass);
    if (!config.username.empty()) {
      st.proxy_user = config.username;
      st.proxy_password = std::move(password).value_or("");
    }
  } else {
    use_system_proxy(st);
  }
  return HttpClient(std::move(*made));
}

Result<HttpClient> default_http_client(const HttpLimits& limits) {
  auto made = new_state(limits);
  if (!made) return fail(made.error());
  use_system_proxy(**made);
  return HttpClient(std::move(*made));
}

Result<StartupClient> startup_http_client(Result<HttpClient> saved, const HttpLimits& limits) {
  if (saved) return StartupClient{std::move(*saved), std::nullopt};
  // No proxy at all: a proxy the person never chose in OVIK (the environment's) gets nothing.
  ProxyConfig none;
  none.mode = ProxyMode::None;
  auto bare = build_http_client(none, std::nullopt, limits);
  if (!bare) return fail(bare.error());
  std::fprintf(stderr, "http client: the saved proxy can't be used, using no proxy: %s\n",
               saved.error().message().c_str());
  return StartupClient{std::move(*bare), saved.error()};
}

HttpClientSlot::HttpClientSlot(StartupClient start)
    : client_(std::move(start.client)), fallback_(std::move(start.fallback)) {}

HttpClient HttpClientSlot::current() const {
  std::lock_guard lock(mu_);
  return client_;
}

void HttpClientSlot::set(HttpClient next) {
  {
    std::lock_guard lock(mu_);
    std::swap(client_, next);
    fallback_.reset();
  }
  // `next` holds the old client now. Its last clone may go here, and with it its idle
  // connections: they close after the lock, never under it.
}

std::optional<AppError> HttpClientSlot::saved_proxy_error() const {
  std::lock_guard lock(mu_);
  return fallback_;
}

}  // namespace ovik
