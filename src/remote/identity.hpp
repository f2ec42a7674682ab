// The desktop's remote identity (relay room, relay token, X25519 key pair) and the relay base
// address. The identity lives in the settings, its key and token sealed by the vault; nothing here
// caches it: each caller loads it afresh and drops it after use. Never touches the network.
// Base64 in remote control is base64url without padding everywhere.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "store/db.hpp"

namespace ovik::remote {

using Key32 = std::array<uint8_t, 32>;

struct RemoteIdentity {
  std::string room;    // relay room id (22 characters when made here)
  std::string token;   // relay token as sent: base64url of the stored token bytes. A secret:
                       // never logged, shown or put in an error text.
  Key32 secret_key{};  // X25519 static secret; wiped when the value goes
  Key32 public_key{};

  RemoteIdentity() = default;
  RemoteIdentity(const RemoteIdentity&) = default;
  RemoteIdentity& operator=(const RemoteIdentity&) = default;
  ~RemoteIdentity();
};

// Reads, and where needed makes and stores, remote_key_enc, remote_token_enc and remote_room (in
// this order). A key that opens but is not 32 bytes fails with "The remote key is damaged."
// (store unchanged); undecodable or unopenable values are replaced; vault and store failures are
// passed on. Blocks on the store; any thread.
Result<RemoteIdentity> load_remote_identity(Db& db);

// The build's relay address (OVIK_DEFAULT_RELAY_URL). A placeholder on a name kept for examples
// (is_reserved_example_host) means this build has no relay.
extern const std::string_view kBuiltInRelayUrl;

// The relay base address from DOWNLOADER_RELAY_URL (else the built-in default), normalized, with
// trailing "/" removed; nothing when unusable (not https, and not http on a loopback host) or
// when, without the variable, the built-in address is a placeholder: remote control is then not
// set up in this build.
std::optional<std::string> relay_url();
// The same rule applied to a given variable value (nullopt: variable unset -> `built_in`).
std::optional<std::string> relay_url_from(const std::optional<std::string>& env_value,
                                          std::string_view built_in = kBuiltInRelayUrl);

// The relay room address: base with its first "http" turned into "ws" + "/room/{room}?role=
// desktop&token={token}". Contains the token: never log or show it.
std::string room_address(std::string_view base, const RemoteIdentity& id);

// Fills `out` from the system's secure random source.
void secure_random(std::span<uint8_t> out);

// base64url without padding; decoding accepts only canonical unpadded text.
std::string b64url_encode(std::span<const uint8_t> bytes);
std::optional<std::vector<uint8_t>> b64url_decode(std::string_view text);

// X25519 of `secret` with the base point.
Key32 x25519_public(const Key32& secret);

}  // namespace ovik::remote
