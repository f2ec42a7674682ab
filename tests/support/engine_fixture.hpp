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
#include "support/temp_store.hpp"
#include "support/test_clock.hpp"

namespace ovik {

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
  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The statuses of the state events for `id`, in order, those inside a "download:states"
  // batch included.
  std::vector<std::string> states(const std::string& id) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for_each_state([&](const nlohmann::json& s) {
      if (s["id"] == id) out.push_back(s["status"]);
    });
    return out;
  }
  // Waits (up to 20 s) until a download:progress for `id` reports `bytes` arrived.
  bool wait_progress(const std::string& id, int64_t bytes) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (auto& e : events_) {
        if (e.name == "download:progress" && e.payload["id"] == id &&
            e.payload["downloadedBytes"].get<int64_t>() >= bytes)
          return true;
      }
      return false;
    });
  }
  // Waits (up to 20 s) until an event that `match` (name, payload) accepts has been seen.
  template <typename F>
  bool wait_for(F&& match) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (auto& e : events_)
        if (match(e.name, e.payload)) return true;
      return false;
    });
  }
  // Waits (up to 20 s) until a state for `id` with `status` has been seen `count` times.
  bool wait_state(const std::string& id, const std::string& status, int count = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      int n = 0;
      for_each_state([&](const nlohmann::json& s) { n += s["id"] == id && s["status"] == status; });
      return n >= count;
    });
  }

 private:
  // Every state payload in order, single events and batches alike; the lock is held.
  template <typename F>
  void for_each_state(F&& f) {
    for (auto& e : events_) {
      if (e.name == "download:state") f(e.payload);
      if (e.name == "download:states")
        for (const auto& s : e.payload["states"]) f(s);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store.db);
    db = store.db;
    folder = store.dir / "files";
    clock = test::fast_clock();
    engine = Engine::create(sink, db, EngineOptions{.clock = clock}).value();
  }
  void TearDown() override {
    if (engine) {
      stop_everything();
      EXPECT_TRUE(engine->wait_for_tasks(std::chrono::seconds(20)));
    }
  }
  // Cancels every job; the tasks then drain in TearDown.
  void stop_everything();

  // A paused download of `url` saved as `name` in `folder`; returns its id.
  std::string add_download(const std::string& url, const std::string& name = "file.bin",
                           const std::string& status = "paused");
  void set_setting(const std::string& key, const std::string& json_value);

  test::TempStore store;
  DbPtr db;
  std::filesystem::path folder;
  RecordingSink sink;
  std::shared_ptr<test::TestClock> clock;
  EnginePtr engine;
};

}  // namespace ovik
