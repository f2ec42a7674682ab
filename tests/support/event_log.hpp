// EventLog: an EventSink that records every event, for tests that check what was announced.
// Thread-safe: events may arrive from any thread while the test waits for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"

namespace ovik::test {

class EventLog : public EventSink {
 public:
  void emit(std::string_view name, const nlohmann::json& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(name), payload});
    cv_.notify_all();
  }
  std::vector<std::pair<std::string, nlohmann::json>> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  size_t count(std::string_view name) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (auto& e : events_) n += e.first == name;
    return n;
  }
  // Waits (up to 20 s of real time) for an event that `match` accepts.
  template <typename F>
  bool wait_for(F match) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (auto& e : events_) {
        if (match(e.first, e.second)) return true;
      }
      return false;
    });
  }
  // Waits until `name` was emitted `n` times.
  bool wait_count(std::string_view name, size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      size_t seen = 0;
      for (auto& e : events_) seen += e.first == name;
      return seen >= n;
    });
  }
  // Waits for a download:state of `id` with `status`.
  bool wait_state(const std::string& id, const std::string& status) {
    return wait_for([&](const std::string& name, const nlohmann::json& p) {
      return name == "download:state" && p["id"] == id && p["status"] == status;
    });
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

}  // namespace ovik::test
