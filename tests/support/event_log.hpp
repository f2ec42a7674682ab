// EventLog: an EventSink that records every event, for tests that check what was announced.
// Thread-safe: events may arrive from any thread while the test waits for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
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
    threads_.push_back(std::this_thread::get_id());
    cv_.notify_all();
  }
  // The thread that emitted the last `name`; none when there was none.
  std::thread::id emitted_on(std::string_view name) {
    std::lock_guard lock(mu_);
    for (size_t i = events_.size(); i-- > 0;)
      if (events_[i].first == name) return threads_[i];
    return {};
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
    threads_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  std::vector<std::thread::id> threads_;  // the emitting thread of each of events_
};

}  // namespace ovik::test
