// TestRelay: a relay of our own for remote-control tests, on 127.0.0.1 port 0 (plain ws). It
// speaks the room protocol: a desktop joins "/room/{room}?role=desktop&token={token}"; the first
// token claims the room and any other token then gets 403. The test injects "from" and "gone"
// frames, captures the desktop's "to" frames, and can refuse, stall, close or reset the desktop's
// connection. Phones may also join as real WebSocket clients ("?role=phone"): each gets the peer
// id "phone-N"; what it sends as {"m": ...} reaches the desktop as from that peer, and a "to"
// frame for it is passed on as the bare message.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ovik::test {

// How a test phone reaches the desktop: as if through a relay, under a peer id.
class PhoneLink {
 public:
  virtual ~PhoneLink() = default;
  // Delivers {"from": peer, "m": message} to the desktop.
  virtual void send_from(const std::string& peer, const nlohmann::json& message) = 0;
  // The next {"m", "to"} frame the desktop sent to `peer` (others are dropped), or nothing.
  virtual std::optional<nlohmann::json> next_to_peer(const std::string& peer,
                                                     std::chrono::milliseconds limit) = 0;
};

class TestRelay : public PhoneLink {
 public:
  enum class Answer {
    Accept,   // upgrade (subject to the room's token)
    Refuse,   // answer 403
    Fail500,  // answer 500
    Stall,    // accept TCP, read the request, never answer
  };

  TestRelay();
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  // "http://127.0.0.1:PORT", for DOWNLOADER_RELAY_URL.
  std::string url() const;
  uint16_t port() const;

  // How the next desktop upgrade requests are answered.
  void set_answer(Answer a);

  // Waits (real-time safety limit) until `n` desktop connections have been upgraded in total.
  bool wait_desktops(int n, std::chrono::seconds limit = std::chrono::seconds(20));
  // Number of upgrade requests of desktops seen (answered or not).
  int desktop_attempts() const;
  // Request targets of every desktop attempt (they carry the token).
  std::vector<std::string> targets() const;

  // To the current desktop connection.
  void send_from(const std::string& peer, const nlohmann::json& message) override;
  void send_gone(const std::string& peer);
  void send_text(const std::string& text);
  void send_binary(const std::string& bytes);
  // Ends the desktop connection with a close frame, or with a TCP reset.
  void close_desktop();
  void reset_desktop();

  // The next {"m", "to"} frame the desktop sent (oldest first), or nothing within `limit`.
  std::optional<nlohmann::json> next_to(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The next frame for `peer`, skipping (and dropping) frames for others.
  std::optional<nlohmann::json> next_to_peer(
      const std::string& peer, std::chrono::milliseconds limit = std::chrono::seconds(20)) override;
  // Upgraded desktop connections that have ended so far.
  bool wait_desktop_ends(int n, std::chrono::seconds limit = std::chrono::seconds(20));

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ovik::test
