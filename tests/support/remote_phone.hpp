// TestPhone: the phone's side of remote control, for tests. It talks through a PhoneLink (a
// TestRelay, or a DirectLink straight into the handshake) under a peer id the test chooses (a new
// id stands for a new phone connection), keeps one key pair for its life (so it can come back
// after pairing), and uses the protocol constants of remote/protocol.hpp through the sealing
// functions, as a real phone client has to.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "remote/sealing.hpp"
#include "remote_relay.hpp"

namespace ovik::test {

using PairCode = std::array<uint8_t, 16>;

class TestPhone {
 public:
  TestPhone(PhoneLink& link, std::string peer, const remote::Key32& desktop_public);

  const std::string& peer() const { return peer_; }
  void set_peer(std::string peer) { peer_ = std::move(peer); }
  const remote::Key32& public_key() const { return public_; }
  std::string key_hash() const;

  // Says hello (a pairing hello with `code`) and waits for the answer: on "welcome" the session
  // keys are derived and the welcome is returned; a reject is returned as it came; nothing when
  // the desktop did not answer within `limit`.
  std::optional<nlohmann::json> hello(std::optional<PairCode> code = std::nullopt,
                                      std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Seals `message` with the next counter and sends it.
  void send(const nlohmann::json& message);
  // Sends a box as given (replays, forged counters...).
  void send_box(const nlohmann::json& box);
  // Seals without sending, advancing the counter.
  nlohmann::json seal(const nlohmann::json& message);

  // The next message for this peer: a box is opened (nothing when it does not open), any other
  // message (a reject) is returned as it is.
  std::optional<nlohmann::json> next(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Sends and waits for the next message.
  std::optional<nlohmann::json> ask(const nlohmann::json& message,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20));
  // A whole pairing: pairing hello with `code`, then {"name", "op": "pair", "re"}; the answer.
  std::optional<nlohmann::json> pair(const PairCode& code, const std::string& name = "Test phone");

  remote::SessionKeys& keys() { return keys_; }

 private:
  PhoneLink& link_;
  std::string peer_;
  remote::Key32 desktop_public_;
  remote::Key32 secret_{};
  remote::Key32 public_{};
  remote::SessionKeys keys_;
};

}  // namespace ovik::test
