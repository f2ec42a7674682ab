#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "grabber/confirm.hpp"
#include "grabber/grabber.hpp"
#include "grabber/grabber_fixture.hpp"
#include "grabber/online_check.hpp"
#include "grabber/rules_store.hpp"
#include "net/proxy.hpp"
#include "support/http_server.hpp"
#include "support/test_clock.hpp"
#include "support/wait_until.hpp"

using namespace ovik;
using namespace std::chrono_literals;

namespace {

test::Resource resource(int64_t size) {
  test::Resource r;
  r.size = size;
  return r;
}

class OnlineCheck : public test::GrabberFixture {
 protected:
  std::shared_ptr<Clock> make_clock() override { return clock; }
  void TearDown() override {
    engine->shutdown();  // stops the countdowns still waiting
    server.stop();
    GrabberFixture::TearDown();
  }
  void add(const std::string& text, std::optional<std::string> folder = std::nullopt) {
    GrabberAddInput in;
    in.text = text;
    in.folder = std::move(folder);
    auto r = add_to_grabber(*engine, in);
    ASSERT_TRUE(r) << r.error().message();
  }
  GrabbedLink by_url(const std::string& url) {
    for (auto& l : links()) {
      if (l.url == url) return l;
    }
    ADD_FAILURE() << "no link " << url;
    return {};
  }
  // Waits (real time, bounded) until the batch was claimed and only `left` links are still
  // being checked.
  bool wait_checking(size_t left) {
    return test::wait_until([&] {
      auto all = links();
      auto count = [&](LinkAvailability a) {
        return static_cast<size_t>(std::count_if(
            all.begin(), all.end(), [&](const GrabbedLink& l) { return l.availability == a; }));
      };
      return count(LinkAvailability::Unknown) == 0 && count(LinkAvailability::Checking) <= left;
    });
  }

  std::shared_ptr<test::TestClock> clock = test::held_clock();
  test::HttpServer server;
};

}  // namespace

TEST_F(OnlineCheck, EachAnswerGivesItsAvailabilitySizeNameAndReason) {
  server.serve("/ranged.bin", resource(1000));
  auto whole = resource(500);
  whole.ranges = false;
  server.serve("/whole.bin", whole);
  auto busy = resource(10);
  busy.fail_times = 100;
  server.serve("/busy.bin", busy);
  for (int status : {401, 410}) {
    server.handle("/s" + std::to_string(status), [status](const auto&, test::Responder& out) {
      out.send_head(status, {"Content-Length: 0"});
    });
  }
  server.handle("/stall.bin", [](const auto&, test::Responder& out) { out.stall(60s); });
  server.serve("/target.bin", resource(7));
  server.redirect("/moved.bin", "/target.bin");
  server.serve("/dir/", resource(3));
  server.redirect("/keep.bin", "/dir/");

  // A filter that the check's size brings into play: its mark goes out with the batch's rows.
  Rule big;
  big.kind = RuleKind::Filter;
  big.name = "big";
  big.conditions = {{Field::Size, Op::Gt, "999"}};
  const std::string big_id = save_rule(*db, big).value();

  const std::string ftp = "ftp://127.0.0.1/file.iso";
  events.clear();
  add(server.url("/ranged.bin") + " " + server.url("/whole.bin") + " " + server.url("/gone.bin") +
      " " + server.url("/busy.bin") + " " + server.url("/s401") + " " + server.url("/s410") + " " +
      server.url("/stall.bin") + " " + server.url("/moved.bin") + " " + server.url("/keep.bin") +
      " " + ftp);

  std::jthread batch([&] { EXPECT_EQ(run_check_batch(*engine, {}), 10u); });
  ASSERT_TRUE(wait_checking(1));  // only the stalled one
  ASSERT_TRUE(clock->wait_sleepers(1));
  // Its 25-second limit is the only long sleep left: let it pass.
  clock->advance(kCheckLimit);
  batch.join();
  server.release_stalls();

  struct Want {
    std::string url;
    LinkAvailability availability;
    std::string name;
    std::optional<int64_t> size;
    std::optional<bool> resumable;
    std::optional<std::string> error;
  };
  const std::vector<Want> cases = {
      {server.url("/ranged.bin"), LinkAvailability::Online, "ranged.bin", 1000, true, {}},
      {server.url("/whole.bin"), LinkAvailability::Online, "whole.bin", 500, false, {}},
      {server.url("/gone.bin"),
       LinkAvailability::Offline,
       "gone.bin",
       {},
       {},
       "not found on the server"},
      {server.url("/busy.bin"),
       LinkAvailability::TempUnavailable,
       "busy.bin",
       {},
       {},
       "The server answered 503."},
      {server.url("/s401"),
       LinkAvailability::Offline,
       "s401",
       {},
       {},
       "needs a login, or the link expired"},
      {server.url("/s410"),
       LinkAvailability::Offline,
       "s410",
       {},
       {},
       "needs a login, or the link expired"},
      {server.url("/stall.bin"),
       LinkAvailability::TempUnavailable,
       "stall.bin",
       {},
       {},
       "Couldn't reach the server: timed out"},
      {server.url("/moved.bin"), LinkAvailability::Online, "target.bin", 7, true, {}},
      {server.url("/keep.bin"),
       LinkAvailability::Online,
       "keep.bin",
       3,
       true,
       {}},  // "download" keeps the name
      {ftp, LinkAvailability::Offline, "file.iso", {}, {}, "not a valid link"},
  };
  for (const auto& c : cases) {
    const auto l = by_url(c.url);
    EXPECT_EQ(l.availability, c.availability) << c.url;
    EXPECT_EQ(l.name, c.name) << c.url;
    EXPECT_EQ(l.size_bytes, c.size) << c.url;
    EXPECT_EQ(l.resumable, c.resumable) << c.url;
    EXPECT_EQ(l.error, c.error) << c.url;
  }
  EXPECT_EQ(by_url(server.url("/ranged.bin")).hidden_by, big_id);
  // The intake announced a change; the batch sent the rows it stored, as they now stand, and
  // no "grabber:changed" (that is the pass's, at its end).
  EXPECT_EQ(events.count("grabber:changed"), 1u);
  std::map<std::string, nlohmann::json> announced;
  for (auto& [name, payload] : events.events()) {
    if (name != "grabber:checked") continue;
    for (auto& l : payload["links"]) announced[l["id"]] = l;
  }
  ASSERT_EQ(announced.size(), cases.size());
  for (auto& l : links()) EXPECT_EQ(announced[l.id], nlohmann::json(l)) << l.url;
}

TEST_F(OnlineCheck, RowsAreAnnouncedWhenStoredNeverOnATimerAlone) {
  server.serve("/fast.bin", resource(10));
  server.handle("/stall.bin", [](const auto&, test::Responder& out) { out.stall(60s); });
  add(server.url("/fast.bin") + " " + server.url("/stall.bin"));
  events.clear();
  auto checked = [&] {
    std::vector<std::vector<std::string>> out;
    for (auto& [name, payload] : events.events()) {
      if (name != "grabber:checked") continue;
      out.emplace_back();
      for (auto& l : payload["links"]) out.back().push_back(l["url"]);
    }
    return out;
  };
  std::jthread batch([&] { EXPECT_EQ(run_check_batch(*engine, {}), 2u); });
  ASSERT_TRUE(
      events.wait_for([](const std::string& n, const auto&) { return n == "grabber:checked"; }));
  // A second of quiet passes while the other check stalls: nothing was stored, nothing is said.
  // The storing thread reads the clock as it waits; two reads after a move and it has made
  // its choice for the new time.
  for (int i = 0; i < 5; ++i) {
    clock->advance(kAnnounceEvery);
    ASSERT_TRUE(clock->wait_reads(clock->reads() + 2));
  }
  EXPECT_EQ(checked().size(), 1u);
  ASSERT_TRUE(clock->wait_sleepers(1));
  clock->advance(kCheckLimit);  // the stalled one times out: stored, and announced at the end
  batch.join();
  server.release_stalls();
  EXPECT_EQ(checked(), (std::vector<std::vector<std::string>>{{server.url("/fast.bin")},
                                                              {server.url("/stall.bin")}}));
  EXPECT_EQ(events.count("grabber:changed"), 0u);
}

TEST_F(OnlineCheck, AFileAlreadyWhereTheDownloadWouldGoIsMarkedOnlyWhenItsSizeMatches) {
  const auto dir = store.dir / "in";
  std::filesystem::create_directories(dir / "dir.bin");
  std::ofstream(dir / "same.bin") << std::string(100, 'x');
  std::ofstream(dir / "other.bin") << std::string(10, 'x');
  for (auto name : {"same.bin", "other.bin", "dir.bin"})
    server.serve(std::string("/") + name, resource(100));
  add(server.url("/same.bin") + " " + server.url("/other.bin") + " " + server.url("/dir.bin"),
      dir.string());
  ASSERT_EQ(run_check_batch(*engine, {}), 3u);
  EXPECT_EQ(by_url(server.url("/same.bin")).on_disk, (dir / "same.bin").string());
  EXPECT_EQ(by_url(server.url("/other.bin")).on_disk, std::nullopt);
  EXPECT_EQ(by_url(server.url("/dir.bin")).on_disk, std::nullopt);

  // A stale mark goes once the file no longer matches.
  std::ofstream(dir / "same.bin") << "changed";
  apply_check_result(*engine, by_url(server.url("/same.bin")).id);
  EXPECT_EQ(by_url(server.url("/same.bin")).on_disk, std::nullopt);
}

TEST_F(OnlineCheck, BatchesOfSixtyFourNeverMoreThanEightAtOnceOrTwoPerHost) {
  // The server is the proxy for every host, so it sees each check's Host header.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> in_flight, most;
  int total = 0, most_total = 0;
  server.handle("/f", [&](const test::SeenRequest& req, test::Responder& out) {
    const std::string host = req.header("Host").value_or("");
    {
      std::unique_lock lock(mu);
      most[host] = std::max(most[host], ++in_flight[host]);
      most_total = std::max(most_total, ++total);
      cv.notify_all();
      // Hold the answer until eight run at once (or briefly), so a limit that is too loose shows.
      cv.wait_for(lock, 200ms, [&] { return total >= kChecksAtOnce; });
      --in_flight[host];
      --total;
    }
    out.send_head(200, {"Content-Length: 0"});
  });
  ProxyConfig proxy;
  proxy.mode = ProxyMode::Manual;
  proxy.url = server.origin();
  proxy.bypass = {};
  auto client = build_http_client(proxy, std::nullopt);
  ASSERT_TRUE(client) << client.error().message();
  engine->set_http_client(*client);

  std::string text;
  for (int i = 0; i < 100; ++i)
    text += "http://h" + std::to_string(i % 10) + ".test/f?n=" + std::to_string(i) + "\n";
  add(text);
  EXPECT_EQ(run_check_batch(*engine, {}), 64u);
  EXPECT_EQ(run_check_batch(*engine, {}), 36u);
  EXPECT_EQ(run_check_batch(*engine, {}), 0u);

  std::lock_guard lock(mu);
  // Never beyond the limits; and the checks do run side by side, two for a host at times.
  EXPECT_LE(most_total, kChecksAtOnce);
  EXPECT_GT(most_total, kChecksPerHost);
  ASSERT_EQ(most.size(), 10u);
  int hosts_at_limit = 0;
  for (auto& [host, n] : most) {
    EXPECT_LE(n, kChecksPerHost) << host;
    hosts_at_limit += n == kChecksPerHost;
  }
  EXPECT_GT(hosts_at_limit, 0);
  for (auto& l : links()) EXPECT_EQ(l.availability, LinkAvailability::Online) << l.url;
}

TEST_F(OnlineCheck, TheLoopWorksThroughFullBatchesAndWaitsWhileChecksAreOff) {
  server.handle(
      "/f", [](const auto&, test::Responder& out) { out.send_head(200, {"Content-Length: 0"}); });
  set("grabber_check_online", "false");
  WakeSignal wake;
  std::jthread loop([&](std::stop_token stop) { online_check_loop(*engine, stop, wake); });
  std::string text;
  for (int i = 0; i < 70; ++i) text += server.url("/f?n=" + std::to_string(i)) + "\n";
  add(text);
  wake.notify();  // a pass with checks off
  // The loop took the wake-up, made its pass and is back waiting once it reads the clock.
  ASSERT_TRUE(test::wait_until([&] { return !wake.pending(); }));
  ASSERT_TRUE(clock->wait_reads(clock->reads() + 1));
  for (auto& l : links()) EXPECT_EQ(l.availability, LinkAvailability::Unknown);

  set("grabber_check_online", "true");
  events.clear();
  clock->advance(3s);
  // Both batches (64, then 6 at once) end before the loop waits again, and the pass ends with
  // one "grabber:changed" that names nothing to read: the window had every row from
  // "grabber:checked".
  ASSERT_TRUE(events.wait_count("grabber:changed", 1));
  for (auto& l : links()) EXPECT_EQ(l.availability, LinkAvailability::Online);
  size_t rows = 0;
  for (auto& [name, payload] : events.events())
    if (name == "grabber:checked") rows += payload["links"].size();
  EXPECT_EQ(rows, 70u);
  loop.request_stop();
  loop.join();
  EXPECT_EQ(events.count("grabber:changed"), 1u);
  const nlohmann::json nothing{{"packageIds", nlohmann::json::array()},
                               {"linkIds", nlohmann::json::array()}};
  for (auto& [name, payload] : events.events()) {
    if (name != "grabber:changed") continue;
    EXPECT_EQ(payload, nothing);
  }
}

TEST_F(OnlineCheck, ALoginSendsTheHostsFailedLinksBackToUnknown) {
  add("https://a.example/1 https://dl.a.example/2 https://b.example/3 https://a.example/4");
  auto all = links();
  ASSERT_EQ(all.size(), 4u);
  ASSERT_TRUE(set_link_check_result(*db, all[0].id, LinkAvailability::Offline, {}, {}, {}, "x"));
  ASSERT_TRUE(
      set_link_check_result(*db, all[1].id, LinkAvailability::TempUnavailable, {}, {}, {}, "x"));
  ASSERT_TRUE(set_link_check_result(*db, all[2].id, LinkAvailability::Offline, {}, {}, {}, "x"));
  ASSERT_TRUE(set_link_check_result(*db, all[3].id, LinkAvailability::Online, {}, {}, {}, {}));
  WakeSignal wake;
  events.clear();
  recheck_links_for_host(*engine, "a.example", wake);
  std::vector<LinkAvailability> states;
  for (auto& l : links()) states.push_back(l.availability);
  EXPECT_EQ(states,
            (std::vector<LinkAvailability>{LinkAvailability::Unknown, LinkAvailability::Unknown,
                                           LinkAvailability::Offline, LinkAvailability::Online}));
  EXPECT_EQ(events.count("grabber:changed"), 1u);
  EXPECT_TRUE(wake.take());
}
