/*
 * Sends browser request lines through decode_request and handle_pipe_request, then checks the
 * reply, the events in the sink and the hook calls. The fixture supplies a temporary store, a
 * recording sink and a clock on which waits take no real time; tests that depend on timing or
 * thread starts swap in their own engine. A catch is answered at once, while its probe and
 * follow-up run on other threads, so tests call wait_for_tasks before they read catch:incoming
 * events. Link lists and cookies have their events out by the time the reply returns.
 */
#include "bridge/requests.hpp"

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "store/catch_rules.hpp"
#include "store/downloads.hpp"
#include "support/account_fixture.hpp"
#include "support/failing_starts.hpp"
#include "support/http_server.hpp"
#include "support/temp_store.hpp"
#include "support/test_clock.hpp"

namespace ovik::bridge {
namespace {

using json = nlohmann::json;

// The hooks capture this, so whatever they touch must live until the engine's tasks have ended.
class BridgeRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store.db);
    engine = Engine::create(sink, store.db, EngineOptions{.clock = clock}).value();
    hooks.raise_main_window = [this] {
      std::lock_guard lock(mu);
      // Every raise notes whether a catch event had already gone out.
      raised_after_event.push_back(!events_named("catch:incoming").empty());
    };
    // Builds a reduced catch:incoming payload with just the fields the tests compare. A failed
    // probe fills probeError and leaves fileName null; a successful one does the reverse.
    hooks.catch_payload = [](Engine&, const CatchMsg& m, const std::string& id,
                             const Result<ProbeInfo>& out) -> std::optional<json> {
      json j = {{"catchId", id}, {"pageUrl", m.page_url ? json(*m.page_url) : json(nullptr)}};
      j["probeError"] = out ? json(nullptr) : json(out.error().message());
      j["fileName"] = out ? json(out->file_name) : json(nullptr);
      return j;
    };
    hooks.recheck_links_for_host = [this](const std::string& host) {
      std::lock_guard lock(mu);
      rechecked.push_back(host);
    };
  }
  // Members are destroyed in reverse order, so mu and the vectors go before the engine does.
  // Waiting here keeps a late follow-up from calling a hook that uses them after they are gone.
  void TearDown() override { EXPECT_TRUE(engine->wait_for_tasks(std::chrono::seconds(20))); }

  // Runs the request on the test's own thread, so the reply is complete on return even if a
  // follow-up is still running. Lines must be ones decode_request accepts; the refusals tested
  // here come from the handler.
  PipeReply ask(const std::string& line) {
    auto r = decode_request(line);
    EXPECT_TRUE(r) << r.error();
    return handle_pipe_request(*r, hooks, engine);
  }
  // Keeps the order in which the sink recorded the events, which lets tests compare whole
  // sequences of ids.
  std::vector<json> events_named(const std::string& name) const {
    std::vector<json> out;
    for (const auto& [n, p] : sink.events())
      if (n == name) out.push_back(p);
    return out;
  }

  test::TempStore store;
  test::RecordingSink sink;
  std::shared_ptr<test::TestClock> clock = test::instant_clock();
  EnginePtr engine;
  BridgeHooks hooks;
  // Guards the two vectors below, since raises come from the follow-up's thread. Don't hold it
  // across ask(): a hook called on the same thread would lock it a second time.
  std::mutex mu;
  // One entry per raise, so the size counts raises and the value shows the order: false means the
  // window came up before any catch was announced.
  std::vector<bool> raised_after_event;
  std::vector<std::string> rechecked;
};

TEST_F(BridgeRequests, HelloSendsTheEnabledCatchRulesSortedAndSurvivesAnUnreadableStore) {
  // Inserted out of order and in mixed case to show a plain byte order that keeps the case: digits
  // come before capitals and capitals before small letters, giving 7z, MP4, zip.
  ASSERT_TRUE(replace_catch_rules(*store, {"zip", "7z", "MP4"}, {"*.bank.example", "a.example"}));
  PipeReply r = ask(R"({"type":"hello","version":"1.2"})");
  // Comparing the whole text works because the reply's keys come out in alphabetical order.
  EXPECT_EQ(
      encode_reply(r),
      R"({"appVersion":"0.1.0","fileTypes":["7z","MP4","zip"],"keys":{"force":"ctrl","skip":"alt"},"ok":true,"siteExceptions":["*.bank.example","a.example"]})");
  // With the table gone the rules can't be read. The hello must still succeed, with empty lists in
  // place of an error.
  ASSERT_TRUE(store->with([](Conn& c) { return c.run("DROP TABLE catch_rules"); }));
  EXPECT_EQ(
      encode_reply(ask(R"({"type":"hello"})")),
      R"({"appVersion":"0.1.0","fileTypes":[],"keys":{"force":"ctrl","skip":"alt"},"ok":true,"siteExceptions":[]})");
}

TEST_F(BridgeRequests, ACatchIsRecordedAsSentAndOnlyForWebLinks) {
  PipeReply bad = ask(R"({"type":"catch_download","url":"ftp://h/f.zip"})");
  EXPECT_EQ(encode_reply(bad), R"({"error":"unsupported link","ok":false})");

  hooks.catch_payload = nullptr;  // no follow-up event needed here
  // Read before the follow-up's wait moves the clock on.
  const Clock::time_point caught = clock->now();
  // The spaces around the link don't stop it from counting as a web link, yet the stored catch
  // keeps them, as the url check below shows.
  PipeReply r = ask(R"({"type":"catch_download","url":" http://127.0.0.1:9/f.zip ",
      "pageUrl":"http://h.example/page","userAgent":"UA","cookies":"s=1"})");
  ASSERT_TRUE(r.ok);
  ASSERT_TRUE(r.catch_id);
  auto c = engine->take_catch(*r.catch_id);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->url, " http://127.0.0.1:9/f.zip ");
  EXPECT_EQ(c->referrer, std::nullopt);  // the page is not the referrer of a caught download
  EXPECT_EQ(c->page_url, "http://h.example/page");
  EXPECT_EQ(c->user_agent, "UA");
  EXPECT_EQ(c->cookies, "s=1");
  EXPECT_EQ(c->caught_at, caught);
}

TEST_F(BridgeRequests, AStalledCatchIsAnnouncedWithItsTimeOutAfterTheWindowIsRaised) {
  test::HttpServer server;
  // The stall lasts 30 real seconds, but the 20-second probe limit runs on the instant clock and
  // passes at once, so the time-out wins without a real wait.
  server.handle("/slow.iso", [](const test::SeenRequest&, test::Responder& out) {
    out.stall(std::chrono::seconds(30));
  });
  PipeReply r = ask(json{{"type", "catch_download"},
                         {"url", server.url("/slow.iso")},
                         {"pageUrl", "http://page.example/"}}
                        .dump());
  ASSERT_TRUE(r.ok);
  // The reply came before the probe was over; the event exists only once the follow-up has ended.
  ASSERT_TRUE(engine->wait_for_tasks(std::chrono::seconds(20)));
  server.release_stalls();
  auto events = events_named("catch:incoming");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["probeError"], "The server took too long to answer.");
  EXPECT_EQ(events[0]["catchId"], *r.catch_id);
  EXPECT_EQ(events[0]["pageUrl"], "http://page.example/");
  // A single recorded sleep of 20 seconds shows that the limit was waited for once and in full.
  EXPECT_EQ(clock->sleeps(), std::vector<Clock::duration>{std::chrono::seconds(20)});
  std::lock_guard lock(mu);
  // One false entry means exactly one raise, made before the event went out.
  EXPECT_EQ(raised_after_event, std::vector<bool>{false});
}

// A catch whose probe or follow-up cannot get a thread is refused with the reason and never
// announced; the next catch is followed up as usual.
TEST_F(BridgeRequests, ACatchWhoseThreadCanNotStartIsRefused) {
  test::HttpServer server;
  server.handle("/slow.iso", [](const test::SeenRequest&, test::Responder& out) {
    out.stall(std::chrono::seconds(30));
  });
  const std::string catch_line =
      json{{"type", "catch_download"}, {"url", server.url("/slow.iso")}}.dump();
  // Starts go in order: the probe, then the follow-up.
  const struct {
    const char* name;
    // Counts thread starts from 1. With 2 the probe is already running when the follow-up's start
    // fails, so the refusal has to cope with a half-started catch.
    int failing_start;
  } cases[] = {{"the probe", 1}, {"the follow-up", 2}};
  std::vector<std::string> announced;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine for each case restarts the count of thread starts. The sink is shared, so the
    // events of both cases add up.
    engine = Engine::create(sink, store.db,
                            EngineOptions{.clock = clock,
                                          .start_thread = test::failing_start(c.failing_start)})
                 .value();
    PipeReply refused = ask(catch_line);
    EXPECT_FALSE(refused.ok);
    EXPECT_FALSE(refused.catch_id);
    ASSERT_TRUE(refused.error);
    EXPECT_TRUE(refused.error->starts_with("Couldn't start a thread")) << *refused.error;
    // Only the chosen start fails, so the same engine must accept the same link right afterwards.
    PipeReply next = ask(catch_line);
    ASSERT_TRUE(next.ok);
    ASSERT_TRUE(next.catch_id);
    announced.push_back(*next.catch_id);
    // Ends this case's follow-up before the next case begins, so the events arrive in the order of
    // announced.
    ASSERT_TRUE(engine->wait_for_tasks(std::chrono::seconds(20)));
  }
  server.release_stalls();
  std::vector<std::string> got;
  for (const auto& e : events_named("catch:incoming")) got.push_back(e["catchId"]);
  // Exactly two ids are expected, one accepted catch per case; an event for a refused catch would
  // show up as an extra entry.
  EXPECT_EQ(got, announced);
}

// Quitting does not wait for a caught link's probe: the follow-up ends while the server still
// holds its answer, announces nothing and drops its catch.
TEST_F(BridgeRequests, ShutdownEndsTheFollowUpWithoutAnnouncingTheCatch) {
  // A clock that never moves: the probe limit never passes.
  engine = Engine::create(sink, store.db, EngineOptions{.clock = test::held_clock()}).value();
  test::HttpServer server;
  // Shared with the server's handler, which can still be running when this local goes out of
  // scope.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  server.handle("/slow.iso", [answered](const test::SeenRequest&, test::Responder& out) {
    out.stall(std::chrono::seconds(20));  // released at the end; sooner than the client gives up
    answered->store(true);
    out.send_head(404, {"Content-Length: 0"});
  });
  PipeReply r = ask(json{{"type", "catch_download"}, {"url", server.url("/slow.iso")}}.dump());
  ASSERT_TRUE(r.ok);
  engine->shutdown();
  // Must be checked before release_stalls, which lets the handler go on and set the flag. False
  // here proves that shutdown returned without the server's answer.
  EXPECT_FALSE(answered->load());
  // A wait of zero gives the tasks no extra time, so they must already have ended when shutdown
  // returned.
  EXPECT_TRUE(engine->wait_for_tasks(std::chrono::milliseconds(0)));
  server.release_stalls();
  EXPECT_TRUE(events_named("catch:incoming").empty());
  EXPECT_FALSE(engine->take_catch(*r.catch_id));
  std::lock_guard lock(mu);
  // The window is raised as part of the announcement, so a follow-up that ends early must not
  // raise it either.
  EXPECT_TRUE(raised_after_event.empty());
}

TEST_F(BridgeRequests, TheFollowUpProbesWithTheBrowsersHeaders) {
  engine = Engine::create(sink, store.db).value();  // the real clock: the probe wins the race
  // The site's login adds the cookies the browser lacks, after the browser's own.
  test::add_account(*store.db, {.id = "login",
                                .host = "127.0.0.1",
                                .kind = SiteAuthKind::Cookies,
                                .secret = "sid=9; lang=en"});
  test::HttpServer server;
  test::Resource file;
  file.size = 10;
  server.serve("/f.zip", file);
  PipeReply r = ask(json{
      {"type", "catch_download"},
      {"url", server.url("/f.zip")},
      {"referrer", "http://ref.example/"},
      {"userAgent", "Browser/1"},
      {"cookies",
       "sid=7"}}.dump());
  ASSERT_TRUE(r.ok);
  ASSERT_TRUE(engine->wait_for_tasks(std::chrono::seconds(20)));
  auto reqs = server.requests();
  // One request is all the probe may cost the site.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Referer"), "http://ref.example/");
  EXPECT_EQ(reqs[0].header("User-Agent"), "Browser/1");
  // Both sides have a sid: the browser's 7 beats the login's 9. Only lang, which the browser
  // lacks, is added, giving "sid=7; lang=en".
  EXPECT_EQ(reqs[0].header("Cookie"), "sid=7; lang=en");
  // The range includes both ends, so this asks for the first byte alone and not the whole file.
  EXPECT_EQ(reqs[0].header("Range"), "bytes=0-0");
  auto events = events_named("catch:incoming");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["probeError"], nullptr);
  EXPECT_EQ(events[0]["fileName"], "f.zip");
}

TEST_F(BridgeRequests, PageLinksBecomeCatchesAnnouncedInOneEvent) {
  json links = json::array();
  // Six links, of which the mailto and ftp ones are left out without failing the request; the
  // other four keep their order on the page.
  const char* urls[] = {"http://h.example/Docs/Report.PDF",
                        "http://h.example/.hidden",
                        "http://h.example/dir/",
                        "mailto:a@b.example",
                        "ftp://h.example/x.zip",
                        "http://h.example/archive.tar.gz"};
  for (const char* u : urls) links.push_back({{"url", u}, {"text", "t"}});
  // A missing text has to reach the event as null, not as an empty string.
  links[1]["text"] = nullptr;
  // Already in the list under the same duplicate key (the fragment is no part of it).
  NewDownloadRow had;
  had.id = "had";
  had.url = "http://h.example/archive.tar.gz#top";
  had.file_name = "archive.tar.gz";
  had.save_dir = "/d";
  ASSERT_TRUE(insert_download(*store.db, had));
  PipeReply r = ask(json{
      {"type", "add_links"},
      {"links", links},
      {"pageUrl", "http://h.example/list"},
      {"userAgent",
       "UA"}}.dump());
  EXPECT_EQ(encode_reply(r), R"({"accepted":true,"count":4,"ok":true})");
  auto events = events_named("links:incoming");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["pageUrl"], "http://h.example/list");
  const json& got = events[0]["links"];
  ASSERT_EQ(got.size(), 4u);
  struct Want {
    const char* name;
    const char* ext;
    json dup;
  };
  // The extension is the part after the last dot in small letters, so "Report.PDF" gives "pdf" and
  // "archive.tar.gz" gives "gz". A leading dot starts no extension, and a path ending in a slash
  // has no name to take, so "download" is used.
  const Want want[] = {{"Report.PDF", "pdf", nullptr},
                       {".hidden", "", nullptr},
                       {"download", "", nullptr},
                       {"archive.tar.gz", "gz", "had"}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i]["fileName"], want[i].name);
    EXPECT_EQ(got[i]["extension"], want[i].ext);
    EXPECT_EQ(got[i]["dupOfDownloadId"], want[i].dup);
    // The id in the event must lead to a registered catch with the same url, since it is the
    // handle for picking the link up later.
    auto c = engine->take_catch(got[i]["catchId"].get<std::string>());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->url, got[i]["url"]);
    EXPECT_EQ(c->referrer, "http://h.example/list");  // the page stands in for the referrer
  }
  EXPECT_EQ(got[1]["text"], nullptr);
  EXPECT_EQ(got[0]["text"], "t");
  std::lock_guard lock(mu);
  // One raise for the whole list, not one per link.
  EXPECT_EQ(raised_after_event.size(), 1u);
}

TEST_F(BridgeRequests, PageLinksAreCappedAndWithoutWebLinksNothingHappens) {
  json links = json::array();
  // 500 links more than one request may bring. The surplus is cut off and the request still
  // succeeds with 2000.
  for (int i = 0; i < 2500; ++i)
    links.push_back({{"url", "http://h.example/f" + std::to_string(i)}});
  PipeReply r = ask(json{{"type", "add_links"}, {"links", links}}.dump());
  EXPECT_EQ(r.count, 2000u);
  ASSERT_EQ(events_named("links:incoming").size(), 1u);
  EXPECT_EQ(events_named("links:incoming")[0]["links"].size(), 2000u);
  EXPECT_EQ(events_named("links:incoming")[0]["pageUrl"], nullptr);

  // An empty list and a list without web links get the same refusal. Neither adds an event or a
  // raise, so both counts below stay at the 1 left by the first request.
  for (const char* body :
       {R"({"type":"add_links","links":[]})",
        R"({"type":"add_links","links":[{"url":"mailto:x@y.example"},{"url":"ftp://a/b"}]})"}) {
    EXPECT_EQ(encode_reply(ask(body)), R"({"error":"no downloadable links","ok":false})");
  }
  EXPECT_EQ(events_named("links:incoming").size(), 1u);
  std::lock_guard lock(mu);
  EXPECT_EQ(raised_after_event.size(), 1u);
}

// Past the cap of waiting catches the browser's newest catch is refused with a sentence; the
// catches that wait are kept, and the window is neither raised nor told.
TEST_F(BridgeRequests, HandOversPastTheCapAreRefusedWithASentence) {
  std::vector<PendingCatch> waiting(Engine::kMaxPendingCatches,
                                    PendingCatch{.url = "http://h.example/w"});
  // Registration drops catches that are an hour old. Stamping these with the engine's own clock
  // keeps them from expiring, which would make room and hide the refusal.
  for (auto& c : waiting) c.caught_at = clock->now();
  // Filling up to exactly the cap is allowed; the refusal starts with the next one.
  ASSERT_EQ(engine->register_catches(std::move(waiting)).size(), Engine::kMaxPendingCatches);
  const std::string refused = json{{"error", Engine::kTooManyCatches}, {"ok", false}}.dump();
  EXPECT_EQ(encode_reply(ask(R"({"type":"catch_download","url":"http://h.example/f.zip"})")),
            refused);
  EXPECT_EQ(engine->pending_catches(), Engine::kMaxPendingCatches);
  EXPECT_TRUE(events_named("links:incoming").empty());
  std::lock_guard lock(mu);
  EXPECT_TRUE(raised_after_event.empty());
}

TEST_F(BridgeRequests, PageLinksBeyondWhatMayWaitAreCountedNotStoredAndPushNoneOut) {
  const std::string oldest =
      engine->register_catch({.url = "http://a/0", .caught_at = clock->now()}).value();
  // Starting at 2 adds the cap minus two catches. With the oldest that makes the cap minus one, so
  // a single place is left.
  for (size_t i = 2; i < Engine::kMaxPendingCatches; ++i)
    (void)engine->register_catch({.url = "http://a/x", .caught_at = clock->now()});
  auto send = [&](int count) {
    json links = json::array();
    for (int i = 0; i < count; ++i)
      links.push_back({{"url", "http://h.example/f" + std::to_string(i)}});
    return encode_reply(ask(json{{"type", "add_links"}, {"links", links}}.dump()));
  };
  auto last_event = [&] { return events_named("links:incoming").back(); };

  // Three links meet one free place: one is stored and counted in the reply, and the other two
  // appear only as refused in the event.
  EXPECT_EQ(send(3), R"({"accepted":true,"count":1,"ok":true})");
  EXPECT_EQ(last_event()["links"].size(), 1u);
  EXPECT_EQ(last_event()["refused"], 2);
  EXPECT_EQ(last_event()["waitLimit"], Engine::kMaxPendingCatches);
  EXPECT_EQ(engine->pending_catches(), Engine::kMaxPendingCatches);

  // Every link turned away: the browser hears it, and the page still learns how many.
  EXPECT_EQ(send(2), json({{"error", Engine::kTooManyCatches}, {"ok", false}}).dump());
  // The refused request still sends an event, with an empty list, so the count goes from 1 to 2.
  EXPECT_EQ(events_named("links:incoming").size(), 2u);
  EXPECT_EQ(last_event()["links"].size(), 0u);
  EXPECT_EQ(last_event()["refused"], 2);
  // The very first catch is still there, so new links were turned away and did not replace waiting
  // ones.
  EXPECT_TRUE(engine->take_catch(oldest));

  // Catches past their hour make room again.
  clock->advance(std::chrono::seconds(3600));
  EXPECT_EQ(send(2), R"({"accepted":true,"count":2,"ok":true})");
  EXPECT_EQ(last_event()["refused"], 0);
  // The expired catches went when the new links were registered, which leaves just the two new
  // ones.
  EXPECT_EQ(engine->pending_catches(), 2u);
}

TEST_F(BridgeRequests, CookiesBecomeTheSitesLoginAndTriggerTheRecheck) {
  PipeReply r = ask(
      R"({"type":"account_cookies","url":"https://www.Example.com/page","userAgent":"UA",
          "cookies":[{"domain":".example.com","name":"sid","value":"abc"},{"domain":"example.com","name":"t","value":"2"}]})");
  EXPECT_EQ(encode_reply(r), R"({"accepted":true,"count":2,"host":"example.com","ok":true})");
  auto events = events_named("account:imported");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["host"], "example.com");
  EXPECT_EQ(events[0]["count"], 2);
  // 36 characters is the length of a UUID written as text; the value itself differs from run to
  // run.
  EXPECT_EQ(events[0]["id"].get<std::string>().size(), 36u);
  {
    // The lock has its own block so that it is released before the next ask(), whose hooks may
    // need mu.
    std::lock_guard lock(mu);
    EXPECT_EQ(rechecked, std::vector<std::string>{"example.com"});
  }

  PipeReply refused =
      ask(R"({"type":"account_cookies","url":"https://example.com/","cookies":null})");
  EXPECT_FALSE(refused.ok);
  ASSERT_TRUE(refused.error);
  EXPECT_FALSE(refused.error->empty());
  // Still the one event from the first request: refused cookies are not announced as imported.
  EXPECT_EQ(events_named("account:imported").size(), 1u);
}

TEST(DropExpiredCatches, AnHourOldCatchGoesAtTheNextRegistration) {
  const auto now = std::chrono::steady_clock::now();
  // Ages on both sides of the limit: 3599 seconds stays and 3600 goes, so a full hour already
  // counts as expired. The catch stamped 5 seconds ahead has a negative age and must stay.
  std::map<std::string, PendingCatch> catches{
      {"young", {.url = "http://a/1", .caught_at = now - std::chrono::seconds(3599)}},
      {"old", {.url = "http://a/2", .caught_at = now - std::chrono::seconds(3600)}},
      {"future", {.url = "http://a/3", .caught_at = now + std::chrono::seconds(5)}}};
  drop_expired_catches(catches, now);
  EXPECT_EQ(catches.size(), 2u);
  EXPECT_TRUE(catches.contains("young"));
  EXPECT_TRUE(catches.contains("future"));
}

}  // namespace
}  // namespace ovik::bridge
