// A paired phone's requests against the real engine downloading from a local server and a real
// store: the list with live progress, pause and resume, subscribing, adding links through the
// grabber with and without starting them, and the speed limit.
#include "app/remote_requests.hpp"

#include "downloads_fixture.hpp"
#include "remote/sealing.hpp"
#include "remote/snapshot.hpp"
#include "store/downloads.hpp"
#include "store/settings.hpp"
#include "support/event_log.hpp"
#include "support/http_server.hpp"

namespace ovik::app::test {
namespace {

using json = nlohmann::json;

class RemoteRequestsTest : public CommandsTest {
 protected:
  Result<json> ask(const std::string& op, json req = json::object(),
                   const std::string& peer = "peer-1") {
    req["op"] = op;
    return handle_remote_request(engine, shared, remote::PeerRequest{peer, "device-1", op, req});
  }
  json answer(const std::string& op, json req = json::object()) {
    auto r = ask(op, std::move(req));
    EXPECT_TRUE(r) << op << ": " << (r ? "" : r.error().message());
    return r ? *r : json();
  }
  std::string refusal(const std::string& op, json req = json::object()) {
    auto r = ask(op, std::move(req));
    EXPECT_FALSE(r) << op << " answered " << (r ? r->dump() : "");
    return r ? "" : r.error().message();
  }
  // What the event sink gives remote control in the application.
  void feed_events() {
    for (auto& [name, payload] : sink.events()) remote::track_download_event(shared, name, payload);
  }
  std::string paused_download(const std::string& name) {
    json d = ok("download_add",
                {{"input", new_download(server.url("/f/" + name), name, folder("dl").string())}});
    EXPECT_EQ(d["status"], "paused");
    return d["id"];
  }
  std::string status_of(const std::string& id) {
    return std::string(download_status_text(get_download(*store.db, id)->status));
  }

  remote::RemoteShared shared;
  ovik::test::HttpServer server;
};

TEST_F(RemoteRequestsTest, ListShowsARunningDownloadWithLiveBytesAndWholeSpeed) {
  ASSERT_TRUE(set_setting(*store.db, "connections_per_download", "1"));
  ovik::test::Resource stalling = resource(400000);
  stalling.fault_times = 2;  // the probe and the first ranged request
  stalling.stall_after = 150000;
  stalling.stall_for = std::chrono::seconds(60);
  server.serve("/f/run.bin", stalling);
  std::string quiet = paused_download("quiet.bin");
  json d = ok(
      "download_add",
      {{"input", new_download(server.url("/f/run.bin"), "run.bin", folder("dl").string(), true)}});
  const std::string id = d["id"];
  ASSERT_TRUE(sink.wait_for([&](const std::string& name, const json& p) {
    return name == "download:progress" && p["id"] == id && p["downloadedBytes"] >= 150000;
  }));
  feed_events();

  json list = answer("list");
  EXPECT_EQ(list["op"], "list");
  EXPECT_EQ(list["total"], 2);
  ASSERT_EQ(list["downloads"].size(), 2u);
  const json& run = list["downloads"][0];
  EXPECT_EQ(run["id"], id);
  EXPECT_EQ(run["status"], "downloading");
  EXPECT_GE(run["done"].get<int64_t>(), 150000);
  EXPECT_TRUE(run["speed"].is_number_float());
  EXPECT_EQ(run["speed"].get<double>(), std::round(run["speed"].get<double>()));
  EXPECT_EQ(list["downloads"][1]["id"], quiet);
  EXPECT_EQ(list["downloads"][1]["speed"].dump(), "0.0");

  // Paused, it shows its stored bytes and no speed again.
  ASSERT_TRUE(answer("pause", {{"ids", {id}}}).is_object());
  server.release_stalls();
  ASSERT_TRUE(sink.wait_state(id, "paused"));
  feed_events();
  json after = answer("list");
  for (const auto& row : after["downloads"])
    if (row["id"] == id) {
      EXPECT_EQ(row["done"], get_download(*store.db, id)->downloaded_bytes);
      EXPECT_EQ(row["speed"].dump(), "0.0");
    }
}

TEST_F(RemoteRequestsTest, PauseAndResumeCountTheIdsTakenAndStopAtAnUnknownOne) {
  server.serve("/f/a.bin", resource(2000));
  server.serve("/f/b.bin", resource(2000));
  std::string a = paused_download("a.bin"), b = paused_download("b.bin");

  json many = json::array();
  for (int i = 0; i < 300; ++i) many.push_back(a), many.push_back(b);
  struct Case {
    json ids;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{{many, "Paused 500."},
                                         {json::array({a, 7, b}), "Paused 2."},
                                         {json("not a list"), "Paused 0."},
                                         {json(), "Paused 0."}}) {
    json req = json::object();
    if (!c.ids.is_null()) req["ids"] = c.ids;
    json r = answer("pause", req);
    EXPECT_EQ(r, (json{{"op", "ok"}, {"message", c.message}})) << c.ids.dump().substr(0, 40);
  }
  EXPECT_EQ(status_of(a), "paused");

  // The unknown id in the middle: the one before it resumed, the one after untouched.
  EXPECT_EQ(refusal("resume", {{"ids", {a, "no-such-id", b}}}), "Not found.");
  EXPECT_NE(status_of(a), "paused");
  EXPECT_EQ(status_of(b), "paused");
  EXPECT_EQ(answer("resume", {{"ids", {b}}})["message"], "Resumed 1.");
  ASSERT_TRUE(sink.wait_state(a, "complete"));
  ASSERT_TRUE(sink.wait_state(b, "complete"));
  // A finished download resumed again is left as it is, and still counted.
  EXPECT_EQ(answer("resume", {{"ids", {a}}})["message"], "Resumed 1.");
  EXPECT_EQ(status_of(a), "complete");
}

TEST_F(RemoteRequestsTest, UnknownOperationsAreRefused) {
  for (const char* op : {"", "List", "pair", "removed"})
    EXPECT_EQ(refusal(op), "Unknown request.") << op;
}

TEST_F(RemoteRequestsTest, SubscribeMarksTheSessionWithTheListItWasAnswered) {
  {
    std::lock_guard lock(shared.mu);
    shared.sessions["peer-1"].device_id = "device-1";
  }
  json snap = answer("subscribe");
  EXPECT_EQ(snap["op"], "list");
  {
    std::lock_guard lock(shared.mu);
    EXPECT_TRUE(shared.sessions["peer-1"].subscribed);
    EXPECT_EQ(shared.sessions["peer-1"].last_pushed_list, remote::compact(snap));
  }
  // So the first push waits for a change.
  remote::push_list_to_subscribers(shared, *store.db);
  EXPECT_EQ(shared.sessions["peer-1"].keys.send_counter, 0u);

  // A peer without a session gets the list and nothing is marked.
  ASSERT_TRUE(ask("subscribe", json::object(), "stranger"));
  EXPECT_FALSE(shared.sessions.contains("stranger"));
}

TEST_F(RemoteRequestsTest, AddLinksGoesThroughTheGrabberAndStartsOnlyWhenAskedWithTrue) {
  server.serve("/f/one.bin", resource(3000));
  const std::string two = server.url("/f/two.bin") + " " + server.url("/f/three.bin");
  json r = answer("add_links", {{"text", two}, {"start", "true"}});
  EXPECT_EQ(r, (json{{"op", "ok"},
                     {"added", 2},
                     {"started", 0},
                     {"message", "2 links added to the Link Grabber."}}));
  EXPECT_EQ(count("SELECT count(*) FROM downloads"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM packages WHERE stage = 'grabber' AND source = 'remote'"),
            1);

  // The same links again: nothing new, and the event still goes out.
  sink.clear();
  r = answer("add_links", {{"text", two}, {"start", true}});
  EXPECT_EQ(
      r,
      (json{
          {"op", "ok"}, {"added", 0}, {"started", 0}, {"message", "No new links in that text."}}));
  ASSERT_EQ(sink.count("remote:added"), 1u);
  EXPECT_EQ(sink.events().back().second, (json{{"added", 0}, {"started", 0}}));

  // A text without links: the grabber's refusal and no event.
  sink.clear();
  EXPECT_EQ(refusal("add_links", {{"text", "nothing here"}, {"start", true}}),
            "No links found. Links start with http://, https:// or ftp://");
  EXPECT_EQ(refusal("add_links", {{"text", 42}}),
            "No links found. Links start with http://, https:// or ftp://");
  EXPECT_EQ(sink.count("remote:added"), 0u);

  // One new link with start: it becomes a download that runs to the end.
  r = answer("add_links", {{"text", "get " + server.url("/f/one.bin")}, {"start", true}});
  EXPECT_EQ(r["message"], "1 download started.");
  EXPECT_EQ(r["started"], 1);
  EXPECT_EQ(sink.events().back(),
            (std::pair<std::string, json>{"remote:added", {{"added", 1}, {"started", 1}}}));
  auto ids = list_downloads(*store.db);
  ASSERT_TRUE(ids && ids->size() == 1);
  EXPECT_TRUE(sink.wait_state((*ids)[0].id, "complete"));
  // The two links waiting from before were not the phone's to start this time.
  EXPECT_EQ(count("SELECT count(*) FROM grabbed_links"), 2);
}

TEST_F(RemoteRequestsTest, AddLinksReadsOnlyTheFirst100000Characters) {
  std::string text = std::string(99990, ' ') + "é" + server.url("/f/cut.bin");
  EXPECT_EQ(refusal("add_links", {{"text", text}}),
            "No links found. Links start with http://, https:// or ftp://");
}

TEST_F(RemoteRequestsTest, SetLimitRefusesUnder1KBAndSwitchesOffForAnythingButAWholeNumber) {
  EXPECT_EQ(refusal("set_limit", {{"bps", 1023}}), "Set a speed limit of at least 1 KB/s.");
  EXPECT_EQ(engine->limiter()->rate(), 0u);
  EXPECT_EQ(sink.count("limits:changed"), 0u);

  json r = answer("set_limit", {{"bps", 1024}});
  EXPECT_EQ(r["op"], "list");
  EXPECT_EQ(r["limit"], 1024);
  EXPECT_EQ(engine->limiter()->rate(), 1024u);
  EXPECT_EQ(setting_i64(*store.db, "global_speed_limit_bps", 0), 1024);
  EXPECT_EQ(sink.count("limits:changed"), 1u);
  EXPECT_EQ(refusal("set_limit", {{"bps", 0}}), "Set a speed limit of at least 1 KB/s.");
  EXPECT_EQ(engine->limiter()->rate(), 1024u);

  for (const json& off : {json(nullptr), json(2048.5), json("4096")}) {
    ASSERT_TRUE(answer("set_limit", {{"bps", 4096}})["limit"] == 4096);
    json req = json::object();
    if (!off.is_null()) req["bps"] = off;
    EXPECT_TRUE(answer("set_limit", req)["limit"].is_null()) << off.dump();
    EXPECT_EQ(engine->limiter()->rate(), 0u) << off.dump();
    EXPECT_EQ(count("SELECT count(*) FROM settings WHERE key = 'global_speed_limit_bps' AND value "
                    "= 'null'"),
              1);
  }
}

// The limit as the phone, the window and a fresh start of the engine each read it.
struct SeenLimit {
  json phone, window;
  uint64_t restarted = 0;
  bool operator==(const SeenLimit&) const = default;
};

// What the phone sends arrives as JSON text: numbers keep the type the text gives them.
TEST_F(RemoteRequestsTest, ALimitOutsideTheRangeIsRefusedAndAStoredOneReadsBackTheSame) {
  const auto seen = [&] {
    ovik::test::EventLog quiet;
    auto restarted = Engine::create(quiet, store.db, EngineOptions{.clock = clock}).value();
    SeenLimit s{remote::list_snapshot(shared, *store.db)["limit"],
                ok("limits_get", json::object())["speedLimitBps"], restarted->limiter()->rate()};
    EXPECT_TRUE(restarted->wait_for_tasks(std::chrono::seconds(20)));
    return s;
  };
  ASSERT_TRUE(answer("set_limit", {{"bps", 4096}})["limit"] == 4096);
  const SeenLimit before = seen();
  ASSERT_EQ(before, (SeenLimit{4096, 4096, 4096}));
  // Past the top the store and the page would read back another number: the one refusal beside
  // the smallest limit, and it names the top.
  const std::string too_large = "Set a speed limit of at most 9007199254740991 bytes per second.";
  const std::string too_small = "Set a speed limit of at least 1 KB/s.";
  for (const auto& [bps, refused] :
       std::vector<std::pair<const char*, std::string>>{{"9223372036854775808", too_large},
                                                        {"18446744073709551615", too_large},
                                                        {"9007199254740992", too_large},
                                                        {"1e30", too_large},
                                                        {"1023.0", too_small},
                                                        {"0", too_small}}) {
    SCOPED_TRACE(bps);
    EXPECT_EQ(refusal("set_limit", json::parse(fmt::format(R"({{"bps":{}}})", bps))), refused);
    EXPECT_EQ(engine->limiter()->rate(), 4096u);
    EXPECT_EQ(seen(), before);
  }
  // A negative number asks for no limit, as null does.
  for (const char* bps : {"-1", "-5", "-9223372036854775808", "-1e30", "-2048.5"}) {
    SCOPED_TRACE(bps);
    ASSERT_TRUE(answer("set_limit", {{"bps", 4096}})["limit"] == 4096);
    EXPECT_TRUE(
        answer("set_limit", json::parse(fmt::format(R"({{"bps":{}}})", bps)))["limit"].is_null());
    EXPECT_EQ(seen(), (SeenLimit{nullptr, nullptr, 0}));
  }
  ASSERT_TRUE(answer("set_limit", {{"bps", 4096}})["limit"] == 4096);
  for (const auto& [bps, limit] :
       std::vector<std::pair<std::string, uint64_t>>{{"1024", 1024},
                                                     {"9007199254740991", 9007199254740991},
                                                     {"2048.0", 2048},
                                                     {"1e6", 1000000}}) {
    SCOPED_TRACE(bps);
    const json r = answer("set_limit", json::parse(fmt::format(R"({{"bps":{}}})", bps)));
    EXPECT_EQ(r["limit"], limit);
    EXPECT_EQ(seen(), (SeenLimit{limit, limit, limit}));
  }
  // A fraction switches the limit off, as null does.
  EXPECT_TRUE(answer("set_limit", json::parse(R"({"bps":2048.5})"))["limit"].is_null());
  EXPECT_EQ(seen(), (SeenLimit{nullptr, nullptr, 0}));
}

}  // namespace
}  // namespace ovik::app::test
