// The phone's download list: order, the cap of 100, live progress only while downloading,
// the counts and the limit, and pushes that go out only when the list changed.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "remote/sealing.hpp"
#include "remote/snapshot.hpp"
#include "store/run_statement.hpp"
#include "store/settings.hpp"
#include "support/temp_store.hpp"

namespace ovik::remote {
namespace {

using nlohmann::json;

const platform::EnvLookup kNoEnv = [](std::string_view) { return std::optional<std::string>(); };

// A download row with the given status and times, straight into the store.
void add(Db& db, const std::string& id, const std::string& status, int64_t created,
         std::optional<int64_t> completed = std::nullopt, int64_t bytes = 10) {
  auto s = run_statement(
      db,
      "INSERT INTO downloads (id, url, file_name, save_dir, size_bytes, downloaded_bytes, status, "
      "created_at, updated_at, completed_at) VALUES (?1, 'http://127.0.0.1/f', ?1, '/tmp/dl', "
      "1000, "
      "?2, ?3, ?4, ?4, ?5)",
      id, bytes, status, created, completed);
  ASSERT_TRUE(s) << s.error().message();
}

std::vector<std::string> ids(const json& snapshot) {
  std::vector<std::string> out;
  for (const auto& d : snapshot["downloads"]) out.push_back(d["id"]);
  return out;
}

TEST(Snapshot, OrdersByClassThenLatestTimeAndCapsAt100WhileCountingAll) {
  test::TempStore store;
  RemoteShared shared;
  add(*store, "complete-old", "complete", 100, 500);
  add(*store, "complete-new", "complete", 50, 900);
  add(*store, "paused", "paused", 10);
  add(*store, "error", "error", 20);
  add(*store, "queued", "queued", 5);
  add(*store, "downloading", "downloading", 1);
  // A finished download without a completion time is impossible; a merging one is placed by
  // its creation time among the finished.
  add(*store, "merging", "merging", 700);
  json snap = list_snapshot(shared, *store, kNoEnv);
  EXPECT_EQ(ids(snap), (std::vector<std::string>{"downloading", "queued", "error", "paused",
                                                 "complete-new", "merging", "complete-old"}));

  for (int i = 0; i < 143; ++i) add(*store, fmt::format("p{:03}", i), "paused", 1000 + i);
  snap = list_snapshot(shared, *store, kNoEnv);
  EXPECT_EQ(snap["downloads"].size(), 100u);
  EXPECT_EQ(snap["total"], 150);
  EXPECT_EQ(snap["downloads"][2]["id"], "p142");
}

TEST(Snapshot, ShowsLiveProgressOnlyWhileDownloading) {
  test::TempStore store;
  RemoteShared shared;
  add(*store, "run", "downloading", 1, std::nullopt, 10);
  add(*store, "probe", "probing", 2, std::nullopt, 20);
  track_download_event(shared, "download:progress",
                       json{{"id", "run"}, {"downloadedBytes", 400}, {"speedBps", 1536.6}});
  track_download_event(shared, "download:progress",
                       json{{"id", "probe"}, {"downloadedBytes", 300}, {"speedBps", 99}});
  json snap = list_snapshot(shared, *store, kNoEnv);
  auto by_id = [&](const std::string& id) {
    for (const auto& d : snap["downloads"])
      if (d["id"] == id) return d;
    return json();
  };
  EXPECT_EQ(by_id("run")["done"], 400);
  EXPECT_EQ(
      by_id("run").dump(),
      R"({"done":400,"id":"run","name":"run","size":1000,"speed":1537.0,"status":"downloading"})");
  EXPECT_EQ(by_id("probe")["done"], 20);
  EXPECT_EQ(by_id("probe")["speed"].dump(), "0.0");

  // Its state event ends the live entry, whatever the store says afterwards.
  track_download_event(shared, "download:state", json{{"id", "run"}, {"status", "paused"}});
  std::lock_guard lock(shared.mu);
  EXPECT_FALSE(shared.live.contains("run"));
}

TEST(Snapshot, TracksOnlyWellFormedEvents) {
  struct Case {
    const char* what;
    const char* name;
    json payload;
    std::optional<LiveProgress> after;  // the entry of "d" afterwards (it starts at 5 bytes, 1.0)
  };
  const std::vector<Case> cases = {
      {"progress replaces",
       "download:progress",
       {{"id", "d"}, {"downloadedBytes", 9}, {"speedBps", 2.5}},
       LiveProgress{9, 2.5}},
      {"no speed records 0",
       "download:progress",
       {{"id", "d"}, {"downloadedBytes", 9}},
       LiveProgress{9, 0}},
      {"fractional bytes ignored",
       "download:progress",
       {{"id", "d"}, {"downloadedBytes", 9.5}},
       LiveProgress{5, 1}},
      {"missing bytes ignored",
       "download:progress",
       {{"id", "d"}, {"speedBps", 3}},
       LiveProgress{5, 1}},
      {"bytes past int64 ignored",
       "download:progress",
       {{"id", "d"}, {"downloadedBytes", UINT64_MAX}},
       LiveProgress{5, 1}},
      {"id not a text ignored",
       "download:progress",
       {{"id", 7}, {"downloadedBytes", 9}},
       LiveProgress{5, 1}},
      {"state downloading keeps",
       "download:state",
       {{"id", "d"}, {"status", "downloading"}},
       LiveProgress{5, 1}},
      {"state probing keeps",
       "download:state",
       {{"id", "d"}, {"status", "probing"}},
       LiveProgress{5, 1}},
      {"state complete removes",
       "download:state",
       {{"id", "d"}, {"status", "complete"}},
       std::nullopt},
      {"state without status ignored", "download:state", {{"id", "d"}}, LiveProgress{5, 1}},
      {"other events ignored",
       "grabber:changed",
       {{"id", "d"}, {"downloadedBytes", 9}},
       LiveProgress{5, 1}},
  };
  for (const auto& c : cases) {
    RemoteShared shared;
    shared.live["d"] = {5, 1};
    track_download_event(shared, c.name, c.payload);
    auto it = shared.live.find("d");
    if (!c.after) {
      EXPECT_EQ(it, shared.live.end()) << c.what;
    } else {
      ASSERT_NE(it, shared.live.end()) << c.what;
      EXPECT_EQ(it->second.bytes, c.after->bytes) << c.what;
      EXPECT_EQ(it->second.speed, c.after->speed) << c.what;
    }
  }
}

TEST(Snapshot, CountsGrabbedLinksAndReadsTheLimit) {
  test::TempStore store;
  RemoteShared shared;
  for (auto [value, limit] : std::vector<std::pair<const char*, json>>{{"null", nullptr},
                                                                       {"0", nullptr},
                                                                       {"-5", nullptr},
                                                                       {"\"x\"", nullptr},
                                                                       {"2048", 2048}}) {
    ASSERT_TRUE(set_setting(*store, "global_speed_limit_bps", value));
    EXPECT_EQ(list_snapshot(shared, *store, kNoEnv)["limit"], limit) << value;
  }
  json snap = list_snapshot(shared, *store, kNoEnv);
  EXPECT_EQ(snap["grabber"], 0);
  EXPECT_EQ(snap["op"], "list");
  EXPECT_EQ(snap["computer"], "This computer");
}

TEST(Snapshot, UnreadableDownloadsGiveAnEmptyListStillSent) {
  test::TempStore store;
  RemoteShared shared;
  add(*store, "a", "paused", 1);
  ASSERT_TRUE(store->with([](Conn& c) { return c.exec("DROP TABLE grabbed_links"); }));
  ASSERT_TRUE(run_statement(*store, "UPDATE downloads SET created_at = 'x'"));
  json snap = list_snapshot(shared, *store, kNoEnv);
  EXPECT_EQ(snap["downloads"], json::array());
  EXPECT_EQ(snap["total"], 0);
  EXPECT_EQ(snap["grabber"], 0);
}

TEST(Snapshot, ComputerNameComesFromTheEnvironment) {
  using Env = std::map<std::string, std::string>;
  for (auto [env, name] : std::vector<std::pair<Env, std::string>>{
           {{{"COMPUTERNAME", "DESK"}, {"HOSTNAME", "host"}}, "DESK"},
           {{{"HOSTNAME", "host"}}, "host"},
           {{{"COMPUTERNAME", ""}, {"HOSTNAME", "host"}}, ""},
           {{{"COMPUTERNAME", "\xff"}, {"HOSTNAME", "host"}}, "host"},
           {{}, "This computer"}}) {
    auto lookup = [&](std::string_view k) -> std::optional<std::string> {
      auto it = env.find(std::string(k));
      return it == env.end() ? std::nullopt : std::optional(it->second);
    };
    EXPECT_EQ(computer_name(lookup), name);
  }
}

// A session whose keys the test knows, so it can open what was pushed.
void add_session(RemoteShared& shared, const std::string& peer, bool subscribed) {
  Key32 secret{};
  secret[0] = static_cast<uint8_t>(peer.size());
  std::array<uint8_t, 32> salt{};
  RemoteSession s;
  s.keys = derive_session_keys(secret, salt);
  s.subscribed = subscribed;
  shared.sessions.emplace(peer, std::move(s));
}

TEST(Snapshot, PushesOnlyToSubscribersWhoseListChanged) {
  test::TempStore store;
  RemoteShared shared;
  add(*store, "a", "paused", 1);
  add_session(shared, "quiet", false);
  push_list_to_subscribers(shared, *store, kNoEnv);
  EXPECT_EQ(shared.sessions.at("quiet").keys.send_counter, 0u);

  add_session(shared, "sub1", true);
  add_session(shared, "sub22", true);
  push_list_to_subscribers(shared, *store, kNoEnv);
  std::string first = shared.sessions.at("sub1").last_pushed_list;
  EXPECT_EQ(first, compact(list_snapshot(shared, *store, kNoEnv)));
  EXPECT_EQ(shared.sessions.at("sub1").keys.send_counter, 1u);
  EXPECT_EQ(shared.sessions.at("sub22").keys.send_counter, 1u);

  // Nothing changed: no box for anyone.
  push_list_to_subscribers(shared, *store, kNoEnv);
  EXPECT_EQ(shared.sessions.at("sub1").keys.send_counter, 1u);

  // A second subscriber with another last text gets one in the same tick; the first does not.
  shared.sessions.at("sub22").last_pushed_list = "older";
  push_list_to_subscribers(shared, *store, kNoEnv);
  EXPECT_EQ(shared.sessions.at("sub1").keys.send_counter, 1u);
  EXPECT_EQ(shared.sessions.at("sub22").keys.send_counter, 2u);
  EXPECT_EQ(shared.sessions.at("quiet").keys.send_counter, 0u);
}

}  // namespace
}  // namespace ovik::remote
