// The limits, queue, proxy and site-account commands against running downloads, a scripted
// server and a real tinyproxy on 127.0.0.1.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>

#include "app/commands/proxy.hpp"
#include "downloads_fixture.hpp"
#include "store/settings.hpp"
#include "support/server_process.hpp"
#include "support/test_clock.hpp"

namespace ovik::app::test {
namespace {

using nlohmann::json;
using ovik::test::ServerLogin;
using ovik::test::ServerProcess;

class LiveCommands : public CommandsTest {
 protected:
  void TearDown() override {
    server.release_stalls();
    ok("download_stop_all", json::object());
    CommandsTest::TearDown();
  }
  std::string stalled_download(const std::string& name) {
    return start_stalled_download(server, name);
  }
  bool came_through_proxy(const std::string& path) {
    auto seen = server.requests_for(path);
    return !seen.empty() &&
           seen.back().header("Via").value_or("").find("tinyproxy") != std::string::npos;
  }
  json save_proxy(const json& input) { return call("proxy_save", {{"input", input}}); }
  json manual(const std::string& url, const std::string& user = "", json password = nullptr) {
    return {{"mode", "manual"},
            {"url", url},
            {"username", user},
            {"bypass", json::array()},
            {"password", password}};
  }

  ovik::test::HttpServer server;
};

TEST_F(LiveCommands, LimitChecksRefuseTheWholePatch) {
  ASSERT_TRUE(set_setting(*store.db, "connections_per_download", "1"));
  const struct {
    json patch;
    std::string message;
  } cases[] = {
      {{{"maxParallel", 0}}, "Downloads at once must be between 1 and 20."},
      {{{"maxParallel", 21}, {"connectionsPerDownload", 33}},
       "Downloads at once must be between 1 and 20."},
      {{{"connectionsPerDownload", 0}}, "Connections per download must be between 1 and 32."},
      {{{"connectionsPerDownload", 33}}, "Connections per download must be between 1 and 32."},
      {{{"speedLimitOn", true}, {"speedLimitBps", 1023}, {"maxParallel", 5}},
       "Set a speed limit of at least 1 KB/s."},
      {{{"speedLimitOn", true}, {"maxParallel", 5}}, "Set a speed limit of at least 1 KB/s."},
      // Past what the page holds exactly, a stored limit would not read back as it was set.
      {{{"speedLimitOn", true}, {"speedLimitBps", uint64_t{1} << 53}},
       "Set a speed limit of at least 1 KB/s."},
      {{{"speedLimitOn", true}, {"speedLimitBps", UINT64_MAX}},
       "Set a speed limit of at least 1 KB/s."},
  };
  const json before = ok("limits_get", json::object());
  for (const auto& c : cases) {
    EXPECT_EQ(err("limits_set", {{"patch", c.patch}})["message"], c.message) << c.patch.dump();
    EXPECT_EQ(ok("limits_get", json::object()), before);
  }
  EXPECT_EQ(sink.count("limits:changed"), 0u);
  EXPECT_TRUE(
      call("limits_set", {{"patch", {{"speedLimitOn", true}, {"speedLimitBps", -5}}}})["err"]
          .is_string());
  EXPECT_EQ(ok("limits_set", {{"patch", {{"maxParallel", 1}, {"connectionsPerDownload", 32}}}}),
            json::parse(R"({"speedLimitBps":null,"maxParallel":1,"connectionsPerDownload":32})"));
  EXPECT_EQ(ok("limits_set", {{"patch", {{"maxParallel", 20}}}})["maxParallel"], 20);
}

TEST_F(LiveCommands, SpeedLimitIsStoredThenAppliedToTheSharedLimiter) {
  EXPECT_EQ(ok("limits_set", {{"patch", {{"speedLimitBps", 5000}}}})["speedLimitBps"], nullptr)
      << "a rate without speedLimitOn changes nothing";
  EXPECT_EQ(ok("limits_set",
               {{"patch", {{"speedLimitOn", true}, {"speedLimitBps", 1024}}}})["speedLimitBps"],
            1024);
  EXPECT_EQ(engine->limiter()->rate(), 1024u);
  EXPECT_EQ(setting_json(*store.db, "global_speed_limit_bps"), "1024");
  EXPECT_EQ(ok("limits_set",
               {{"patch", {{"speedLimitOn", false}, {"speedLimitBps", 7}}}})["speedLimitBps"],
            nullptr);
  EXPECT_EQ(engine->limiter()->rate(), 0u);
  EXPECT_EQ(setting_json(*store.db, "global_speed_limit_bps"), "null");
  EXPECT_EQ(sink.count("limits:changed"), 3u);
  ok("limits_set", {{"patch", json::object()}});
  EXPECT_EQ(sink.count("limits:changed"), 4u) << "an empty patch still pumps and tells";

  ASSERT_TRUE(set_setting(*store.db, "max_parallel_downloads", "50"));
  EXPECT_EQ(ok("limits_get", json::object())["maxParallel"], 50);
  EXPECT_EQ(ok("queue_status", json::object())["maxParallel"], 50);
}

TEST_F(LiveCommands, RaisingTheParallelLimitStartsQueuedDownloadsBeforeTheReply) {
  ASSERT_TRUE(set_setting(*store.db, "connections_per_download", "1"));
  ok("limits_set", {{"patch", {{"maxParallel", 1}}}});
  const std::string a = stalled_download("a.bin"), b = stalled_download("b.bin"),
                    c = stalled_download("c.bin");
  json q = ok("queue_status", json::object());
  EXPECT_EQ(q["running"], 1);
  EXPECT_EQ(q["queued"], json({b, c}));
  ok("limits_set", {{"patch", {{"maxParallel", 3}}}});
  q = ok("queue_status", json::object());
  EXPECT_EQ(q["running"], 3);
  EXPECT_EQ(q["queued"], json::array());
  (void)a;
}

TEST_F(LiveCommands, SavedProxyServesNewWorkWhileRunningWorkKeepsItsClient) {
  ASSERT_TRUE(set_setting(*store.db, "connections_per_download", "1"));
  auto proxy = ServerProcess::tinyproxy();
  const std::string before = stalled_download("before.bin");
  ASSERT_TRUE(sink.wait_for([&](const std::string&, const json&) {
    return !server.requests_for("/before.bin").empty();
  }));
  json view = ok("proxy_save", {{"input", manual(proxy->address("http"))}});
  EXPECT_EQ(view["mode"], "manual");
  stalled_download("after.bin");
  ASSERT_TRUE(sink.wait_for(
      [&](const std::string&, const json&) { return !server.requests_for("/after.bin").empty(); }));
  EXPECT_TRUE(came_through_proxy("/after.bin"));
  EXPECT_FALSE(came_through_proxy("/before.bin"));

  // A resumed download takes the new client.
  ok("download_pause", {{"ids", {before}}});
  server.release_stalls();
  ASSERT_TRUE(sink.wait_state(before, "paused"));
  const size_t seen = server.requests_for("/before.bin").size();
  ok("download_start", {{"ids", {before}}});
  ASSERT_TRUE(sink.wait_for([&](const std::string&, const json&) {
    return server.requests_for("/before.bin").size() > seen;
  }));
  EXPECT_TRUE(came_through_proxy("/before.bin"));
}

TEST_F(LiveCommands, ProxyViewKeepsOrRemovesThePasswordAndRefusesBeforeStoring) {
  EXPECT_EQ(
      ok("proxy_get", json::object()),
      json::parse(
          R"({"mode":"system","url":"","username":"","bypass":["localhost","127.0.0.1"],"hasPassword":false,"inUse":true})"));
  EXPECT_EQ(ok("proxy_save", {{"input", manual("127.0.0.1:3128", "alice", "pw")}})["hasPassword"],
            true);
  EXPECT_EQ(ok("proxy_save", {{"input", manual("127.0.0.1:3128", "alice")}})["hasPassword"], true);
  EXPECT_EQ(ok("proxy_save", {{"input", manual("127.0.0.1:3128", "alice", "")}})["hasPassword"],
            false);
  const json stored = ok("proxy_get", json::object());
  EXPECT_EQ(err("proxy_save", {{"input", manual("ftp://127.0.0.1:21")}})["code"], "other");
  EXPECT_EQ(ok("proxy_get", json::object()), stored);
}

TEST_F(LiveCommands, ProxyTestReportsTheAnswerOrWhyThereIsNone) {
  server.handle("/missing", [](const ovik::test::SeenRequest&, ovik::test::Responder& out) {
    out.send_head(404, {"Content-Length: 0"});
  });
  server.handle("/silent", [](const ovik::test::SeenRequest&, ovik::test::Responder& out) {
    out.stall(std::chrono::seconds(60));
  });
  server.serve("/page", resource(10));
  ok("proxy_save",
     {{"input", {{"mode", "none"}, {"url", ""}, {"username", ""}, {"bypass", json::array()}}}});
  // The limit passes only when the test moves this clock.
  auto gate = ovik::test::held_clock();
  const ProxyTestOptions quick{.answer_limit = std::chrono::milliseconds(300),
                               .default_page = server.url("/page"),
                               .clock = gate};

  EXPECT_EQ(proxy_test(*store.db, server.url("/missing"), quick), "Works: 127.0.0.1 answered 404.");
  for (const char* blank : {"", "   "})
    EXPECT_EQ(proxy_test(*store.db, blank, quick), "Works: 127.0.0.1 answered 200.");
  EXPECT_EQ(server.requests_for("/page").size(), 2u);
  EXPECT_EQ(err("proxy_test", {{"url", "ftp://files.example.com/x"}})["code"], "invalid_url");
  auto waiting = std::async(std::launch::async,
                            [&] { return proxy_test(*store.db, server.url("/silent"), quick); });
  ASSERT_TRUE(gate->wait_sleeper(std::chrono::milliseconds(300)));
  gate->advance(std::chrono::milliseconds(300));
  auto silent = waiting.get();
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), AppError::network("no answer in 20 seconds"));
  server.release_stalls();
}

TEST_F(LiveCommands, ProxyTestThroughARealProxyNeverShowsThePassword) {
  server.serve("/page", resource(10));
  auto proxy = ServerProcess::tinyproxy(ServerLogin{"alice", "s3cret"});
  const ProxyTestOptions options{.answer_limit = std::chrono::milliseconds(5000),
                                 .default_page = server.url("/page")};
  ok("proxy_save", {{"input", manual(proxy->address("http"), "alice", "s3cret")}});
  EXPECT_EQ(proxy_test(*store.db, "", options), "Works: 127.0.0.1 answered 200.");

  ::testing::internal::CaptureStderr();
  // The test page is https: the proxy refuses the tunnel. Without a user name it answers 407;
  // with a wrong password tinyproxy answers 401.
  ProxyTestOptions tunnel = options;
  tunnel.default_page = fmt::format("https://127.0.0.1:{}/page", server.port());
  const AppError login =
      AppError::other("The proxy wants a login: check the user name and password.");
  ok("proxy_save", {{"input", manual(proxy->address("http"))}});
  EXPECT_EQ(proxy_test(*store.db, "", tunnel).error(), login);
  EXPECT_EQ(proxy_test(*store.db, server.url("/page"), tunnel).error(), login)
      << "a plain 407 answer";
  ok("proxy_save", {{"input", manual(proxy->address("http"), "alice", "wrong-Pa55")}});
  auto refused = proxy_test(*store.db, "", tunnel);
  ASSERT_FALSE(refused) << *refused;
  EXPECT_EQ(refused.error(), login);
  // The proxy answers, but the test site is out of its reach: the tunnel fails with the
  // proxy's own answer, which is not the site's.
  ok("proxy_save", {{"input", manual(proxy->address("http"), "alice", "s3cret")}});
  tunnel.default_page = "https://127.0.0.1:1/page";
  auto unreachable = proxy_test(*store.db, "", tunnel);
  ASSERT_FALSE(unreachable) << *unreachable;
  EXPECT_EQ(unreachable.error().message(),
            "The proxy answered, but it couldn't reach the test site 127.0.0.1 (it answered 500).");
  // A proxy that refuses connections, and a test address with a password of its own.
  ok("proxy_save", {{"input", manual("http://127.0.0.1:1", "alice", "wrong-Pa55")}});
  auto gone = proxy_test(*store.db, "", options);
  ASSERT_FALSE(gone);
  ok("proxy_save",
     {{"input", {{"mode", "none"}, {"url", ""}, {"username", ""}, {"bypass", json::array()}}}});
  auto direct = proxy_test(*store.db, "http://bob:url-Secr3t@127.0.0.1:1/x", options);
  ASSERT_FALSE(direct);
  const std::string log = ::testing::internal::GetCapturedStderr();
  for (const std::string& text :
       {refused.error().message(), gone.error().message(), direct.error().message(), log}) {
    EXPECT_EQ(text.find("wrong-Pa55"), std::string::npos) << text;
    EXPECT_EQ(text.find("url-Secr3t"), std::string::npos) << text;
  }
}

TEST_F(LiveCommands, SiteAccountsAreSavedSwitchedCheckedAndDeleted) {
  server.serve("/", resource(10));
  const json basic = {{"host", "https://Files.Example.com/x"},
                      {"authKind", "basic"},
                      {"username", "sam"},
                      {"password", "pw-1"},
                      {"enabled", true}};
  json list = ok("account_save", {{"input", basic}});
  ASSERT_EQ(list.size(), 1u);
  const std::string id = list[0]["id"];
  EXPECT_EQ(list[0]["host"], "files.example.com");
  EXPECT_EQ(list[0]["hasSecret"], true);
  EXPECT_EQ(list[0]["status"], "unchecked") << "saving starts no check";
  EXPECT_EQ(list.dump().find("pw-1"), std::string::npos);

  // Editing without a new password keeps the stored one.
  json edit = basic;
  edit["id"] = id;
  edit["password"] = nullptr;
  edit["username"] = "sam2";
  list = ok("account_save", {{"input", edit}});
  EXPECT_EQ(list[0]["username"], "sam2");
  EXPECT_EQ(list[0]["hasSecret"], true);
  list = ok("account_save", {{"input",
                              {{"host", "127.0.0.1"},
                               {"authKind", "cookies"},
                               {"username", ""},
                               {"cookies", "sid=1"},
                               {"checkUrl", server.url("/")},
                               {"enabled", true}}}});
  ASSERT_EQ(list.size(), 2u);

  EXPECT_EQ(ok("account_set_enabled", {{"id", id}, {"enabled", false}})[1]["enabled"], false);
  EXPECT_TRUE(ok("account_set_enabled", {{"id", "nope"}, {"enabled", false}}).is_array());
  const std::string cookie_id = list[0]["host"] == "127.0.0.1" ? list[0]["id"] : list[1]["id"];
  const json checked = ok("account_check", {{"id", cookie_id}});
  EXPECT_NE(checked["status"], "checking");
  std::vector<std::string> states;
  for (auto& [name, payload] : sink.events())
    if (name == "account:state") states.push_back(payload["status"]);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0], "checking");
  EXPECT_EQ(states[1], checked["status"]);
  EXPECT_EQ(err("account_check", {{"id", "nope"}})["code"], "not_found");

  list = ok("account_delete", {{"id", id}});
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(ok("accounts_list", json::object()), list);
}

TEST_F(LiveCommands, UrlHistoryListsTheNewestLinksFirst) {
  stalled_download("one.bin");
  stalled_download("two.bin");
  const json history = ok("url_history", json::object());
  ASSERT_GE(history.size(), 2u);
  EXPECT_EQ(history[0], server.url("/two.bin"));
}

}  // namespace
}  // namespace ovik::app::test
