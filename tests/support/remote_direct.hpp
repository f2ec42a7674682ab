// DirectLink: a PhoneLink without a network. Frames go straight into handle_relay_frame on the
// caller's thread, and the desktop's frames are read from a writer channel that the link puts
// into the shared state, so handshake tests run synchronously.
#pragma once

#include <deque>

#include "remote/relay.hpp"
#include "remote_phone.hpp"

namespace ovik::test {

class DirectLink : public PhoneLink {
 public:
  DirectLink(remote::RemoteContext& ctx, const remote::RemoteIdentity& id)
      : ctx_(ctx), id_(id), writer_(std::make_shared<remote::WriterChannel>(nullptr)) {
    std::lock_guard lock(ctx_.shared.mu);
    ctx_.shared.writer = writer_;
  }

  void send_from(const std::string& peer, const nlohmann::json& message) override {
    send_text(nlohmann::json{{"from", peer}, {"m", message}}.dump());
  }
  void send_text(const std::string& text) { remote::handle_relay_frame(ctx_, id_, text); }

  // Frames are queued synchronously, so there is nothing to wait for.
  std::optional<nlohmann::json> next_to_peer(const std::string& peer,
                                             std::chrono::milliseconds) override {
    for (auto& f : writer_->drain()) frames_.push_back(nlohmann::json::parse(f));
    while (!frames_.empty()) {
      auto f = std::move(frames_.front());
      frames_.pop_front();
      if (f["to"] == peer) return f;
    }
    return std::nullopt;
  }
  // Every frame not read yet, for any peer.
  std::deque<nlohmann::json> pending() {
    for (auto& f : writer_->drain()) frames_.push_back(nlohmann::json::parse(f));
    return std::exchange(frames_, {});
  }

 private:
  remote::RemoteContext& ctx_;
  const remote::RemoteIdentity& id_;
  remote::Writer writer_;
  std::deque<nlohmann::json> frames_;
};

}  // namespace ovik::test
