// Incoming relay frames and the connection state: the parts of the relay connection that do not
// touch the network.
#include "core/json_reader.hpp"
#include "remote/handshake.hpp"
#include "remote/relay.hpp"

namespace ovik::remote {

// The new values are compared with the old ones under the lock, and the status event goes out
// after it is released, because the hook must run with no lock held. Setting the same state and
// error again emits nothing.
void set_remote_state(RemoteContext& ctx, ConnectionState state, std::optional<std::string> error) {
  bool changed = false;
  {
    std::lock_guard lock(ctx.shared.mu);
    // A replaced relay task must not overwrite the state its successor has set. Generation 0 skips
    // the check.
    if (ctx.generation != 0 && ctx.shared.generation != ctx.generation) return;
    changed = ctx.shared.state != state || ctx.shared.error != error;
    ctx.shared.state = state;
    ctx.shared.error = std::move(error);
  }
  if (changed && ctx.hooks.emit_status) ctx.hooks.emit_status();
}

void handle_relay_frame(RemoteContext& ctx, const RemoteIdentity& id, std::string_view text) {
  auto parsed = parse_json_bounded(text);
  if (!parsed || !parsed->is_object()) return;
  const nlohmann::json& frame = *parsed;
  auto from = frame.find("from");
  if (from == frame.end() || !from->is_string()) return;
  const std::string peer = from->get<std::string>();
  if (auto gone = frame.find("gone"); gone != frame.end() && *gone == true) {
    bool was_bound = false;
    {
      std::lock_guard lock(ctx.shared.mu);
      auto it = ctx.shared.sessions.find(peer);
      if (it == ctx.shared.sessions.end()) return;
      // Read before the erase, which invalidates the iterator. The end of a session without a
      // device emits no status.
      was_bound = it->second.device_id.has_value();
      ctx.shared.sessions.erase(it);
    }
    if (was_bound && ctx.hooks.emit_status) ctx.hooks.emit_status();
    return;
  }
  auto m = frame.find("m");
  if (m == frame.end() || !m->is_object()) return;
  auto t = m->find("t");
  if (t == m->end() || !t->is_string()) return;
  // Frames of any other type are ignored without an answer.
  if (*t == "hello")
    handle_hello(ctx, id, peer, *m);
  else if (*t == "box")
    handle_peer_message(ctx, peer, *m);
}

}  // namespace ovik::remote
