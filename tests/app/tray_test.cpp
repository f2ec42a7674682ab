// The tray's tooltip, speeds, menu and refresh, with the icon replaced by a recording one.
#include "app/tray.hpp"

#include "app/event_sink.hpp"
#include "downloads_fixture.hpp"
#include "store/settings.hpp"
#include "support/test_clock.hpp"

namespace ovik::app::test {
namespace {

using nlohmann::json;

// Drives the tray's logic from its text up to its effect on the app. The first tests call the
// tooltip and speed functions directly, feeding them the same event names and JSON the engine
// emits. The refresh test runs the real task on its own thread against a held clock, so each pass
// happens when the test says so. The last two tests hand build_tray a maker that keeps the spec,
// then call the spec's callbacks as a desktop would and look at the fake app, the event sink and
// the store.
TEST(TrayTooltip, CountAndSpeedReadAsThePersonExpects) {
  // The count decides first: with nothing running the text is the bare name, even with 5000 B/s on
  // record. Otherwise the speeds are summed: 307200 + 204800 = 512000, and 512000 / 1024 gives 500
  // KB/s. The unit changes at 1048576 exactly; one byte less is 1023.999 KB and rounds to 1024
  // KB/s, not to 1.0 MB/s.
  const struct {
    size_t running;
    std::vector<double> speeds;
    std::string tooltip;
  } cases[] = {
      {0, {}, "OVIK"},
      {0, {5000}, "OVIK"},
      {2, {307200, 204800}, "OVIK \u00b7 2 downloading \u00b7 500 KB/s"},
      {1, {1048576}, "OVIK \u00b7 1 downloading \u00b7 1.0 MB/s"},
      {1, {1048575}, "OVIK \u00b7 1 downloading \u00b7 1024 KB/s"},
      {3, {}, "OVIK \u00b7 3 downloading \u00b7 0 KB/s"},  // no progress arrived yet
      {1, {2621440.5}, "OVIK \u00b7 1 downloading \u00b7 2.5 MB/s"},
  };
  for (const auto& c : cases) {
    TraySpeeds speeds;
    // Each speed needs its own id, since a second set under the same id would replace the first
    // instead of adding to the sum.
    for (size_t i = 0; i < c.speeds.size(); ++i) speeds.set("d" + std::to_string(i), c.speeds[i]);
    EXPECT_EQ(tray_tooltip(c.running, speeds), c.tooltip);
  }
}

// Speeds are kept per id, so a total is right only if later progress replaces the old value and an
// ended download takes its value with it. The expected 2500 is a's second value 500, b's 2000 and
// c's 0.
TEST(TraySpeeds, ProgressAddsAndAnyStateButDownloadingRemoves) {
  TraySpeeds speeds;
  track_tray_speed("download:progress", {{"id", "a"}, {"speedBps", 1000.5}}, speeds);
  track_tray_speed("download:progress", {{"id", "b"}, {"speedBps", 2000}}, speeds);
  track_tray_speed("download:progress", {{"id", "c"}}, speeds);  // no speed: counts as 0
  track_tray_speed("download:progress", {{"id", "a"}, {"speedBps", 500}}, speeds);  // replaces
  EXPECT_EQ(speeds.total(), 2500);
  // A state event saying "downloading" keeps b's 2000, and an event of another name is passed over
  // before its null payload could matter.
  track_tray_speed("download:state", {{"id", "b"}, {"status", "downloading"}}, speeds);
  track_tray_speed("grabber:changed", nullptr, speeds);
  EXPECT_EQ(speeds.total(), 2500);
  // Each round lifts the total to 2507 and must bring it back to 2500, so a status that failed to
  // remove x would show at once and be named in the message.
  for (const char* status : {"paused", "complete", "error"}) {
    track_tray_speed("download:progress", {{"id", "x"}, {"speedBps", 7}}, speeds);
    track_tray_speed("download:state", {{"id", "x"}, {"status", status}}, speeds);
    EXPECT_EQ(speeds.total(), 2500) << status;
  }
  // A non-text id is the empty id.
  track_tray_speed("download:progress", {{"id", 5}, {"speedBps", 10}}, speeds);
  // This event carries no id at all, yet it removes the 10 recorded under the numeric id: a
  // missing id and a non-text one share the same entry.
  track_tray_speed("download:state", {{"status", "paused"}}, speeds);
  EXPECT_EQ(speeds.total(), 2500);
}

// The icon as the platform would build it: the spec is kept, each tooltip recorded.
class RecordingIcon : public platform::TrayIcon {
 public:
  explicit RecordingIcon(std::shared_ptr<std::vector<std::string>> log) : log_(std::move(log)) {}
  void set_tooltip(const std::string& text) override { log_->push_back(text); }

 private:
  // Shared with the test, because the icon itself is handed over to build_tray and the test can't
  // reach it afterwards.
  std::shared_ptr<std::vector<std::string>> log_;
};

class TrayTest : public CommandsTest {
 protected:
  // Stalled responses are let go before the downloads are stopped, and the base fixture is torn
  // down last, while the server member still exists.
  void TearDown() override {
    server.release_stalls();
    ok("download_stop_all", json::object());
    CommandsTest::TearDown();
  }
  ovik::test::HttpServer server;
};

TEST_F(TrayTest, TheTooltipIsSetOnlyWhenItsTextChanges) {
  auto clock = ovik::test::held_clock();  // each step() ends one wait of the task
  ovik::test::EventLog events;
  // A second engine on the fixture's store, so that the held clock governs only this test's
  // refresh task and not the fixture's own engine.
  auto ticking = Engine::create(events, store.db, EngineOptions{.clock = clock}).value();
  TraySpeeds speeds;
  std::vector<std::string> set;
  std::mutex set_mu;
  auto snapshot = [&] {
    std::lock_guard lock(set_mu);
    return set;
  };
  // Declared after the objects it refers to: if an assertion ends the test early, the thread is
  // asked to stop and joined before they are destroyed.
  std::jthread task([&](std::stop_token stop) {
    tray_refresh_task(
        [&](const std::string& t) {
          std::lock_guard lock(set_mu);
          set.push_back(t);
        },
        ticking, stop, speeds);
  });
  // The task must already be in its first wait, or the first step could come before there is a
  // wait to end.
  ASSERT_TRUE(clock->wait_sleepers(1));
  ASSERT_TRUE(clock->step());
  ASSERT_TRUE(clock->step());
  // Two passes have gone by with the same text, and only one call was made.
  EXPECT_EQ(snapshot(), std::vector<std::string>{"OVIK"});

  // A job's entry without its thread: the tooltip counts entries.
  ASSERT_TRUE(insert_download(*store.db, download_row("a", "http://x/a", "a", "/s")));
  auto job = ticking->start_job("a", [](Engine::StartAs) -> Status { return {}; });
  ASSERT_TRUE(job && *job);
  // 204800 / 1024 is 200 KB/s. Two steps follow but the text appears once in the final list; the
  // change to 307200 then gives 300 KB/s.
  speeds.set("a", 204800);
  ASSERT_TRUE(clock->step());
  ASSERT_TRUE(clock->step());
  speeds.set("a", 307200);
  ASSERT_TRUE(clock->step());
  // Only the job's entry goes; the speed of a stays recorded. The tooltip still returns to the
  // bare name because the count is 0.
  ticking->finish_job("a", *job, [] {});
  ASSERT_TRUE(clock->step());
  task.request_stop();
  task.join();
  EXPECT_EQ(snapshot(),
            (std::vector<std::string>{"OVIK", "OVIK \u00b7 1 downloading \u00b7 200 KB/s",
                                      "OVIK \u00b7 1 downloading \u00b7 300 KB/s", "OVIK"}));
}

TEST_F(TrayTest, TheMenuAndTheClickDoWhatTheySay) {
  platform::TrayIconSpec built;
  auto tooltips = std::make_shared<std::vector<std::string>>();
  // The maker copies the spec out, which lets the test press menu items and click the icon without
  // a desktop.
  ASSERT_TRUE(build_tray(app, engine, [&](platform::TrayIconSpec spec) {
    built = spec;
    return Result<std::unique_ptr<platform::TrayIcon>>(std::make_unique<RecordingIcon>(tooltips));
  }));
  EXPECT_EQ(built.id, "ovq");
  EXPECT_EQ(built.tooltip, "OVIK");
  std::vector<std::pair<std::string, std::string>> menu;
  for (auto& item : built.menu) menu.emplace_back(item.id, item.label);
  EXPECT_EQ(menu, (std::vector<std::pair<std::string, std::string>>{{"show", "Show OVIK"},
                                                                    {"", ""},
                                                                    {"start_queue", "Start queue"},
                                                                    {"pause_all", "Pause all"},
                                                                    {"", ""},
                                                                    {"quit", "Quit OVIK"}}));

  built.on_activate();
  built.on_menu("show");
  EXPECT_EQ(app->raised, (std::vector<std::string>{"main", "main"}));

  // Nothing to start: the queue refuses, and the menu has no window to say so but a toast. The
  // start runs off the calling thread (the main one, which runs the window's commands).
  built.on_menu("start_queue");
  // The toast comes from another thread, so the count below means something only once the engine's
  // tasks have ended.
  ASSERT_TRUE(engine->wait_for_tasks(std::chrono::seconds(20)));
  ASSERT_EQ(sink.count("app:toast"), 1u);
  EXPECT_NE(sink.emitted_on("app:toast"), std::this_thread::get_id())
      << "the queue started on the thread that chose the item";
  auto toast = sink.events().back();
  EXPECT_EQ(toast.second["tone"], "warning");
  EXPECT_TRUE(toast.second["message"].get<std::string>().starts_with("Nothing to download"))
      << toast.second;

  // Pause all stops the running job; the queued download is not paused by it.
  ASSERT_TRUE(set_setting(*store.db, "max_parallel_downloads", "1"));
  const std::string running = start_stalled_download(server, "one.bin");
  const std::string queued = start_stalled_download(server, "two.bin");
  ASSERT_TRUE(sink.wait_state(running, "downloading"));
  auto status_of = [&](const std::string& id) { return get_download(*store.db, id)->status; };
  ASSERT_EQ(status_of(queued), DownloadStatus::Queued);
  built.on_menu("pause_all");
  ASSERT_TRUE(sink.wait_state(running, "paused"));
  // The events are searched as well as the stored status, since a pause followed by a quick start
  // would leave no trace in the status.
  for (auto& [name, p] : sink.events())
    EXPECT_FALSE(name == "download:state" && p["id"] == queued && p["status"] == "paused");
  // Not compared with Queued: pausing the first job frees the only slot, and the second may have
  // started by now.
  EXPECT_NE(status_of(queued), DownloadStatus::Paused);
  ok("download_pause", {{"ids", {queued}}});  // it may have taken the freed slot

  built.on_menu("something else");
  EXPECT_TRUE(app->exit_codes.empty());
  built.on_menu("quit");
  EXPECT_EQ(app->exit_codes, std::vector<int>{0});
}

TEST_F(TrayTest, TheTrayComesAndGoesWithTheDesktop) {
  platform::TrayIconSpec built;
  ASSERT_TRUE(build_tray(app, engine, [&](platform::TrayIconSpec spec) {
    built = spec;
    return Result<std::unique_ptr<platform::TrayIcon>>(
        std::make_unique<RecordingIcon>(std::make_shared<std::vector<std::string>>()));
  }));
  auto keep = [] { return std::optional<bool>(true); };
  struct Step {
    bool shown;
    CloseAction close;
    // The list grows over the steps: losing the tray minimizes the main window, gaining it adds
    // nothing, so one entry stays one through the second step and becomes two in the third.
    std::vector<std::string> minimized;  // the main window brought back from a gone tray
  } steps[] = {
      {false, CloseAction::Minimize, {"main"}},
      {true, CloseAction::Hide, {"main"}},
      {false, CloseAction::Minimize, {"main", "main"}},
  };
  // The same close request is made in each step with the same answer from keep, so whether it
  // hides or minimizes depends on the tray alone. A hidden window needs a tray icon to bring it
  // back.
  for (const auto& step : steps) {
    built.on_shown(step.shown, step.shown ? "" : "no StatusNotifier watcher on the session bus");
    EXPECT_EQ(app->has_tray(), step.shown);
    EXPECT_EQ(handle_close_request("main", *app, keep), step.close);
    EXPECT_EQ(app->minimized, step.minimized);
    EXPECT_EQ(ok("tray_status", json::object()), (json{{"shown", step.shown}}));
    EXPECT_EQ(sink.events().back(),
              (std::pair<std::string, json>{"tray:changed", {{"shown", step.shown}}}));
  }

  // No tray at all (no session bus): the error is the platform's.
  auto fresh = std::make_shared<FakeApp>();
  // When the maker fails, build_tray passes its error on and leaves the app without a tray, so
  // closing falls back to minimizing.
  auto refused = build_tray(fresh, engine, [](platform::TrayIconSpec) {
    return Result<std::unique_ptr<platform::TrayIcon>>(fail(AppError::other("no session bus")));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no session bus");
  EXPECT_FALSE(fresh->has_tray());
  EXPECT_EQ(handle_close_request("main", *fresh, keep), CloseAction::Minimize);
}

}  // namespace
}  // namespace ovik::app::test
