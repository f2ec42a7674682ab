// The time schedule, queue runs, the schedule step and the when-done countdown, on an injected
// calendar clock and time zone against the scripted server.
#include <cstdlib>
#include <ctime>
#include <map>

#include <gtest/gtest.h>

#include "core/ids.hpp"
#include "engine/queue.hpp"
#include "engine/schedule.hpp"
#include "engine/when_done.hpp"
#include "store/downloads.hpp"
#include "store/queues.hpp"
#include "store/segments.hpp"
#include "store/settings.hpp"
#include "support/engine_fixture.hpp"
#include "support/http_server.hpp"

namespace ovik {
namespace {

using namespace std::chrono_literals;
using test::HttpServer;
using test::Resource;

using test::ManualWallClock;

void use_time_zone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

// Epoch milliseconds of a UTC date and time.
int64_t utc_ms(int y, int mo, int d, int h, int mi) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  return int64_t(timegm(&tm)) * 1000;
}

constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

Schedule enabled_at(int64_t start, int64_t weekdays = 127) {
  Schedule s;
  s.enabled = true;
  s.start_minute = start;
  s.weekdays = weekdays;
  return s;
}

TEST(NextStart, FindsTheFirstQualifyingDayAcrossClockChanges) {
  struct Case {
    const char* what;
    const char* tz;
    Schedule schedule;
    int64_t now;
    std::optional<int64_t> expected;
  };
  constexpr int64_t monday = 1;
  const Case cases[] = {
      // 2026-12-14 is a Monday.
      {"a minute before", "UTC0", enabled_at(120, monday), utc_ms(2026, 12, 14, 1, 59),
       utc_ms(2026, 12, 14, 2, 0)},
      {"at the time itself: next week, the eighth day", "UTC0", enabled_at(120, monday),
       utc_ms(2026, 12, 14, 2, 0), utc_ms(2026, 12, 21, 2, 0)},
      {"local time, not UTC", kBerlin, enabled_at(120, monday), utc_ms(2026, 12, 14, 0, 30),
       utc_ms(2026, 12, 14, 1, 0)},
      {"disabled", "UTC0", Schedule{}, utc_ms(2026, 12, 14, 1, 0), std::nullopt},
      {"no day set", "UTC0", enabled_at(120, 0), utc_ms(2026, 12, 14, 1, 0), std::nullopt},
      {"start outside the day", "UTC0", enabled_at(1440), utc_ms(2026, 12, 14, 1, 0), std::nullopt},
      // 2026-03-29, a Sunday: 02:00 to 03:00 does not exist in Berlin, even though Monday
      // would qualify.
      {"spring gap", kBerlin, enabled_at(150), utc_ms(2026, 3, 28, 23, 0), std::nullopt},
      // 2026-10-25: 02:30 happens at 00:30 UTC (summer time) and again at 01:30 UTC.
      {"repeated hour: the earlier", kBerlin, enabled_at(150), utc_ms(2026, 10, 25, 0, 0),
       utc_ms(2026, 10, 25, 0, 30)},
      {"repeated hour: the earlier has passed", kBerlin, enabled_at(150),
       utc_ms(2026, 10, 25, 0, 45), utc_ms(2026, 10, 26, 1, 30)},
  };
  for (const auto& c : cases) {
    use_time_zone(c.tz);
    EXPECT_EQ(next_start_ms(c.schedule, c.now), c.expected) << c.what;
  }
}

TEST(ScheduleRecord, StoredTextDecodesStrictly) {
  const Schedule def;
  EXPECT_EQ(schedule_to_json(def).dump(),
            R"({"enabled":false,"startMinute":120,"stopMinute":null,"weekdays":127,)"
            R"("whenDone":"none","retryFailed":true,"retryDelayMin":2,"retryLimit":5})");
  EXPECT_EQ(parse_schedule_text(" " + schedule_to_json(def).dump() + "\n"), def);
  auto without_stop = schedule_to_json(def);
  without_stop.erase("stopMinute");
  without_stop["extra"] = 1;
  EXPECT_EQ(parse_schedule_text(without_stop.dump()), def);

  for (
      const char* bad : {
          R"({"enabled":false,"startMinute":120.0,"weekdays":127,"whenDone":"none","retryFailed":true,"retryDelayMin":2,"retryLimit":5})",
          R"({"enabled":"false","startMinute":120,"weekdays":127,"whenDone":"none","retryFailed":true,"retryDelayMin":2,"retryLimit":5})",
          R"({"enabled":false,"startMinute":120,"weekdays":127,"whenDone":"none","retryFailed":true,"retryDelayMin":2})",
          R"({"enabled":false,"startMinute":9223372036854775808,"weekdays":127,"whenDone":"none","retryFailed":true,"retryDelayMin":2,"retryLimit":5})",
          R"({"enabled":false,"startMinute":120,"weekdays":127,"whenDone":1,"retryFailed":true,"retryDelayMin":2,"retryLimit":5})",
          R"({"enabled":false,"startMinute":120,"weekdays":127,"whenDone":"none","retryFailed":true,"retryDelayMin":2,"retryLimit":5} {})",
          "[]",
      })
    EXPECT_FALSE(parse_schedule_text(bad)) << bad;
}

TEST(WhenDoneDelay, ParsesAnUnsignedNumberAndSaturatesItsTime) {
  const std::map<std::optional<std::string>, uint64_t> cases = {
      {std::nullopt, 60},
      {"5", 5},
      {"+5", 5},
      {"0", 0},
      {"", 60},
      {"+", 60},
      {"-5", 60},
      {"abc", 60},
      {"5s", 60},
      {" 5", 60},
      {"++5", 60},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 60},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(parse_when_done_delay(text), expected) << text.value_or("(missing)");

  EXPECT_EQ(when_done_at(1000, 5), 6000);
  EXPECT_EQ(when_done_at(-7, 5), 5000);  // a clock before 1970 reads as 0
  EXPECT_EQ(when_done_at(1000, UINT64_MAX), INT64_MAX);
  EXPECT_EQ(when_done_at(1000, uint64_t(INT64_MAX) / 1000), INT64_MAX);
}

// Fast, except that waits of an hour or more (a when-done countdown) last until stopped.
class HoldingClock : public test::TestClock {
 public:
  HoldingClock() : TestClock(Fast) {}
  bool sleep_for(duration d, std::stop_token stop) override {
    if (d >= std::chrono::hours(1)) return steady_clock()->sleep_for(d, stop);
    return TestClock::sleep_for(d, stop);
  }
};

class ScheduleFixture : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    clock = std::make_shared<HoldingClock>();
    use_time_zone("UTC0");
    engine = Engine::create(sink, db,
                            EngineOptions{.clock = clock,
                                          .wall_clock = wall,
                                          .env =
                                              [this](std::string_view k) {
                                                auto it = env.find(std::string(k));
                                                return it == env.end() ? std::nullopt
                                                                       : std::optional(it->second);
                                              }})
                 .value();
  }
  void TearDown() override {
    if (engine) drop_when_done(*engine);
    EngineFixture::TearDown();
  }

  void save(const Schedule& s) {
    auto r = save_schedule(engine, s);
    ASSERT_TRUE(r) << r.error().message();
  }
  std::vector<nlohmann::json> schedule_events() {
    std::vector<nlohmann::json> out;
    for (auto& e : sink.events())
      if (e.name == "schedule:state") out.push_back(e.payload);
    return out;
  }
  std::string status_of(const std::string& id) {
    return std::string(download_status_text(get_download(*db, id)->status));
  }
  int64_t retries(const std::string& id) {
    return test::scalar(*db, "SELECT retry_count FROM downloads WHERE id = '" + id + "'");
  }
  // A download whose probe hangs, so it stays "downloading" until stopped.
  std::string hanging_download(const std::string& name = "file.bin") {
    return add_download(server.url("/hang"), name);
  }

  std::shared_ptr<ManualWallClock> wall =
      std::make_shared<ManualWallClock>(utc_ms(2026, 12, 14, 1, 0));  // a Monday
  std::map<std::string, std::string> env;
  HttpServer server;

 public:
  ScheduleFixture() {
    Resource hang;
    hang.size = 100;
    hang.head_delay = 60s;
    server.serve("/hang", hang);
    Resource small;
    small.size = 4096;
    server.serve("/small", small);
  }
  ~ScheduleFixture() override { server.release_stalls(); }
};

TEST_F(ScheduleFixture, SaveChecksInOrderAndStoresOnlyValidRecords) {
  auto with = [](auto change) {
    Schedule s;
    change(s);
    return s;
  };
  const std::pair<Schedule, const char*> refused[] = {
      {with([](Schedule& s) { s.start_minute = 1440; }), "Pick a start time."},
      {with([](Schedule& s) { s.start_minute = -1; }), "Pick a start time."},
      {with([](Schedule& s) { s.stop_minute = 1440; }), "Pick a stop time, or none."},
      {with([](Schedule& s) { s.stop_minute = -5; }), "Pick a stop time, or none."},
      {with([](Schedule& s) { s.stop_minute = 120; }),
       "The stop time can't be the same as the start time."},
      {with([](Schedule& s) {
         s.enabled = true;
         s.weekdays = 128;  // only a bit above the seventh
       }),
       "Pick at least one day."},
      {with([](Schedule& s) { s.when_done = "Shutdown"; }),
       "Unknown action for when downloads finish."},
      {with([](Schedule& s) {
         s.retry_failed = false;
         s.retry_delay_min = 0;
       }),
       "Wait between 1 and 1440 minutes before retrying."},
      {with([](Schedule& s) { s.retry_delay_min = 1441; }),
       "Wait between 1 and 1440 minutes before retrying."},
      {with([](Schedule& s) { s.retry_limit = 101; }), "Retry between 1 and 100 times."},
      {with([](Schedule& s) {
         s.start_minute = 1440;
         s.retry_limit = 0;
       }),
       "Pick a start time."},
  };
  for (const auto& [s, sentence] : refused) {
    auto r = save_schedule(engine, s);
    ASSERT_FALSE(r) << sentence;
    EXPECT_EQ(r.error(), AppError::other(sentence));
  }
  EXPECT_FALSE(setting_json(*db, "schedule"));
  EXPECT_TRUE(schedule_events().empty());

  // With nothing stored the default record holds, with no next start.
  auto fresh = schedule_state(engine);
  EXPECT_EQ(fresh.schedule, Schedule{});
  EXPECT_FALSE(fresh.running);
  EXPECT_FALSE(fresh.next_start);

  Schedule ok = with([](Schedule& s) {
    s.weekdays = 0;  // fine while disabled
    s.stop_minute = 300;
    s.when_done = "hibernate";
  });
  auto saved = save_schedule(engine, ok);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->schedule, ok);
  EXPECT_EQ(load_schedule(*db), ok);
  auto events = schedule_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["schedule"]["whenDone"], "hibernate");

  set_setting("schedule", R"("not a schedule")");
  EXPECT_EQ(load_schedule(*db), Schedule{});
}

TEST_F(ScheduleFixture, QueueStartsWithinTheLimitAndStopPausesTheRun) {
  set_setting("max_parallel_downloads", "2");
  auto done = add_download(server.url("/small"), "done.bin", "complete");
  auto r = start_queue_run(engine);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Nothing to download: every download in the list is finished.");

  std::vector<std::string> ids = {hanging_download("a"), hanging_download("b"),
                                  hanging_download("c")};
  ASSERT_TRUE(increment_retry_count(*db, ids[0]));
  auto state = start_queue_run(engine);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->running);
  EXPECT_EQ(state->remaining, 3u);
  EXPECT_EQ(retries(ids[0]), 0);
  EXPECT_EQ(status_of(ids[0]), "downloading");
  EXPECT_EQ(status_of(ids[1]), "downloading");
  EXPECT_EQ(status_of(ids[2]), "queued");
  EXPECT_EQ(status_of(done), "complete");

  auto stopped = stop_queue_run(engine);
  EXPECT_FALSE(stopped.running);
  EXPECT_EQ(stopped.remaining, 0u);
  for (const auto& id : ids) EXPECT_TRUE(sink.wait_state(id, "paused")) << id;
  auto events = schedule_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["running"], false);
}

TEST_F(ScheduleFixture, DailyStartAndStopFireOnceWithinTheirWindow) {
  Schedule s = enabled_at(8 * 60);
  s.stop_minute = 8 * 60 + 5;
  s.retry_failed = false;
  save(s);
  auto id = hanging_download();
  auto runs_started = [&] {
    int n = 0;
    for (auto& e : schedule_events()) n += e["running"] == true && e["remaining"] == 1;
    return n;
  };
  auto step_at = [&](int h, int m) {
    wall->set(utc_ms(2026, 12, 14, h, m));
    schedule_step(engine);
  };

  step_at(7, 59);
  EXPECT_EQ(runs_started(), 0);
  step_at(8, 0);
  EXPECT_EQ(runs_started(), 1);
  EXPECT_EQ(setting_string(*db, "schedule_last_start"), "2026-12-14");
  step_at(8, 3);
  step_at(8, 4);
  EXPECT_EQ(runs_started(), 1);
  EXPECT_EQ(status_of(id), "downloading");
  step_at(8, 5);
  EXPECT_FALSE(schedule_state(engine).running);
  EXPECT_TRUE(sink.wait_state(id, "paused"));
  EXPECT_EQ(setting_string(*db, "schedule_last_stop"), "2026-12-14");
  step_at(8, 6);
  EXPECT_EQ(runs_started(), 1);

  // The same date again: already started today. Without a stop time, the next day's last
  // minute of the window starts; the day after, the minute after the window is too late.
  step_at(8, 0);
  EXPECT_EQ(runs_started(), 1);
  s.stop_minute.reset();
  save(s);
  wall->set(utc_ms(2026, 12, 15, 8, 9));
  schedule_step(engine);
  EXPECT_EQ(runs_started(), 2);
  stop_queue_run(engine);
  EXPECT_TRUE(sink.wait_state(id, "paused", 2));
  wall->set(utc_ms(2026, 12, 16, 8, 10));
  schedule_step(engine);
  EXPECT_EQ(runs_started(), 2);

  // A day whose bit is not set, and a disabled schedule, start nothing.
  s.weekdays = 1;  // Mondays; 2026-12-17 is a Thursday
  save(s);
  wall->set(utc_ms(2026, 12, 17, 8, 1));
  schedule_step(engine);
  s.enabled = false;
  s.weekdays = 127;
  save(s);
  wall->set(utc_ms(2026, 12, 18, 8, 1));
  schedule_step(engine);
  EXPECT_EQ(runs_started(), 2);
}

TEST_F(ScheduleFixture, ARunEndsWithItsLastDownloadAndArmsTheAction) {
  env["DOWNLOADER_WHEN_DONE_S"] = "3600";
  Schedule s;
  s.when_done = "shutdown";
  save(s);
  auto a = add_download(server.url("/small"), "a.bin");
  auto b = add_download(server.url("/small"), "b.bin");
  ASSERT_TRUE(start_queue_run(engine));
  ASSERT_TRUE(sink.wait_state(a, "complete"));
  ASSERT_TRUE(sink.wait_state(b, "complete"));
  ASSERT_TRUE(engine->wait_for_tasks(20s));  // the jobs have left the running set

  const size_t before = schedule_events().size();
  schedule_step(engine);
  auto st = schedule_state(engine);
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.pending_action, WhenDoneAction::Shutdown);
  EXPECT_EQ(st.pending_at, wall->now_ms() + 3'600'000);
  auto events = schedule_events();
  ASSERT_EQ(events.size(), before + 1);
  EXPECT_EQ(events.back()["pendingAction"], "shutdown");

  // A queue start cancels it first: two events, the cancel's and the start's.
  auto c = hanging_download("c.bin");
  ASSERT_TRUE(start_queue_run(engine));
  events = schedule_events();
  ASSERT_EQ(events.size(), before + 3);
  EXPECT_TRUE(events[before + 1]["pendingAction"].is_null());
  EXPECT_EQ(events[before + 1]["running"], false);
  EXPECT_EQ(events[before + 2]["running"], true);
  stop_queue_run(engine);
  EXPECT_TRUE(sink.wait_state(c, "paused"));

  // Ending with "none" arms nothing but still tells the front end; so does a stored word that is
  // none of the actions (only a damaged file holds one).
  for (const char* word : {"none", "Shutdown"}) {
    SCOPED_TRACE(word);
    auto stored = schedule_to_json(s);
    stored["whenDone"] = word;
    set_setting("schedule", stored.dump());
    ASSERT_TRUE(set_download_status(*db, c, DownloadStatus::Paused));
    ASSERT_TRUE(start_queue_run(engine));
    stop_download_and_wait(engine, c);
    ASSERT_TRUE(engine->wait_for_tasks(20s));  // the job has left the running set
    const size_t mid = schedule_events().size();
    schedule_step(engine);
    EXPECT_EQ(schedule_events().size(), mid + 1);
    EXPECT_FALSE(schedule_state(engine).pending_action);
  }
}

TEST_F(ScheduleFixture, AnUnreadableRunIsNeitherEndedNorArmed) {
  env["DOWNLOADER_WHEN_DONE_S"] = "3600";  // the armed countdown holds while it is looked at
  Schedule s;
  s.when_done = "sleep";
  s.retry_failed = false;
  save(s);
  auto id = add_download("http://127.0.0.1:1/refused", "x.bin");
  ASSERT_TRUE(start_queue_run(engine));
  ASSERT_TRUE(sink.wait_state(id, "error"));
  ASSERT_TRUE(engine->wait_for_tasks(20s));
  // Any reader of the run (a state event after the failure, say) records the count it saw; read it
  // once here, so the last readable count is the same however the threads ran.
  ASSERT_EQ(schedule_state(engine).remaining, 0u);

  ASSERT_TRUE(db->with([](Conn& c) { return c.run("ALTER TABLE downloads RENAME TO gone"); }));
  schedule_step(engine);
  auto st = schedule_state(engine);
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.remaining, 0u);  // the last count that could be read
  EXPECT_FALSE(st.pending_action);

  ASSERT_TRUE(db->with([](Conn& c) { return c.run("ALTER TABLE gone RENAME TO downloads"); }));
  schedule_step(engine);
  st = schedule_state(engine);
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.pending_action, WhenDoneAction::Sleep);
}

TEST_F(ScheduleFixture, OnlyTransientFailuresAreRetriedUpToTheLimit) {
  // A first answer of 503, and connection resets before any answer, then the file.
  Resource busy;
  busy.size = 4096;
  busy.fail_times = 1;
  server.serve("/busy", busy);
  auto hits = std::make_shared<std::atomic<int>>(0);
  // Two resets: a reset on a kept connection is retried by the HTTP library itself once, on a
  // fresh one, so the first try fails however the connections fall.
  server.handle("/reset", [hits](const test::SeenRequest&, test::Responder& out) {
    if ((*hits)++ < 2) return out.close(/*abort=*/true);
    out.send_head(200, {"Content-Length: 5", "Content-Type: text/plain"});
    out.send("hello");
  });
  Resource missing;
  missing.fail_times = 1000;
  missing.fail_status = 404;
  server.serve("/missing", missing);
  Resource down;
  down.fail_times = 1000;
  server.serve("/down", down);

  Schedule s;
  s.retry_limit = 2;
  save(s);  // disabled: retries go on anyway
  std::map<std::string, std::string> ids;
  for (const char* path : {"/busy", "/reset", "/missing", "/down"}) {
    ids[path] = add_download(server.url(path), std::string(path + 1) + ".bin");
    ASSERT_TRUE(start_download(engine, ids[path]));
    ASSERT_TRUE(sink.wait_state(ids[path], "error")) << path;
  }
  ASSERT_TRUE(engine->wait_for_tasks(20s));
  EXPECT_EQ(get_download(*db, ids["/missing"])->error_code, "http");

  wall->set(now_ms() + 60'000);  // not yet two minutes
  schedule_step(engine);
  EXPECT_EQ(retries(ids["/busy"]), 0);

  for (int round = 1; round <= 4; ++round) {
    wall->set(now_ms() + 3 * 60'000);
    schedule_step(engine);
    ASSERT_TRUE(engine->wait_for_tasks(20s));
  }
  EXPECT_EQ(status_of(ids["/busy"]), "complete");
  EXPECT_EQ(status_of(ids["/reset"]), "complete");
  EXPECT_EQ(status_of(ids["/missing"]), "error");
  EXPECT_EQ(retries(ids["/missing"]), 0);
  EXPECT_EQ(status_of(ids["/down"]), "error");
  EXPECT_EQ(retries(ids["/down"]), 2);
  EXPECT_EQ(sink.states(ids["/down"]).size(), 6u);  // three tries, each downloading then error
}

// When the records tell the page a failed download will be tried again is the rule the step
// goes by: a step a millisecond before leaves it, the step at that time starts it; where they
// say never, no step does.
TEST_F(ScheduleFixture, TheNextRetryOfAFailedDownloadIsWhenTheStepStartsIt) {
  Resource down;
  down.fail_times = 1000;
  server.serve("/down", down);
  Schedule s;
  s.retry_delay_min = 2;
  s.retry_limit = 3;
  save(s);
  const int64_t now = wall->now_ms();
  const struct Case {
    const char* name;
    const char* status;
    std::optional<std::string> code, message;
    int64_t retries, last_try, enabled;
    std::optional<int64_t> want;  // epoch ms
  } cases[] = {
      {"no data came", "error", "network", "No data arrived for 30 s.", 0, now - 60'000, 1,
       now + 60'001},
      {"a busy server", "error", "http", "The server answered 503.", 2, now - 30'000, 1,
       now + 90'001},
      {"a missing file", "error", "http", "The server answered 404.", 0, now - 60'000, 1, {}},
      {"the retries used up", "error", "network", "x", 3, now - 60'000, 1, {}},
      {"a try ahead of the clock set back", "error", "network", "x", 0, now + 3'600'000, 1, now},
      {"overdue", "error", "network", "x", 0, now - 600'000, 1, now},
      {"paused", "paused", {}, {}, 0, now - 600'000, 1, {}},
      {"disabled", "error", "network", "x", 0, now - 600'000, 0, {}},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    ids.push_back(add_download(server.url("/down"), std::string(c.name) + ".bin"));
    ASSERT_TRUE(db->with([&](Conn& conn) {
      return conn.run(
          "UPDATE downloads SET status = ?1, error_code = ?2, error_message = ?3, "
          "retry_count = ?4, last_try_at = ?5, enabled = ?6 WHERE id = ?7",
          c.status, c.code, c.message, c.retries, c.last_try, c.enabled, ids.back());
    }));
  }
  auto next_retries = [&] {
    std::vector<Download> rows;
    for (const auto& id : ids) rows.push_back(*get_download(*db, id));
    set_next_retries(*engine, rows);
    return rows;
  };
  auto rows = next_retries();
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(rows[i].next_retry_at_ms, cases[i].want) << cases[i].name;
    EXPECT_EQ(rows[i].retry_count, cases[i].retries) << cases[i].name;
  }
  s.retry_failed = false;
  save(s);
  for (const auto& d : next_retries()) EXPECT_FALSE(d.next_retry_at_ms) << d.file_name;
  s.retry_failed = true;
  save(s);

  const int64_t first_due = *cases[0].want;
  wall->set(first_due - 1);
  schedule_step(engine);
  ASSERT_TRUE(engine->wait_for_tasks(20s));
  EXPECT_EQ(retries(ids[0]), 0);
  wall->set(first_due);
  schedule_step(engine);
  ASSERT_TRUE(engine->wait_for_tasks(20s));
  EXPECT_EQ(retries(ids[0]), 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (!cases[i].want) {
      EXPECT_EQ(retries(ids[i]), cases[i].retries) << cases[i].name;
    }
  }
}

// The wall clock set back after a failure: the last try lies in the future, and the retry
// must not wait for the clock to catch up with it.
TEST_F(ScheduleFixture, ARetryIsDueWhenTheClockWentBack) {
  Resource down;
  down.fail_times = 1000;
  server.serve("/down", down);
  Schedule s;
  s.retry_delay_min = 2;
  save(s);
  const std::string id = add_download(server.url("/down"), "down.bin");
  ASSERT_TRUE(start_download(engine, id));
  ASSERT_TRUE(sink.wait_state(id, "error"));
  ASSERT_TRUE(engine->wait_for_tasks(20s));

  const struct {
    const char* name;
    int64_t wall_offset_ms;  // the wall clock against the time of the last try
    int64_t want_retries;
  } steps[] = {{"a minute later: not yet due", 60'000, 0},
               {"set back an hour", -3'600'000, 1},
               {"set back a second", -1'000, 2}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const int64_t last_try =
        test::scalar(*db, "SELECT last_try_at FROM downloads WHERE id = '" + id + "'");
    wall->set(last_try + step.wall_offset_ms);
    schedule_step(engine);
    ASSERT_TRUE(engine->wait_for_tasks(20s));
    EXPECT_EQ(retries(id), step.want_retries);
    EXPECT_EQ(status_of(id), "error");
  }
}

TEST_F(ScheduleFixture, CountdownRunsTheActionOnceUnlessCancelled) {
  std::vector<WhenDoneAction> ran;
  std::mutex mu;
  set_power_action_runner(*engine, [&](WhenDoneAction a) {
    std::lock_guard lock(mu);
    // The slot is already empty when the runner acts.
    EXPECT_FALSE(pending_when_done(*engine));
    ran.push_back(a);
  });

  env["DOWNLOADER_WHEN_DONE_S"] = "5";
  arm_when_done(engine, WhenDoneAction::Hibernate);
  ASSERT_TRUE(engine->wait_for_tasks(20s));
  EXPECT_EQ(ran, std::vector<WhenDoneAction>{WhenDoneAction::Hibernate});
  auto events = schedule_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0]["pendingAction"].is_null());
  EXPECT_EQ(clock->sleeps_at_least(5s), std::vector<Clock::duration>{5s});

  // On real time a 60 s countdown waits until it is cancelled.
  auto real = Engine::create(sink, db, EngineOptions{.wall_clock = wall}).value();
  set_power_action_runner(*real, [&](WhenDoneAction a) {
    std::lock_guard lock(mu);
    ran.push_back(a);
  });
  arm_when_done(real, WhenDoneAction::Sleep);
  EXPECT_EQ(pending_when_done(*real)->at, wall->now_ms() + 60'000);
  cancel_when_done(real);
  ASSERT_TRUE(real->wait_for_tasks(20s));
  cancel_when_done(real);  // nothing pending: no event
  EXPECT_EQ(ran.size(), 1u);
  events = schedule_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[1]["pendingAction"].is_null());

  // Stopping with no run active still cancels: the cancel's event, then the stop's.
  arm_when_done(real, WhenDoneAction::Shutdown);
  stop_queue_run(real);
  ASSERT_TRUE(real->wait_for_tasks(20s));
  events = schedule_events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(ran.size(), 1u);

  // Without a runner the countdown still ends with its event.
  env["DOWNLOADER_WHEN_DONE_S"] = "0";
  auto bare =
      Engine::create(
          sink, db,
          EngineOptions{
              .clock = clock,
              .env = [this](std::string_view k) { return std::optional(env.at(std::string(k))); }})
          .value();
  arm_when_done(bare, WhenDoneAction::ExitApp);
  ASSERT_TRUE(bare->wait_for_tasks(20s));
  EXPECT_EQ(schedule_events().size(), 5u);
  EXPECT_FALSE(pending_when_done(*bare));
}

}  // namespace
}  // namespace ovik
