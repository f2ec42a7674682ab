// A temporary folder, a store in it and an engine with a recording event sink.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/event_sink.hpp"
#include "engine/engine.hpp"
#include "engine/test_clock.hpp"

namespace ovik {

// The mutex guards the list, so events may arrive from other threads while a test reads it; each
// emit wakes wait_state.
class RecordingSink : public EventSink {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
  };
  void emit(std::string_view name, const nlohmann::json& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(name), payload});
    cv_.notify_all();
  }
  // Returns a copy, so the caller can go through it without the lock while more events arrive.
  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The statuses of download:state events for `id`, in order.
  std::vector<std::string> states(const std::string& id) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& e : events_) {
      // The name is tested first: operator[] on a non-const json object adds a missing key, which
      // would alter the payloads of other events.
      if (e.name == "download:state" && e.payload["id"] == id) out.push_back(e.payload["status"]);
    }
    return out;
  }
  // Waits (up to 20 s) until a download:state for `id` with `status` has been seen `count` times.
  bool wait_state(const std::string& id, const std::string& status, int count = 1) {
    std::unique_lock lock(mu_);
    // Counts the whole list anew on each wake-up, so events recorded before the call count as
    // well. Gives false when the time runs out.
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      int n = 0;
      for (auto& e : events_) {
        if (e.name == "download:state" && e.payload["id"] == id && e.payload["status"] == status)
          ++n;
      }
      return n >= count;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart, the counter the tests within one
    // process.
    dir = std::filesystem::temp_directory_path() /
          ("ovik-engine-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir);
    auto opened = Db::open_raw((dir / "downloads.db").string());
    ASSERT_TRUE(opened) << opened.error().message();
    db = *opened;
    clock = std::make_shared<testing::FastClock>();
    engine = Engine::create(sink, db, EngineOptions{.clock = clock});
  }
  void TearDown() override {
    // engine is still null when SetUp stopped at the store.
    if (engine) {
      EXPECT_TRUE(engine->wait_for_tasks(std::chrono::seconds(20)));
    }
    // The engine goes before the store it uses, and both before the folder is removed.
    engine.reset();
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  static int& counter() {
    static int n = 0;
    return n;
  }

  std::filesystem::path dir;
  RecordingSink sink;
  DbPtr db;
  std::shared_ptr<testing::FastClock> clock;
  EnginePtr engine;
};

}  // namespace ovik
