/*
 * Plays the phone's end of the encrypted session over a PhoneLink. A hello that is answered with a
 * welcome derives the session keys, and sealing and opening boxes use those keys, so it has to
 * come first. Pairing chains the two steps: a hello with the code, then one sealed request.
 */
#include "remote_phone.hpp"

#include <vector>

#include "remote/handshake.hpp"
#include "remote/identity.hpp"

namespace ovik::test {

TestPhone::TestPhone(PhoneLink& link, std::string peer, const remote::Key32& desktop_public)
    : link_(link), peer_(std::move(peer)), desktop_public_(desktop_public) {
  remote::secure_random(secret_);
  public_ = remote::x25519_public(secret_);
}

std::string TestPhone::key_hash() const {
  return remote::key_hash(public_);
}

std::optional<nlohmann::json> TestPhone::hello(std::optional<PairCode> code,
                                               std::chrono::milliseconds limit) {
  std::array<uint8_t, 16> salt{};
  remote::secure_random(salt);
  nlohmann::json h{{"pub", remote::b64url_encode(public_)},
                   {"salt", remote::b64url_encode(salt)},
                   {"t", "hello"}};
  // Only this flag tells the desktop that a code is in use; the code itself goes into the key
  // derivation below and is not sent.
  if (code) h["pair"] = true;
  link_.send_from(peer_, h);
  auto frame = link_.next_to_peer(peer_, limit);
  if (!frame) return std::nullopt;
  const auto& m = (*frame)["m"];
  if (m.value("t", "") != "welcome") return m;
  auto desktop_salt = remote::b64url_decode(m.value("salt", ""));
  auto shared = remote::x25519_shared(secret_, desktop_public_);
  // An undecodable salt or a failed key agreement looks like a timeout to the caller, and keys_
  // keeps its earlier value.
  if (!desktop_salt || !shared) return std::nullopt;
  // The order is code (if any), phone salt, desktop salt. With a code, the desktop's salt starts
  // at byte 32, after 16 + 16 bytes; another order would give different keys.
  std::vector<uint8_t> all;
  if (code) all.insert(all.end(), code->begin(), code->end());
  all.insert(all.end(), salt.begin(), salt.end());
  all.insert(all.end(), desktop_salt->begin(), desktop_salt->end());
  keys_ = remote::derive_session_keys(*shared, all);
  return m;
}

nlohmann::json TestPhone::seal(const nlohmann::json& message) {
  return remote::seal_as_phone(keys_, message);
}

void TestPhone::send(const nlohmann::json& message) {
  send_box(seal(message));
}

void TestPhone::send_box(const nlohmann::json& box) {
  link_.send_from(peer_, box);
}

std::optional<nlohmann::json> TestPhone::next(std::chrono::milliseconds limit) {
  auto frame = link_.next_to_peer(peer_, limit);
  if (!frame) return std::nullopt;
  const auto& m = (*frame)["m"];
  if (m.value("t", "") == "box") return remote::open_as_phone(keys_, m);
  return m;
}

std::optional<nlohmann::json> TestPhone::ask(const nlohmann::json& message,
                                             std::chrono::milliseconds limit) {
  send(message);
  // Takes whatever comes next for this peer; "re" is not matched, so an unread earlier message
  // would be returned as the answer.
  return next(limit);
}

std::optional<nlohmann::json> TestPhone::pair(const PairCode& code, const std::string& name) {
  auto w = hello(code);
  // A reject or a missing answer is handed back as it is, because without a welcome there are no
  // new keys to seal the pair request with.
  if (!w || w->value("t", "") != "welcome") return w;
  return ask({{"name", name}, {"op", "pair"}, {"re", "pair-1"}});
}

}  // namespace ovik::test
