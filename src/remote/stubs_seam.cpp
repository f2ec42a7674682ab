// Temporary bodies so the layer links while its parts are written.
#include "remote/handshake.hpp"
#include "remote/relay.hpp"

namespace ovik::remote {


std::string_view state_text(ConnectionState s) {
  switch (s) {
    case ConnectionState::Off: return "off";
    case ConnectionState::Connecting: return "connecting";
    case ConnectionState::Online: return "online";
    case ConnectionState::Error: return "error";
  }
  // Reached only for a value outside the four enumerators, which a cast can produce.
  return "off";
}
// Discards the frame and wakes nobody, which agrees with drain() giving an empty queue and
// closed() answering true.
void WriterChannel::push(std::string) {}
std::deque<std::string> WriterChannel::drain() { return {}; }
void WriterChannel::close() {}
bool WriterChannel::closed() { return true; }
RemoteShared& remote_shared() {
  // Made on the first call and shared by all callers; C++ makes this initialization thread-safe.
  // The reference stays valid until static objects are destroyed at exit.
  static RemoteShared s;
  return s;
}
// Neither serializes nor queues the message, whatever the writer is.
void queue_frame(const Writer&, std::string_view, const nlohmann::json&) {}

std::string key_hash(std::span<const uint8_t>) { return {}; }
std::string device_name(const nlohmann::json&) { return "Phone"; }
void handle_hello(RemoteContext&, const RemoteIdentity&, const std::string&, const nlohmann::json&) {}
void handle_peer_message(RemoteContext&, const std::string&, const nlohmann::json&) {}
void send_to_peer(RemoteShared&, std::string_view, const nlohmann::json&) {}
void drop_peer(RemoteShared&, std::string_view, std::string_view) {}

void set_remote_state(RemoteContext&, ConnectionState, std::optional<std::string>) {}
void handle_relay_frame(RemoteContext&, const RemoteIdentity&, std::string_view) {}
struct RemoteControl::Task {};
RemoteControl::RemoteControl(RemoteContext ctx) : ctx_(std::move(ctx)) {}
RemoteControl::~RemoteControl() = default;
// Launches nothing, so stop() and the destructor have no running task to wait for.
void RemoteControl::start() {}
void RemoteControl::stop() {}
void RemoteControl::reap_finished() {}

}  // namespace ovik::remote
