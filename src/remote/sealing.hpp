// Session keys of one phone session and the sealed "box" envelope: X25519 shared secret ->
// HKDF-SHA256 -> one AES-256-GCM key per direction; nonce = 4 zero bytes + the counter as 64-bit
// big-endian. The desktop seals with its own counter (1, 2, ...); a phone's box is accepted only
// with a counter above the last accepted one. Pure functions: callers hold the RemoteShared lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "remote/identity.hpp"

namespace ovik::remote {

class SessionKeys {
 public:
  SessionKeys() = default;
  ~SessionKeys();
  SessionKeys(const SessionKeys&) = delete;
  SessionKeys& operator=(const SessionKeys&) = delete;
  SessionKeys(SessionKeys&& o) noexcept;
  SessionKeys& operator=(SessionKeys&& o) noexcept;

  uint64_t send_counter = 0;  // boxes sealed so far
  uint64_t recv_counter = 0;  // counter of the last box accepted from the phone
  Key32 to_phone{};           // desktop-to-phone key
  Key32 from_phone{};         // phone-to-desktop key

  void wipe();
};

// HKDF-Extract(salt, shared) then Expand with each direction's info text; counters at 0.
SessionKeys derive_session_keys(const Key32& shared_secret, std::span<const uint8_t> salt);

// Advances the send counter and returns {"d": ..., "n": n, "t": "box"}.
nlohmann::json seal_message(SessionKeys& keys, const nlohmann::json& message);

// Why opening a box gave no message.
enum class OpenFailure {
  Malformed,  // "n" not an unsigned 64-bit integer or "d" not a string: ignored, never counted
  Failed,     // stale counter, bad base64, bad tag or not JSON: the box failed
};

// The envelope checks alone: the counter when "n" and "d" are well formed.
std::optional<uint64_t> box_counter(const nlohmann::json& box);

// Opens a phone box with the phone-to-desktop key. The receive counter moves to n as soon as the
// tag verifies, also when the clear text then fails to parse.
std::expected<nlohmann::json, OpenFailure> open_box(SessionKeys& keys, const nlohmann::json& box);

// The phone's half, for test phones and phone developers: seals toward the desktop / opens
// what the desktop sealed, with the same keys (the phone derives the same SessionKeys).
nlohmann::json seal_as_phone(SessionKeys& keys, const nlohmann::json& message);
// The same for a clear text given as it is (it need not be JSON at all).
nlohmann::json seal_text_as_phone(SessionKeys& keys, std::string_view clear);
std::optional<nlohmann::json> open_as_phone(SessionKeys& keys, const nlohmann::json& box);

// X25519(secret, peer public); nullopt when the result is all zeros (a low-order point).
std::optional<Key32> x25519_shared(const Key32& secret, const Key32& peer_public);

// Compact JSON with sorted keys; invalid UTF-8 is replaced, never thrown.
std::string compact(const nlohmann::json& v);

}  // namespace ovik::remote
