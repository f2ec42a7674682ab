// The relay task: connect, serve the session loop, pause, reconnect. Each connection runs its
// Beast operations on an io_context driven by the task's own thread; the time-out, the tick and
// the cancel token reach it only by posting, so every handler runs on that one thread. The
// WebSocket sits on a bare TCP socket: the watchdog below bounds the opening and the stream's own
// close time-out the leaving, so the socket needs no timer of its own.
#include "remote/relay.hpp"

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/url.hpp"
#include "store/settings.hpp"

namespace ovik::remote {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// 1,048,576 bytes. A larger incoming message fails the read, which ends the connection as a lost
// relay.
constexpr size_t kMaxFrame = 1 << 20;
constexpr auto kCloseWait = std::chrono::seconds(5);

// How one attempt ended. No failure means a cancel or an orderly close; lasted stays zero unless
// the connection got online.
struct Outcome {
  std::optional<std::string> failure;  // the state's error text
  bool connected = false;
  Clock::duration lasted{};
};

struct Target {
  bool tls = false;
  std::string host;  // for the lookup and the certificate check (no brackets)
  std::string port;
  std::string host_header;  // host[:port] as the URL gives it
  std::string path;         // path and query
};

std::optional<Target> parse_target(const std::string& address) {
  auto url = parse_url(address);
  if (!url || !url->host || (url->scheme != "ws" && url->scheme != "wss")) return std::nullopt;
  Target t;
  t.tls = url->scheme == "wss";
  t.host = *url->host;
  if (t.host.size() > 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  t.port = std::to_string(url->port ? *url->port : (t.tls ? 443 : 80));
  t.host_header = url->host_and_port();
  t.path = url->pathname();
  if (url->query) t.path += "?" + *url->query;
  return t;
}

// One connection attempt and its session loop, over a plain or a TLS stream.
template <class Stream>
class Connection {
 public:
  // Keeps references to all but the stop token, so the caller's objects must outlive this one. It
  // serves one attempt: finished_ is never reset.
  Connection(RemoteContext& ctx, const RemoteIdentity& id, net::io_context& ioc, Stream& ws,
             const Target& target, std::stop_token stop)
      : ctx_(ctx), id_(id), ioc_(ioc), ws_(ws), target_(target), stop_(stop), resolver_(ioc) {}

  // Blocks the task's thread until finish() stops the io_context, then takes the helper threads
  // down and returns what finish() recorded.
  Outcome run() {
    // The time-out and the cancel token, each on the injected clock or the token.
    watchdog_ = std::jthread([this](std::stop_token st) {
      if (ctx_.clock->sleep_for(kConnectTimeout, st))
        net::post(ioc_, [this] {
          // Checked again on the io thread, since the opening may have completed between the end
          // of the sleep and this handler.
          if (opening_) {
            timed_out_ = true;
            abort_socket();
          }
        });
    });
    // With a stop already requested, the callback runs right here and its post waits for
    // ioc_.run(), so an early cancel is not lost.
    std::stop_callback on_cancel(stop_, [this] { net::post(ioc_, [this] { cancel(); }); });
    resolve();
    ioc_.run();
    watchdog_.request_stop();
    if (ticker_.joinable()) {
      ticker_.request_stop();
      ticker_.join();
    }
    // Other threads may still hold this writer through the shared state, and its wake-up captures
    // this object, so it is closed while the object still exists.
    if (writer_) writer_->close();
    return outcome_;
  }

 private:
  // Makes the pending opening step complete with an error; its handler then ends the attempt
  // through fail_opening. The resolver is cancelled too, because during the lookup there is no
  // open socket to close.
  void abort_socket() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
    resolver_.cancel();
  }

  // While opening, the socket is dropped at once; once online, a close handshake is tried. A read
  // that completes in the meantime sees cancelled_ and also ends without a failure text.
  void cancel() {
    cancelled_ = true;
    if (opening_) {
      abort_socket();
    } else if (!finished_) {
      // The close frame goes out, but leaving must not hang on a relay that never answers it.
      websocket::stream_base::timeout limits{};
      // Beast applies the handshake limit to the closing handshake as well, so async_close
      // completes within about 5 s even if the relay stays silent.
      limits.handshake_timeout = kCloseWait;
      limits.idle_timeout = websocket::stream_base::none();
      limits.keep_alive_pings = false;
      ws_.set_option(limits);
      ws_.async_close(websocket::close_code::normal, [this](beast::error_code) { finish({}); });
    }
  }

  // Ends the attempt: a failure text or nothing.
  void finish(std::optional<std::string> failure) {
    // The read, the write and the close can each report the same end; the first report wins and
    // later ones change nothing.
    if (finished_) return;
    finished_ = true;
    opening_ = false;
    if (outcome_.connected) outcome_.lasted = ctx_.clock->now() - connected_at_;
    outcome_.failure = std::move(failure);
    // Makes run() return without waiting for operations still under way.
    ioc_.stop();
  }

  // The flags go before the error text: a cancel and a time-out both abort the socket, so the
  // error alone would only say that the operation was aborted.
  void fail_opening(const std::string& what) {
    if (cancelled_) return finish({});
    if (timed_out_) return finish("The relay took too long to answer.");
    finish("Can't reach the relay: " + what);
  }

  void resolve() {
    resolver_.async_resolve(
        target_.host, target_.port, [this](beast::error_code ec, tcp::resolver::results_type r) {
          // The flags are tested besides ec, here and in the later steps, because a step may have
          // succeeded just before the abort, with its handler already queued.
          if (ec || cancelled_ || timed_out_) return fail_opening(ec.message());
          net::async_connect(beast::get_lowest_layer(ws_), r,
                             [this](beast::error_code ec, const tcp::endpoint&) {
                               if (ec || cancelled_ || timed_out_)
                                 return fail_opening(ec.message());
                               secure();
                             });
        });
  }

  void secure() {
    if constexpr (std::is_same_v<Stream, websocket::stream<net::ssl::stream<tcp::socket>>>) {
      auto& tls = ws_.next_layer();
      // The name is sent in the TLS greeting, so it must be set before the handshake; a server
      // with several certificates picks by it. The certificate is then checked against the same
      // name.
      if (!SSL_set_tlsext_host_name(tls.native_handle(), target_.host.c_str()))
        return fail_opening("bad host name");
      tls.set_verify_mode(net::ssl::verify_peer);
      tls.set_verify_callback(net::ssl::host_name_verification(target_.host));
      tls.async_handshake(net::ssl::stream_base::client, [this](beast::error_code ec) {
        if (ec || cancelled_ || timed_out_) return fail_opening(ec.message());
        upgrade();
      });
    } else {
      upgrade();
    }
  }

  void upgrade() {
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "ovik"); }));
    ws_.read_message_max(kMaxFrame);
    ws_.async_handshake(response_, target_.host_header, target_.path, [this](beast::error_code ec) {
      if (cancelled_ || timed_out_) return fail_opening(ec.message());
      // Beast reports a refused upgrade as this error and leaves the answer in response_, so the
      // status can be read. A 403 gets its own text; other refusals fall through to the general
      // one.
      if (ec == websocket::error::upgrade_declined && response_.result_int() == 403)
        return finish("The relay says this computer's room belongs to someone else.");
      if (ec) return fail_opening(ec.message());
      online();
    });
  }

  void online() {
    // Cleared first, so a time-out already queued behind this handler finds nothing left to abort.
    opening_ = false;
    watchdog_.request_stop();
    response_ = {};  // discarded
    ws_.text(true);
    // The wake-up only posts, so a sender on another thread never touches the stream itself;
    // flush() does the work on the io thread.
    writer_ = std::make_shared<WriterChannel>([this] { net::post(ioc_, [this] { flush(); }); });
    {
      std::lock_guard lock(ctx_.shared.mu);
      // A replaced task may get here late; the check keeps its writer from displacing the one of
      // its successor. Generation 0 skips the comparison.
      if (ctx_.generation == 0 || ctx_.shared.generation == ctx_.generation)
        ctx_.shared.writer = writer_;
    }
    set_remote_state(ctx_, ConnectionState::Online, std::nullopt);
    outcome_.connected = true;
    connected_at_ = ctx_.clock->now();
    // The first tick comes at once, the following ones from the ticker each second.
    tick();
    ticker_ = std::jthread([this](std::stop_token st) {
      while (ctx_.clock->sleep_for(kTickInterval, st)) net::post(ioc_, [this] { tick(); });
    });
    read();
  }

  void tick() {
    if (!finished_ && ctx_.hooks.on_tick) ctx_.hooks.on_tick();
  }

  // Handles one message fully before asking for the next, so frames keep their order. A close or
  // end of stream counts as an orderly end, which lets relay_task shorten its pause again.
  void read() {
    ws_.async_read(buffer_, [this](beast::error_code ec, size_t) {
      if (finished_) return;
      if (ec == websocket::error::closed || ec == net::error::eof || cancelled_) return finish({});
      if (ec) return finish("Lost the relay: " + ec.message());
      if (ws_.got_text()) handle_relay_frame(ctx_, id_, beast::buffers_to_string(buffer_.data()));
      // Without this the next message would be appended to the one just handled. Binary messages
      // are dropped here unread.
      buffer_.consume(buffer_.size());
      if (!finished_) read();
    });
  }

  void flush() {
    if (finished_ || !writer_) return;
    for (auto& f : writer_->drain()) outbox_.push_back(std::move(f));
    write_next();
  }

  void write_next() {
    // Beast allows one write at a time. If three frames are drained together, the first is sent
    // and each completion starts the next; frames arriving meanwhile wait in outbox_.
    if (writing_ || outbox_.empty() || finished_) return;
    writing_ = true;
    // The buffer only points at the front string, so the string stays in the deque until the write
    // is done; adding at the back does not move it.
    ws_.async_write(net::buffer(outbox_.front()), [this](beast::error_code ec, size_t) {
      writing_ = false;
      if (finished_) return;
      if (ec)
        return finish(cancelled_ ? std::nullopt
                                 : std::optional<std::string>("Lost the relay: " + ec.message()));
      outbox_.pop_front();
      write_next();
    });
  }

  RemoteContext& ctx_;
  const RemoteIdentity& id_;
  net::io_context& ioc_;
  Stream& ws_;
  const Target& target_;
  std::stop_token stop_;
  tcp::resolver resolver_;
  websocket::response_type response_;
  beast::flat_buffer buffer_;
  std::deque<std::string> outbox_;
  Writer writer_;
  // A jthread asks its thread to stop and joins it when destroyed, so neither helper outlives the
  // members it uses.
  std::jthread watchdog_;
  std::jthread ticker_;
  Clock::time_point connected_at_{};
  Outcome outcome_;
  bool opening_ = true;
  bool writing_ = false;
  bool finished_ = false;
  bool cancelled_ = false;
  bool timed_out_ = false;
};

Outcome connect_and_serve(RemoteContext& ctx, const RemoteIdentity& id, const std::string& address,
                          std::stop_token stop) {
  auto target = parse_target(address);
  if (!target) return {"Can't reach the relay: bad relay address", false, {}};
  // Every attempt gets a new io_context and stream. The order of declaration matters: the stream
  // is destroyed before the context it runs on.
  net::io_context ioc;
  if (target->tls) {
    net::ssl::context tls(net::ssl::context::tls_client);
    tls.set_default_verify_paths();
    tls.set_verify_mode(net::ssl::verify_peer);
    websocket::stream<net::ssl::stream<tcp::socket>> ws(ioc, tls);
    return Connection(ctx, id, ioc, ws, *target, stop).run();
  }
  websocket::stream<tcp::socket> ws(ioc);
  return Connection(ctx, id, ioc, ws, *target, stop).run();
}

// Each round reads the address and identity again, so a change takes effect at the next attempt.
// The identity lives only as long as the if statement and is gone before the pause.
void relay_task(RemoteContext ctx, std::stop_token stop) {
  int pause = 1;
  for (;;) {
    set_remote_state(ctx, ConnectionState::Connecting, std::nullopt);
    Outcome outcome;
    if (auto base = relay_url(); !base) {
      outcome.failure = "Remote control isn't set up in this build.";
    } else if (auto id = load_remote_identity(*ctx.db); !id) {
      outcome.failure = app_error_display(id.error());
    } else {
      outcome = connect_and_serve(ctx, *id, room_address(*base, *id), stop);
    }
    bool current = false;
    if (!outcome.failure && outcome.connected) {
      {
        std::lock_guard lock(ctx.shared.mu);
        current = ctx.shared.generation == ctx.generation;
      }
      if (current && ctx.hooks.emit_status) ctx.hooks.emit_status();  // sessions still present
      // With the pause at 8, a clean end after 12 s brings it back to 1; after 9 s it stays 8 and
      // the round after that waits 16.
      if (outcome.lasted > kResetAfter) pause = 1;
    }
    if (outcome.failure) set_remote_state(ctx, ConnectionState::Error, outcome.failure);
    {
      std::lock_guard lock(ctx.shared.mu);
      // Compared under the same lock as the clearing, so a replaced task cannot wipe its
      // successor's writer and sessions.
      if (ctx.shared.generation == ctx.generation) {
        ctx.shared.writer.reset();
        ctx.shared.sessions.clear();
      }
    }
    if (stop.stop_requested() || !ctx.clock->sleep_for(std::chrono::seconds(pause), stop)) {
      set_remote_state(ctx, ConnectionState::Off, std::nullopt);
      return;
    }
    pause = std::min(pause * 2, kMaxPauseSeconds);
  }
}

}  // namespace

// The generation tells whether the task is still the running one; done is set as the thread's last
// act, so joining after it hardly waits.
struct RemoteControl::Task {
  uint64_t generation = 0;
  std::atomic<bool> done = false;
  std::thread thread;
};

RemoteControl::RemoteControl(RemoteContext ctx) : ctx_(std::move(ctx)) {}

RemoteControl::~RemoteControl() {
  // Must come before the joins: an uncancelled task would go on reconnecting and never end.
  stop();
  std::lock_guard lock(threads_mu_);
  for (auto& t : tasks_)
    if (t->thread.joinable()) t->thread.join();
}

void RemoteControl::join_retired() {
  std::list<std::unique_ptr<Task>> retired;
  {
    // Takes threads_mu_ before the shared lock. With the shared generation at 5, tasks of 3 and 4
    // are moved out and the one of 5 stays; after stop() no task matches.
    std::lock_guard lock(threads_mu_);
    std::lock_guard s(ctx_.shared.mu);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if ((*it)->generation != ctx_.shared.generation) {
        retired.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined with both locks released, since an ending task needs the shared lock for its own
  // clean-up and would otherwise deadlock.
  for (auto& t : retired) t->thread.join();
}

void RemoteControl::reap_finished() {
  std::lock_guard lock(threads_mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if ((*it)->done) {
      (*it)->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

namespace {
// Cancels the running task and takes over its clean-up: from here on it is no longer current,
// so it leaves the writer, the sessions and the state alone. Returns the new generation.
uint64_t retire_running(RemoteShared& shared) {
  std::optional<std::stop_source> old;
  uint64_t gen = 0;
  {
    // Taking the stop source and raising the generation under one lock leaves no moment at which a
    // cancelled task still counts as current.
    std::lock_guard lock(shared.mu);
    old = std::exchange(shared.relay_cancel, std::nullopt);
    gen = ++shared.generation;
    shared.writer.reset();
    shared.sessions.clear();
  }
  // Stop callbacks run on the requesting thread, so the request is made after the lock is
  // released.
  if (old) old->request_stop();
  return gen;
}
}  // namespace

void RemoteControl::stop() {
  RemoteContext ctx = ctx_;
  ctx.generation = retire_running(ctx_.shared);
  set_remote_state(ctx, ConnectionState::Off, std::nullopt);
}

void RemoteControl::start() {
  reap_finished();
  RemoteContext ctx = ctx_;
  ctx.generation = retire_running(ctx_.shared);
  if (!relay_url() || !setting_bool(*ctx_.db, "remote_enabled", false)) {
    set_remote_state(ctx, ConnectionState::Off, std::nullopt);
    return;
  }
  std::stop_source source;
  {
    std::lock_guard lock(ctx_.shared.mu);
    // If this call got generation 6 and another start got 7 meanwhile, storing the source here
    // would replace the newer task's and leave that task beyond the reach of stop().
    if (ctx_.shared.generation != ctx.generation) return;  // a later start has won
    ctx_.shared.relay_cancel = source;
  }
  auto task = std::make_unique<Task>();
  task->generation = ctx.generation;
  Task* raw = task.get();
  // The raw pointer stays valid when the unique_ptr moves into the list, and the thread is joined
  // before its Task is destroyed.
  task->thread = std::thread([ctx, token = source.get_token(), raw]() mutable {
    relay_task(std::move(ctx), token);
    raw->done = true;
  });
  std::lock_guard lock(threads_mu_);
  tasks_.push_back(std::move(task));
}

}  // namespace ovik::remote
