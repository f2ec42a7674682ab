/*
 * Runs a small WebSocket relay on loopback that stands between the desktop under test and its
 * phones. One thread runs the io_context and does all socket work: a connection is accepted, its
 * HTTP request read and routed, and then it is stalled, refused or upgraded to a Peer that keeps
 * reading frames. Phone frames reach the desktop wrapped with the sender's id; the desktop's
 * addressed frames go to the named phone and are also queued for the test. Test threads post their
 * work to that thread, and the counters, targets and captured frames they share with it are
 * guarded by one mutex.
 */
#include "remote_relay.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace ovik::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// Returns the first value of `key` as sent, without percent-decoding, or an empty string when it
// is absent. For "/room/a?role=desktop&token=x" and "token", the first pass sees "role=desktop",
// pos moves to 13, and the second pass returns "x".
std::string query_value(const std::string& target, const std::string& key) {
  auto q = target.find('?');
  if (q == std::string::npos) return {};
  std::string rest = target.substr(q + 1);
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t amp = rest.find('&', pos);
    std::string pair = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    // The "=" is part of the comparison, so a key does not match a longer name that merely begins
    // with it.
    if (pair.rfind(key + "=", 0) == 0) return pair.substr(key.size() + 1);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return {};
}

}  // namespace

struct TestRelay::Impl : std::enable_shared_from_this<TestRelay::Impl> {
  struct Peer : std::enable_shared_from_this<Peer> {
    Peer(Impl& r, tcp::socket s) : relay(r), ws(std::move(s)) {}
    Impl& relay;
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer buffer;
    // The front entry has to stay here until its write completes, since the write refers to its
    // bytes without copying them. Appending to a deque leaves that entry in place.
    std::deque<std::string> outbox;
    // A WebSocket stream allows one outstanding async_write, so later messages wait until the
    // completion handler starts the next.
    bool writing = false;
    bool desktop = false;
    std::string id;  // phones only

    void send(std::string text, bool binary = false) {
      outbox.push_back(std::move(text));
      binary_next.push_back(binary);
      write_next();
    }
    // Runs parallel to outbox: entry N tells whether message N goes out as a binary frame, so both
    // are pushed and popped together.
    std::deque<bool> binary_next;
    void write_next() {
      if (writing || outbox.empty()) return;
      writing = true;
      ws.binary(binary_next.front());
      ws.async_write(net::buffer(outbox.front()),
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       self->writing = false;
                       if (ec) return;
                       self->outbox.pop_front();
                       self->binary_next.pop_front();
                       self->write_next();
                     });
    }
    void read() {
      ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, size_t) {
        // The end of a connection, whether by a close handshake, a reset or a local close, is
        // noticed here as a failed read, and this ends the read loop.
        if (ec) return self->relay.gone(self);
        std::string text = beast::buffers_to_string(self->buffer.data());
        // async_read appends to the buffer, so without this the next message would arrive glued to
        // the previous one.
        self->buffer.consume(self->buffer.size());
        self->relay.received(self, text);
        self->read();
      });
    }
  };

  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  uint16_t port = 0;

  mutable std::mutex mu;
  std::condition_variable cv;
  Answer answer = Answer::Accept;
  // The first desktop token accepted for a room claims it; later desktops must bring the same one.
  std::map<std::string, std::string> room_tokens;
  int attempts = 0;
  int upgraded = 0;
  int ended = 0;
  std::vector<std::string> targets;
  std::deque<nlohmann::json> captured;
  std::shared_ptr<Peer> desktop;                        // io thread only
  std::map<std::string, std::shared_ptr<Peer>> phones;  // io thread only
  int phone_count = 0;

  void start() {
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(net::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    // Port 0 let the system choose, so the real port is read back here, before the thread starts;
    // it does not change afterwards and needs no lock.
    port = acceptor.local_endpoint().port();
    // Must come before run(), which would return at once if no operation were pending.
    accept();
    thread = std::thread([this] { ioc.run(); });
  }

  void accept() {
    acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      self->serve(std::move(s));
      self->accept();
    });
  }

  // Every socket here lives until the test ends it or the relay closes: no timer of its own.
  struct Pending {
    tcp::socket stream;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::response<http::string_body> res;
    explicit Pending(tcp::socket s) : stream(std::move(s)) {}
  };
  std::vector<std::shared_ptr<Pending>> keep;  // stalled requests, never answered

  void serve(tcp::socket s) {
    // The handlers share ownership of this object, which keeps the socket, buffer and request
    // alive while the read is under way.
    auto p = std::make_shared<Pending>(std::move(s));
    http::async_read(p->stream, p->buffer, p->req,
                     [self = shared_from_this(), p](beast::error_code ec, size_t) {
                       if (ec) return;
                       self->route(p);
                     });
  }

  void refuse(const std::shared_ptr<Pending>& p, http::status status) {
    // Stored in the Pending and not in a local, because async_write needs the message to outlive
    // this call.
    p->res = http::response<http::string_body>(status, 11);
    p->res.set(http::field::connection, "close");
    p->res.prepare_payload();
    http::async_write(p->stream, p->res, [p](beast::error_code, size_t) {
      beast::error_code ec;
      p->stream.shutdown(tcp::socket::shutdown_both, ec);
    });
  }

  void route(const std::shared_ptr<Pending>& p) {
    std::string target(p->req.target());
    std::string role = query_value(target, "role");
    std::string room;
    // For "/room/abc?role=phone" the "?" is at 9, so 9 - 6 = 3 characters give "abc". Without a
    // "?" the length is huge and substr stops at the end of the target.
    if (target.rfind("/room/", 0) == 0) room = target.substr(6, target.find('?') - 6);
    // Phones skip the scripted answer, the token check and the attempt count; these concern
    // desktop requests only.
    if (role == "phone") return upgrade(p, false, room);
    Answer a;
    bool token_ok = false;
    {
      std::lock_guard lock(mu);
      ++attempts;
      targets.push_back(target);
      a = answer;
      std::string token = query_value(target, "token");
      // emplace leaves an existing entry alone, so `it` holds the room's earlier token if there is
      // one. If "a" was claimed with "x", a request with "y" finds "x" and fails the comparison.
      auto [it, fresh] = room_tokens.emplace(room, token);
      token_ok = role == "desktop" && !room.empty() && !token.empty() && it->second == token;
      // Under Accept, a new claim that fails the check is withdrawn. Otherwise a request with an
      // empty token would lock the room against the real one.
      if (a == Answer::Accept && !token_ok && fresh) room_tokens.erase(it);
      cv.notify_all();
    }
    if (a == Answer::Stall) {
      // Holding the reference keeps the socket open, so the client sees silence; dropping it would
      // close the connection.
      keep.push_back(p);
      return;
    }
    if (a == Answer::Fail500) return refuse(p, http::status::internal_server_error);
    if (a == Answer::Refuse || !token_ok) return refuse(p, http::status::forbidden);
    upgrade(p, true, room);
  }

  void upgrade(const std::shared_ptr<Pending>& p, bool is_desktop, const std::string&) {
    auto peer = std::make_shared<Peer>(*this, std::move(p->stream));
    peer->desktop = is_desktop;
    peer->ws.async_accept(p->req,
                          [self = shared_from_this(), peer, is_desktop](beast::error_code ec) {
                            if (ec) return;
                            if (is_desktop) {
                              // A newer desktop takes the place of the earlier one, whose pending
                              // read keeps it alive until its own connection ends.
                              self->desktop = peer;
                              std::lock_guard lock(self->mu);
                              ++self->upgraded;
                              self->cv.notify_all();
                            } else {
                              peer->id = "phone-" + std::to_string(++self->phone_count);
                              self->phones[peer->id] = peer;
                            }
                            peer->read();
                          });
  }

  // Text that is not JSON parses to a discarded value, which is not an object, so it is ignored
  // without an exception.
  void received(const std::shared_ptr<Peer>& from, const std::string& text) {
    auto frame = nlohmann::json::parse(text, nullptr, false);
    if (from->desktop) {
      if (frame.is_object() && frame.contains("to")) {
        if (frame["to"].is_string()) {
          if (auto it = phones.find(frame["to"].get<std::string>()); it != phones.end())
            it->second->send(frame["m"].dump());
        }
        // Captured even when no phone has that id, so a test can play a phone that exists only as
        // a name in its frames.
        std::lock_guard lock(mu);
        captured.push_back(frame);
        cv.notify_all();
      }
      return;
    }
    // Only "m" is taken from a phone's frame; the sender's id comes from the connection, so a
    // phone cannot speak under another's.
    if (desktop && frame.is_object() && frame.contains("m"))
      desktop->send(nlohmann::json{{"from", from->id}, {"m", frame["m"]}}.dump());
  }

  void gone(const std::shared_ptr<Peer>& p) {
    if (p->desktop) {
      // The pointer may already be empty after reset_desktop or name a newer desktop, which must
      // not be dropped. The end is counted in either case.
      if (desktop == p) desktop.reset();
      std::lock_guard lock(mu);
      ++ended;
      cv.notify_all();
      return;
    }
    phones.erase(p->id);
    if (desktop) desktop->send(nlohmann::json{{"from", p->id}, {"gone", true}}.dump());
  }

  // Runs `f` on the io thread, where desktop and phones may be touched without a lock. It returns
  // before `f` has run; posts from one thread run in the order they were made.
  template <class F>
  void on_io(F f) {
    net::post(ioc, [self = shared_from_this(), f = std::move(f)] { f(*self); });
  }
};

TestRelay::TestRelay() : impl_(std::make_shared<Impl>()) {
  impl_->start();
}

TestRelay::~TestRelay() {
  // Closes every socket so each pending operation ends; the loop then runs out of work and
  // returns, and no handler is left holding the relay.
  net::post(impl_->ioc, [i = impl_.get()] {
    beast::error_code ec;
    i->acceptor.close(ec);
    if (i->desktop) i->desktop->ws.next_layer().close(ec);
    for (auto& [id, p] : i->phones) p->ws.next_layer().close(ec);
    for (auto& p : i->keep) p->stream.close(ec);
    // With the desktop gone, the phones' failing reads find nobody to notify, so nothing is
    // written to a closed socket.
    i->desktop.reset();
    i->phones.clear();
    i->keep.clear();
  });
  impl_->thread.join();
}

std::string TestRelay::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}
uint16_t TestRelay::port() const {
  return impl_->port;
}

// Takes effect from the next desktop request that is routed; links already upgraded stay up.
void TestRelay::set_answer(Answer a) {
  std::lock_guard lock(impl_->mu);
  impl_->answer = a;
}

// The count covers the relay's whole life, so after one desktop has connected, waiting for its
// reconnection means asking for 2.
bool TestRelay::wait_desktops(int n, std::chrono::seconds limit) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->upgraded >= n; });
}

bool TestRelay::wait_desktop_ends(int n, std::chrono::seconds limit) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->ended >= n; });
}

int TestRelay::desktop_attempts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->attempts;
}

std::vector<std::string> TestRelay::targets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->targets;
}

void TestRelay::send_from(const std::string& peer, const nlohmann::json& message) {
  send_text(nlohmann::json{{"from", peer}, {"m", message}}.dump());
}

void TestRelay::send_gone(const std::string& peer) {
  send_text(nlohmann::json{{"from", peer}, {"gone", true}}.dump());
}

// The desktop is looked up when the posted work runs, and the text is dropped if there is none, so
// a test should wait for the desktop first.
void TestRelay::send_text(const std::string& text) {
  impl_->on_io([text](Impl& i) {
    if (i.desktop) i.desktop->send(text);
  });
}

void TestRelay::send_binary(const std::string& bytes) {
  impl_->on_io([bytes](Impl& i) {
    if (i.desktop) i.desktop->send(bytes, true);
  });
}

void TestRelay::close_desktop() {
  impl_->on_io([](Impl& i) {
    // Starts a normal close handshake. The desktop stays registered until its pending read fails
    // and gone() counts the end.
    if (auto d = i.desktop)
      d->ws.async_close(websocket::close_code::normal, [d](beast::error_code) {});
  });
}

void TestRelay::reset_desktop() {
  impl_->on_io([](Impl& i) {
    if (auto d = std::exchange(i.desktop, nullptr)) {
      beast::error_code ec;
      auto& sock = d->ws.next_layer();
      // Linger on with a time of zero makes close() send a reset instead of an orderly shutdown,
      // so the peer sees the connection break.
      sock.set_option(net::socket_base::linger(true, 0), ec);
      sock.close(ec);
    }
  });
}

std::optional<nlohmann::json> TestRelay::next_to(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, limit, [&] { return !impl_->captured.empty(); }))
    return std::nullopt;
  auto f = std::move(impl_->captured.front());
  impl_->captured.pop_front();
  return f;
}

std::optional<nlohmann::json> TestRelay::next_to_peer(const std::string& peer,
                                                      std::chrono::milliseconds limit) {
  // One deadline covers the whole search: with a limit of 100 ms, a frame for another peer after
  // 60 ms leaves about 40 ms for the rest.
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto f = next_to(left);
    if (!f) return std::nullopt;
    // Frames for other peers are taken off the queue and lost, so a test with several peers has to
    // read them in the order they arrive.
    if ((*f)["to"] == peer) return f;
  }
}

}  // namespace ovik::test
