// The hello and the pairing handshake, and the two ways to answer a phone: a sealed message
// (send_to_peer) and a reject that ends its session (drop_peer).
//
// handle_hello and handle_peer_message run on the relay task, one frame at a time; they hold
// the RemoteShared lock only for short steps and never while the store or a hook runs.
// send_to_peer and drop_peer may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "remote/context.hpp"
#include "remote/identity.hpp"

namespace ovik::remote {

// The "remote:paired" payload: the device a phone's pairing made, and its name. Its one writer,
// keys sorted as every event's.
struct RemotePaired {
  std::string id;
  std::string name;
};
void to_json(nlohmann::json& j, const RemotePaired& p);

// SHA-256 of the key, 64 lower-case hex digits.
std::string key_hash(std::span<const uint8_t> public_key);

// Device name of a pair request: trimmed of Unicode white space, first 60 characters, else
// "Phone".
std::string device_name(const nlohmann::json& name);

void handle_hello(RemoteContext& ctx, const RemoteIdentity& id, const std::string& peer,
                  const nlohmann::json& hello);
void handle_peer_message(RemoteContext& ctx, const std::string& peer, const nlohmann::json& box);

// Seals `message` for the peer's session and queues it; dropped when the peer has no session.
void send_to_peer(RemoteShared& shared, std::string_view peer, const nlohmann::json& message);
// Removes the peer's session (if any) and queues {"t": "reject", "why": why} unsealed.
void drop_peer(RemoteShared& shared, std::string_view peer, std::string_view why);

}  // namespace ovik::remote
