// Remote control's connection states and the writer queue of the relay connection.
#include "remote/shared.hpp"

namespace ovik::remote {

std::string_view state_text(ConnectionState s) {
  switch (s) {
    case ConnectionState::Off:
      return "off";
    case ConnectionState::Connecting:
      return "connecting";
    case ConnectionState::Online:
      return "online";
    case ConnectionState::Error:
      return "error";
  }
  return "off";
}

void WriterChannel::push(std::string frame) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  frames_.push_back(std::move(frame));
  // Woken under the lock, so close() cannot finish (and the connection go) while a wake runs.
  if (wake_) wake_();
}

std::deque<std::string> WriterChannel::drain() {
  std::lock_guard lock(mu_);
  return std::exchange(frames_, {});
}

void WriterChannel::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  frames_.clear();
  wake_ = nullptr;
}

bool WriterChannel::closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

void queue_frame(const Writer& writer, std::string_view peer, const nlohmann::json& message) {
  if (!writer) return;
  writer->push(compact(nlohmann::json{{"m", message}, {"to", peer}}));
}

}  // namespace ovik::remote
