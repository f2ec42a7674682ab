// RemoteShared: the state of remote control, one per application (the application handle owns
// it; tests make their own), behind one mutex. Every field is
// read and written with `mu` held, and only for short map and field operations: never across a
// store, engine or network call, and never while calling a callback. Lock order:
// core/lock_rank.hpp.
//
// The generation tells which relay task owns the writer and the sessions: a task that has been
// replaced (its generation is no longer current) must not clean up its successor's state.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/clock.hpp"
#include "core/lock_rank.hpp"
#include "remote/sealing.hpp"

namespace ovik::remote {

enum class ConnectionState { Off, Connecting, Online, Error };
// "off", "connecting", "online", "error".
std::string_view state_text(ConnectionState s);

// A pairing offer waiting for a phone: made by start_pairing, consumed by a pairing.
struct PendingPairing {
  std::array<uint8_t, 16> code{};
  Clock::time_point deadline{};  // on the relay's Clock; live while strictly after now
  int failures = 0;              // failed boxes of pairing sessions; withdrawn at 5
};
inline constexpr int kPairingMaxFailures = 5;

// One phone connection known to the desktop (a peer id of the relay).
struct RemoteSession {
  SessionKeys keys;
  std::optional<std::string> device_id;  // none while still pairing
  std::string key_hash;                  // 64 lower-case hex digits, SHA-256 of the phone's key
  std::string last_pushed_list;          // compact JSON of the last list sent; empty at first
  bool pairing = false;                  // the hello asked to pair
  bool subscribed = false;

  bool is_pairing() const { return pairing && !device_id; }
};

struct LiveProgress {
  int64_t bytes = 0;
  double speed = 0;
};

// The sending end of one connection's writer queue: unbounded, never waits. Once closed (the
// connection ended) pushed frames are dropped.
class WriterChannel {
 public:
  // `wake` runs after each accepted push (outside the channel's lock): the connection uses it
  // to schedule its sending on its own thread.
  explicit WriterChannel(std::function<void()> wake) : wake_(std::move(wake)) {}
  void push(std::string frame);
  // Takes every queued frame, oldest first.
  std::deque<std::string> drain();
  void close();
  bool closed();

 private:
  RankedMutex<LockRank::RemoteWriter> mu_;
  std::deque<std::string> frames_;
  bool closed_ = false;
  std::function<void()> wake_;
};
using Writer = std::shared_ptr<WriterChannel>;

struct RemoteShared {
  RankedMutex<LockRank::RemoteState> mu;
  ConnectionState state = ConnectionState::Off;
  std::optional<std::string> error;
  std::optional<PendingPairing> pending;
  std::map<std::string, RemoteSession> sessions;  // by peer id
  std::unordered_map<std::string, LiveProgress> live;
  Writer writer;                                 // present exactly while a connection is up
  std::optional<std::stop_source> relay_cancel;  // token of the running relay task
  uint64_t generation = 0;                       // the running relay task's generation
};

// Puts {"m": message, "to": peer} on `writer` (compact, sorted keys); dropped without a word
// when there is no writer or it is closed. Call with `mu` held so frames leave in seal order.
void queue_frame(const Writer& writer, std::string_view peer, const nlohmann::json& message);

}  // namespace ovik::remote
