// The schedule commands as the front end calls them, and the when-done actions carried out.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/commands/schedule.hpp"
#include "app/downloads_fixture.hpp"
#include "app/power_action.hpp"
#include "engine/schedule.hpp"
#include "engine/when_done.hpp"
#include "store/downloads.hpp"
#include "store/segments.hpp"
#include "support/temp_store.hpp"

namespace ovik::app {
namespace {

using namespace std::chrono_literals;

class ScheduleCommands : public test::CommandsTest {
 protected:
  // Returns the answer's envelope as text, where the parsed form would lose the order of its keys.
  // The string is read as soon as dispatch returns, so it holds only an answer given on the
  // calling thread.
  std::string raw(const std::string& name, const std::string& args = "") {
    std::string out;
    dispatcher.dispatch(Call{name, args, app, [&](Answer a) { out = a.envelope(); }});
    return out;
  }
};

TEST_F(ScheduleCommands, AnswerTheStateInRecordOrderAndRefuseBadRecords) {
  // Compared as text, so the order of the fields counts along with their values. Cancelling with
  // nothing pending answers this same state and raises no event.
  constexpr const char* kDefault =
      R"({"ok":{"schedule":{"enabled":false,"startMinute":120,"stopMinute":null,"weekdays":127,)"
      R"("whenDone":"none","retryFailed":true,"retryDelayMin":2,"retryLimit":5},"running":false,)"
      R"("remaining":0,"pendingAction":null,"pendingAt":null,"nextStart":null}})";
  EXPECT_EQ(raw("schedule_get"), kDefault);
  EXPECT_EQ(raw("schedule_cancel_action"), kDefault);
  EXPECT_EQ(sink.count("schedule:state"), 0u) << "nothing was pending";

  // The record leaves stopMinute out and still gets as far as the check on the days, so a missing
  // stopMinute decodes. Only weekdays 0 is wrong here.
  nlohmann::json s = {{"enabled", true},    {"startMinute", 120},  {"weekdays", 0},
                      {"whenDone", "none"}, {"retryFailed", true}, {"retryDelayMin", 2},
                      {"retryLimit", 5}};
  EXPECT_EQ(err("schedule_save", {{"schedule", s}}),
            nlohmann::json({{"code", "other"}, {"message", "Pick at least one day."}}));

  // 120.0 is a floating-point number in JSON and isn't taken for the integer 120. The refusal
  // comes from decoding, before the check on the days, which would still fail. It is a bare string
  // naming the field, where a failed check gives an object with code and message.
  s["startMinute"] = 120.0;
  auto refused = call("schedule_save", {{"schedule", s}});
  ASSERT_TRUE(refused["err"].is_string()) << refused.dump();
  EXPECT_NE(refused["err"].get<std::string>().find("startMinute"), std::string::npos);

  // The array form of the record, stopMinute given as null.
  auto saved =
      ok("schedule_save", {{"schedule", {false, 600, nullptr, 31, "sleep", false, 10, 3}}});
  EXPECT_EQ(saved["schedule"]["whenDone"], "sleep");
  EXPECT_EQ(saved["schedule"]["weekdays"], 31);
  // Exactly one event: neither of the two refused saves above raised any. The assertion also keeps
  // back() below from being called on an empty list.
  ASSERT_EQ(sink.count("schedule:state"), 1u);
  auto event = sink.events().back().second;
  EXPECT_EQ(event, saved);  // the event carries the same state, its keys sorted

  EXPECT_EQ(err("schedule_start", nlohmann::json::object())["message"],
            "Nothing to download: every download in the list is finished.");
  EXPECT_EQ(ok("schedule_stop", nlohmann::json::object())["running"], false);
}

// A queue run's start and stop write every download of the run, so they leave the window's
// thread at once and answer from a task.
TEST_F(ScheduleCommands, StartAndStopAnswerFromATask) {
  // Holds the work the dispatcher hands over without running it, so the test decides when it
  // happens.
  std::vector<std::function<void()>> tasks;
  Dispatcher later{table, [&](std::function<void()> f) { tasks.push_back(std::move(f)); }};
  for (const char* name : {"schedule_start", "schedule_stop"}) {
    std::string out;
    later.dispatch(Call{name, "{}", app, [&](Answer a) { out = a.envelope(); }});
    // Still empty after dispatch has returned: the answer may come only from the collected task.
    EXPECT_EQ(out, "") << name << " answered on the caller's thread";
    // Fatal on purpose, since front() below needs a task to be there.
    ASSERT_EQ(tasks.size(), 1u) << name;
    tasks.front()();
    // Emptied before the next command, which is again expected to leave exactly one task.
    tasks.clear();
    EXPECT_NE(out, "") << name;
  }
}

// The power control, recorded.
struct FakePower : platform::PowerControl {
  // One entry for each call, in order. Every method reports success, so the caller sees an action
  // that worked and the computer stays on.
  std::vector<std::string> calls;
  bool suspend() override {
    calls.push_back("suspend");
    return true;
  }
  bool hibernate() override {
    calls.push_back("hibernate");
    return true;
  }
  bool power_off_after(std::chrono::seconds d, const std::string& message) override {
    // The delay and the message become part of the entry, which lets a case check both: 30 seconds
    // gives "poweroff 30 " followed by the message.
    calls.push_back(fmt::format("poweroff {} {}", d.count(), message));
    return true;
  }
};

// Replaces the real exit with a list of codes, so the test process lives on and can check that
// ExitApp leaves with code 0.
struct ExitRecorder : AppHandle {
  std::vector<int> exits;
  void exit_app(int code) override { exits.push_back(code); }
};

// Gives the whole file byte for byte, or an empty string when it can't be opened.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(PowerAction, EachNameDoesItsOneThingOrOnlyWritesTheDryRunFile) {
  // The text is the one entry FakePower should hold. An empty text stands for no power call at
  // all, as for ExitApp, which goes through the app handle instead.
  const std::pair<WhenDoneAction, const char*> cases[] = {
      {WhenDoneAction::Sleep, "suspend"},
      {WhenDoneAction::Hibernate, "hibernate"},
      {WhenDoneAction::Shutdown, "poweroff 30 OVIK finished downloading."},
      {WhenDoneAction::ExitApp, ""},
      {WhenDoneAction::None, ""},
  };
  auto no_env = [](std::string_view) { return std::optional<std::string>(); };
  for (auto [action, expected] : cases) {
    const std::string_view name = kWhenDoneActions.text(action);
    FakePower power;
    ExitRecorder app;
    run_power_action(app, power, no_env, action);
    // For an empty text expected[0] is the terminating zero, so the expected list is empty and not
    // a list with one empty string.
    EXPECT_EQ(power.calls,
              expected[0] ? std::vector<std::string>{expected} : std::vector<std::string>{})
        << name;
    EXPECT_EQ(app.exits,
              action == WhenDoneAction::ExitApp ? std::vector<int>{0} : std::vector<int>{})
        << name;
  }

  ovik::test::TempDir t;
  const auto file = t.path() / "dry";
  // Longer than the action names written over it: if the file weren't truncated, the tail of this
  // text would stay behind the name and the comparison would fail. The second action must replace
  // the first one's name in the same way.
  std::ofstream(file) << "an older and longer text";
  auto dry = [&](std::string_view k) {
    return k == "DOWNLOADER_POWER_DRYRUN" ? std::optional(file.string()) : std::nullopt;
  };
  for (const auto action : {WhenDoneAction::Shutdown, WhenDoneAction::ExitApp}) {
    FakePower power;
    ExitRecorder app;
    run_power_action(app, power, dry, action);
    EXPECT_TRUE(power.calls.empty());
    EXPECT_TRUE(app.exits.empty());
    EXPECT_EQ(read_all(file), kWhenDoneActions.text(action));
  }
}

TEST(PowerAction, AFinishedRunLeavesTheDryRunFileHoldingTheAction) {
  ovik::test::TempStore store;
  ovik::test::HttpServer server;
  ovik::test::Resource small;
  small.size = 2048;
  server.serve("/f", small);
  const auto dry = store.dir / "power";
  test::Sink sink;
  auto engine =
      Engine::create(sink, store.db,
                     EngineOptions{.clock = ovik::test::fast_clock(),
                                   .env = [&](std::string_view k) -> std::optional<std::string> {
                                     if (k == "DOWNLOADER_POWER_DRYRUN") return dry.string();
                                     if (k == "DOWNLOADER_WHEN_DONE_S") return "5";
                                     return std::nullopt;
                                   }})
          .value();
  auto app = std::make_shared<ExitRecorder>();
  FakePower power;
  // The runner asks the scheduler for its environment, so the dry-run variable given in
  // EngineOptions reaches run_power_action. It refers to locals of this test, which have to live
  // until the engine's tasks are done.
  set_power_action_runner(*engine, [&](WhenDoneAction action) {
    run_power_action(
        *app, power, [&](std::string_view k) { return engine->scheduler().env(k); }, action);
  });
  Schedule s;
  s.when_done = "hibernate";
  ASSERT_TRUE(save_schedule(engine, s));
  NewDownloadRow row;
  row.id = "d1";
  row.url = server.url("/f");
  row.file_name = "f.bin";
  row.save_dir = store.dir.path().string();
  ASSERT_TRUE(insert_download(*store.db, row));
  // The row starts out paused. The queue run has to pick it up by itself for it to reach
  // "complete".
  ASSERT_TRUE(set_download_status(*store.db, "d1", DownloadStatus::Paused));

  ASSERT_TRUE(start_queue_run(engine));
  ASSERT_TRUE(sink.wait_state("d1", "complete"));
  ASSERT_TRUE(engine->wait_for_tasks(20s));
  // The order matters: the run's tasks end first, then this step finds the run finished and starts
  // the countdown as another task, and the second wait sees that one through. Reading the file any
  // earlier could come before the action.
  schedule_step(engine);
  ASSERT_TRUE(engine->wait_for_tasks(20s));  // the countdown
  EXPECT_EQ(read_all(dry), "hibernate");
  EXPECT_TRUE(power.calls.empty());
  // Once carried out, the action no longer counts as pending.
  EXPECT_FALSE(schedule_state(engine).pending_action);
}

}  // namespace
}  // namespace ovik::app
