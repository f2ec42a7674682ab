/*
 * Checks how an event passed to AppEventSink::emit reaches the windows registered on an AppHandle
 * and the live map that remote control reads, and how a window's close request is decided. Each
 * sink test builds its own handle and sink, emits, then compares what a recording window received
 * or what the shared map holds. The order of emitting and adding windows matters, because prompts
 * sent before the first window are held for it while progress is lost. The shared map is read
 * under its mutex.
 */
#include "app/event_sink.hpp"

#include <gtest/gtest.h>

#include "remote/shared.hpp"

namespace ovik::app {
namespace {

// Keeps deliveries in arrival order, so a test can compare the whole sequence and notice an extra
// or repeated event.
struct RecordingWindow : WindowTarget {
  std::vector<std::pair<std::string, std::string>> got;
  void deliver_event(std::string_view name, const std::string& payload) override {
    // The name arrives as a view, so it is stored as an owned string that outlives the call.
    got.emplace_back(name, payload);
  }
};

TEST(EventSink, EveryWindowGetsEachEventWithSortedKeys) {
  auto app = std::make_shared<AppHandle>();
  AppEventSink sink(app);
  sink.emit("download:progress", {{"id", "x"}});  // no window yet: lost, and no crash

  auto main = std::make_shared<RecordingWindow>();
  auto popout = std::make_shared<RecordingWindow>();
  app->windows().add("main", main);
  app->windows().add("progress-0193", popout);

  // The keys are out of order on purpose, in the nested segment too: "start" precedes "end" here
  // but follows it in the expected text. The null end must survive as null, not vanish.
  nlohmann::json payload = {
      {"speedBps", 1.5}, {"id", "d1"}, {"segments", {{{"start", 0}, {"end", nullptr}}}}};
  sink.emit("download:progress", payload);
  sink.emit("grabber:changed", nullptr);
  // A space, an empty name and "<" each make the name undeliverable. The exact comparison below
  // would show any of the three as an extra entry.
  sink.emit("bad name", 1);
  sink.emit("", 1);
  sink.emit("x<y", 1);

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"download:progress", R"({"id":"d1","segments":[{"end":null,"start":0}],"speedBps":1.5})"},
      {"grabber:changed", "null"},
  };
  EXPECT_EQ(main->got, expected);
  EXPECT_EQ(popout->got, expected);

  app->windows().remove("progress-0193");
  sink.emit("queue:changed", nullptr);
  // Two deliveries from before plus queue:changed make 3; the removed window stays at 2.
  EXPECT_EQ(main->got.size(), 3u);
  EXPECT_EQ(popout->got.size(), 2u);
}

TEST(EventSink, APromptSentBeforeTheFirstWindowWaitsForIt) {
  auto app = std::make_shared<AppHandle>();
  AppEventSink sink(app);
  // A browser's catch can arrive while the application is still starting its window.
  sink.emit("download:progress", {{"id", "x"}});
  sink.emit("links:incoming", {{"pageUrl", nullptr}});
  // With the links prompt this makes one more than the limit, since the progress event is not
  // held. The surviving ids run from 0 to 31, so the limit is 32.
  for (size_t i = 0; i < kHeldPromptLimit; ++i) sink.emit("catch:incoming", {{"catchId", i}});

  auto main = std::make_shared<RecordingWindow>();
  app->windows().add("main", main);
  ASSERT_EQ(main->got.size(), kHeldPromptLimit);  // the oldest, the links, made room
  EXPECT_EQ(main->got.front(),
            (std::pair<std::string, std::string>{"catch:incoming", R"({"catchId":0})"}));
  EXPECT_EQ(main->got.back().second, R"({"catchId":31})");

  // Held once, for the first window only; later gaps without a window hold nothing.
  auto popout = std::make_shared<RecordingWindow>();
  app->windows().add("progress-1", popout);
  EXPECT_TRUE(popout->got.empty());
  // Both windows must go, so that the next catch finds none, just as at startup, except that a
  // first window has already existed.
  app->windows().remove("main");
  app->windows().remove("progress-1");
  sink.emit("catch:incoming", {{"catchId", "late"}});
  auto again = std::make_shared<RecordingWindow>();
  app->windows().add("main", again);
  EXPECT_TRUE(again->got.empty());
}

TEST(EventSink, RemoteControlSeesProgressFirstEvenWithoutAWindow) {
  auto app = std::make_shared<AppHandle>();
  AppEventSink sink(app);
  sink.emit("download:progress", {{"id", "live-1"}, {"downloadedBytes", 42}, {"speedBps", 7.5}});
  {
    // The inner block releases the lock before the next emit, which changes the same map.
    auto& shared = app->remote_shared();
    std::lock_guard lock(shared.mu);
    ASSERT_TRUE(shared.live.contains("live-1"));
    EXPECT_EQ(shared.live["live-1"].bytes, 42);
  }
  sink.emit("download:state", {{"id", "live-1"}, {"status", "complete"}});
  auto& shared = app->remote_shared();
  std::lock_guard lock(shared.mu);
  EXPECT_FALSE(shared.live.contains("live-1"));
}

TEST(EventSink, ABatchOfStatesIsOneEventForWindowsAndEachStateForTheObservers) {
  auto app = std::make_shared<AppHandle>();
  AppEventSink sink(app);
  auto main = std::make_shared<RecordingWindow>();
  app->windows().add("main", main);
  // Puts both ids in the live map first; otherwise the absence of b-1 at the end would prove
  // nothing about the batch.
  for (const char* id : {"b-1", "b-2"})
    sink.emit("download:progress", {{"id", id}, {"downloadedBytes", 1}, {"speedBps", 2.0}});
  const nlohmann::json batch = {
      {"states",
       {{{"id", "b-1"}, {"status", "paused"}}, {{"id", "b-2"}, {"status", "downloading"}}}}};
  sink.emit("download:states", batch);
  // Two progress events and one batch: the batch is not split into one event per state for
  // windows.
  ASSERT_EQ(main->got.size(), 3u);
  EXPECT_EQ(main->got.back(),
            (std::pair<std::string, std::string>{"download:states", batch.dump()}));
  auto& shared = app->remote_shared();
  std::lock_guard lock(shared.mu);
  EXPECT_FALSE(shared.live.contains("b-1"));  // its "paused" reached the phone's list
  EXPECT_TRUE(shared.live.contains("b-2"));
}

TEST(EventSink, NameRule) {
  for (const char* ok : {"download:progress", "a-b/c_d:E9", "x"})
    EXPECT_TRUE(is_deliverable_event_name(ok)) << ok;
  // A dot, a quote, a newline and a non-ASCII letter are refused as well as the space and the
  // empty name.
  for (const char* bad : {"", "a b", "a.b", "a\"b", "ü", "a\nb"})
    EXPECT_FALSE(is_deliverable_event_name(bad)) << bad;
}

TEST(WindowClose, TheMainWindowIsKeptOnlyWithTheSettingOnHiddenWithATrayElseMinimised) {
  struct Case {
    const char* label;
    bool tray;
    std::optional<bool> setting;  // nullopt: no Engine registered yet
    CloseAction want;
  } cases[] = {
      {"main", true, true, CloseAction::Hide},
      {"main", true, false, CloseAction::Close},
      {"main", true, std::nullopt, CloseAction::Close},
      // Hidden, nothing could bring it back; minimised, its downloads go on.
      {"main", false, true, CloseAction::Minimize},
      {"main", false, false, CloseAction::Close},
      {"main", false, std::nullopt, CloseAction::Close},
      {"progress-1", true, true, CloseAction::Close},
      {"progress-1", false, true, CloseAction::Close},
      {"Main", true, true, CloseAction::Close},
  };
  // A new handle for each case keeps the tray flag from carrying over. The "Main" row shows that
  // the label match is case-sensitive.
  for (const auto& c : cases) {
    AppHandle app;
    app.set_tray_present(c.tray);
    EXPECT_EQ(handle_close_request(c.label, app, [&] { return c.setting; }), c.want)
        << c.label << " tray=" << c.tray;
  }
}

}  // namespace
}  // namespace ovik::app
