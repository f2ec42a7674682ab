// The relay task against the test relay on 127.0.0.1, on a clock the test moves.
#include "remote/relay.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>

#include "remote/handshake.hpp"
#include "remote/pairing.hpp"
#include "store/remote_devices.hpp"
#include "store/settings.hpp"
#include "store/vault.hpp"
#include "support/event_log.hpp"
#include "support/remote_phone.hpp"
#include "support/remote_relay.hpp"
#include "support/temp_store.hpp"
#include "support/test_clock.hpp"
#include "support/tls_relay.hpp"

namespace ovik::remote {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::TestPhone;
using test::TestRelay;

struct Seen {
  std::string state;
  std::optional<std::string> error;
  bool operator==(const Seen&) const = default;
};

// The desktop side: a store with remote control switched on, the relay address pointing at the
// test relay, and every "remote:status" emission recorded with the state it saw.
struct Remote {
  explicit Remote(TestRelay& relay) : Remote(relay.url()) {}
  explicit Remote(const std::string& relay_url) {
    ::setenv("DOWNLOADER_RELAY_URL", relay_url.c_str(), 1);
    EXPECT_TRUE(set_setting(*store, "remote_enabled", "true"));
    ctx_hooks();
  }
  void ctx_hooks() {
    control.context().hooks.emit_status = [this] {
      std::lock_guard lock(mu);
      std::lock_guard s(shared.mu);
      seen.push_back({std::string(state_text(shared.state)), shared.error});
      cv.notify_all();
    };
    control.context().hooks.handle_request = [](const PeerRequest& r) -> Result<json> {
      return json{{"op", "ok"}, {"asked", r.op}};
    };
  }
  // Waits (real-time safety limit) until `n` emissions were seen; returns the n-th.
  std::optional<Seen> wait_seen(size_t n) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 20s, [&] { return seen.size() >= n; })) return std::nullopt;
    return seen[n - 1];
  }
  std::vector<Seen> all_seen() {
    std::lock_guard lock(mu);
    return seen;
  }
  size_t sessions() {
    std::lock_guard lock(shared.mu);
    return shared.sessions.size();
  }
  RemoteIdentity identity() { return load_remote_identity(*store).value(); }

  test::TempStore store;
  test::EventLog events;
  std::shared_ptr<test::TestClock> clock = test::held_clock();
  RemoteShared shared;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Seen> seen;
  RemoteControl control{RemoteContext{shared, store.db, events, clock, {}}};  // goes first
};

const Seen kConnecting{"connecting", std::nullopt};
const Seen kOnline{"online", std::nullopt};
const Seen kOff{"off", std::nullopt};

TEST(Relay, ConnectsToItsRoomAndReportsOnlyChanges) {
  TestRelay relay;
  Remote r(relay);
  r.control.start();
  ASSERT_EQ(r.wait_seen(2), kOnline);
  EXPECT_EQ(r.all_seen().at(0), kConnecting);
  auto id = r.identity();
  ASSERT_EQ(relay.targets().size(), 1u);
  EXPECT_EQ(relay.targets()[0], "/room/" + id.room + "?role=desktop&token=" + id.token);
  // Setting the same state again says nothing.
  RemoteContext ctx = r.control.context();
  set_remote_state(ctx, ConnectionState::Online);
  r.control.stop();
  ASSERT_EQ(r.wait_seen(3), kOff);
  EXPECT_EQ(r.all_seen().size(), 3u);
}

TEST(Relay, AttemptFailuresGiveTheirMessagesAndNeverTheToken) {
  struct Case {
    const char* what;
    TestRelay::Answer answer;
    std::string prefix;  // of the error text
  };
  const Case cases[] = {
      {"refused", TestRelay::Answer::Refuse,
       "The relay says this computer's room belongs to someone else."},
      {"server error", TestRelay::Answer::Fail500, "Can't reach the relay: "},
      {"stall", TestRelay::Answer::Stall, "The relay took too long to answer."},
  };
  for (const auto& c : cases) {
    TestRelay relay;
    relay.set_answer(c.answer);
    Remote r(relay);
    r.control.start();
    ASSERT_EQ(r.wait_seen(1), kConnecting) << c.what;
    if (c.answer == TestRelay::Answer::Stall) {
      ASSERT_TRUE(r.clock->wait_sleeper(20s)) << c.what;
      r.clock->advance(19s);
      ASSERT_TRUE(r.clock->wait_sleeper(20s));  // not yet
      r.clock->advance(1s);
    }
    auto failed = r.wait_seen(2);
    ASSERT_TRUE(failed) << c.what;
    EXPECT_EQ(failed->state, "error") << c.what;
    ASSERT_TRUE(failed->error) << c.what;
    EXPECT_TRUE(failed->error->starts_with(c.prefix)) << c.what << ": " << *failed->error;
    if (!c.prefix.ends_with(": ")) {
      EXPECT_EQ(*failed->error, c.prefix);
    }
    // Neither the error nor anything of the status the screen gets carries the token.
    const auto id = r.identity();
    EXPECT_EQ(failed->error->find(id.token), std::string::npos) << c.what;
    const auto status = current_remote_status(r.shared, *r.store);
    EXPECT_EQ(status.error, failed->error) << c.what;
    EXPECT_EQ(status.relay_url, relay.url()) << c.what;
    // Retried like any other failure.
    ASSERT_TRUE(r.clock->wait_sleeper(1s)) << c.what;
    r.clock->advance(1s);
    ASSERT_EQ(r.wait_seen(3), kConnecting) << c.what;
  }
}

TEST(Relay, TlsNeedsATrustedCertificateForTheRelaysName) {
  struct Case {
    const char* what;
    std::string name;
    bool signed_by_ca;
    bool reaches_http;
  };
  const Case cases[] = {
      {"trusted, right name", "localhost", true, true},
      {"signed by a stranger", "localhost", false, false},
      {"trusted, another name", "relay.example.com", true, false},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    test::TlsRefusingRelay relay(dir.path(), c.name, c.signed_by_ca);
    ::setenv("SSL_CERT_FILE", relay.ca_file().c_str(), 1);
    Remote r("https://localhost:" + std::to_string(relay.port()));
    r.control.start();
    auto failed = r.wait_seen(2);
    r.control.stop();
    ::unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(failed && failed->error) << c.what;
    if (c.reaches_http) {
      EXPECT_EQ(*failed->error, "The relay says this computer's room belongs to someone else.")
          << c.what;
    } else {
      EXPECT_TRUE(failed->error->starts_with("Can't reach the relay: "))
          << c.what << ": " << *failed->error;
    }
    EXPECT_EQ(relay.requests(), c.reaches_http ? 1 : 0) << c.what;
  }
}

TEST(Relay, ADamagedKeyIsTheAttemptsError) {
  TestRelay relay;
  Remote r(relay);
  auto sealed = seal_secret(b64url_encode(std::vector<uint8_t>(31, 1)));
  ASSERT_TRUE(set_setting(*r.store, "remote_key_enc", json(b64url_encode(*sealed)).dump()));
  r.control.start();
  EXPECT_EQ(r.wait_seen(2), (Seen{"error", "The remote key is damaged."}));
  EXPECT_EQ(relay.desktop_attempts(), 0);
}

TEST(Relay, PausesDoubleUpToThirtySeconds) {
  TestRelay relay;
  relay.set_answer(TestRelay::Answer::Refuse);
  Remote r(relay);
  r.control.start();
  for (int s : {1, 2, 4, 8, 16, 30, 30}) {
    ASSERT_TRUE(r.clock->wait_sleeper(std::chrono::seconds(s))) << s;
    r.clock->advance(std::chrono::seconds(s));
  }
  EXPECT_GE(relay.desktop_attempts(), 7);
}

TEST(Relay, ALongConnectionResetsThePauseAndAShortOneDoesNot) {
  TestRelay relay;
  Remote r(relay);
  r.control.start();
  ASSERT_TRUE(relay.wait_desktops(1));
  ASSERT_EQ(r.wait_seen(2), kOnline);
  r.clock->advance(11s);
  relay.close_desktop();
  // A clean end: one status while the sessions are there, the state stays online.
  ASSERT_EQ(r.wait_seen(3), kOnline);
  ASSERT_TRUE(r.clock->wait_sleeper(1s));
  r.clock->advance(1s);
  ASSERT_TRUE(relay.wait_desktops(2));
  ASSERT_EQ(r.wait_seen(5), kOnline);  // connecting, online
  r.clock->advance(5s);
  relay.close_desktop();
  ASSERT_EQ(r.wait_seen(6), kOnline);
  ASSERT_TRUE(r.clock->wait_sleeper(2s));
}

TEST(Relay, ALostConnectionIsAnErrorAndEndsEverySession) {
  TestRelay relay;
  Remote r(relay);
  r.control.start();
  ASSERT_TRUE(relay.wait_desktops(1));
  ASSERT_EQ(r.wait_seen(2), kOnline);
  // A returning phone says hello through the relay.
  auto id = r.identity();
  TestPhone phone(relay, "phone-a", id.public_key);
  ASSERT_TRUE(pair_remote_device(*r.store, "P", phone.key_hash()));
  ASSERT_EQ(phone.hello().value()["t"], "welcome");
  EXPECT_EQ(phone.ask({{"op", "list"}, {"re", 1}}),
            (json{{"asked", "list"}, {"op", "ok"}, {"re", 1}}));
  // Binary messages are ignored; the connection goes on.
  relay.send_binary("\x01\x02");
  EXPECT_EQ(phone.ask({{"op", "x"}}).value()["asked"], "x");
  // So is a frame nested far too deep (about 400 KB, far below any size limit), read on the
  // relay task's own thread.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  relay.send_text(R"({"from":"d","m":{"t":"hello","pub":)" + deep + R"(,"salt":"x"}})");
  EXPECT_EQ(phone.ask({{"op", "y"}}).value()["asked"], "y");
  EXPECT_EQ(relay.desktop_attempts(), 1);
  relay.reset_desktop();
  auto lost = r.wait_seen(4);  // connecting, online, hello's status, error
  ASSERT_TRUE(lost && lost->error);
  EXPECT_EQ(lost->state, "error");
  EXPECT_TRUE(lost->error->starts_with("Lost the relay: ")) << *lost->error;
  ASSERT_TRUE(r.clock->wait_sleeper(1s));
  EXPECT_EQ(r.sessions(), 0u);
  // Queued while between connections: dropped, not sent later.
  send_to_peer(r.shared, "phone-a", {{"op", "late"}});
  r.clock->advance(1s);
  ASSERT_TRUE(relay.wait_desktops(2));
  ASSERT_EQ(r.wait_seen(6), kOnline);
  EXPECT_FALSE(relay.next_to(0ms));
}

TEST(Relay, SwitchedOffItStopsAndOnAgainItReconnects) {
  TestRelay relay;
  Remote r(relay);
  r.control.start();
  ASSERT_EQ(r.wait_seen(2), kOnline);
  ASSERT_TRUE(set_setting(*r.store, "remote_enabled", "false"));
  r.control.start();
  ASSERT_EQ(r.wait_seen(3), kOff);
  ASSERT_TRUE(relay.wait_desktop_ends(1));
  ASSERT_TRUE(set_setting(*r.store, "remote_enabled", "true"));
  r.control.start();
  EXPECT_EQ(r.wait_seen(4), kConnecting);
  EXPECT_EQ(r.wait_seen(5), kOnline);
  ::setenv("DOWNLOADER_RELAY_URL", "http://192.168.0.1:1", 1);
  r.control.start();
  EXPECT_EQ(r.wait_seen(6), kOff);
}

TEST(Relay, AReplacedTaskLeavesItsSuccessorAlone) {
  TestRelay relay;
  Remote r(relay);
  // Hold the first task inside its one-second tick while its successor connects.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool hold = false, held = false, release = false;
  r.control.context().hooks.on_tick = [&] {
    std::unique_lock lock(gate_mu);
    if (!hold) return;
    hold = false;
    held = true;
    gate_cv.notify_all();
    gate_cv.wait(lock, [&] { return release; });
  };
  r.control.start();
  ASSERT_TRUE(relay.wait_desktops(1));
  ASSERT_EQ(r.wait_seen(2), kOnline);
  ASSERT_TRUE(r.clock->wait_sleeper(1s));  // the first tick has passed, the ticker waits
  {
    std::lock_guard lock(gate_mu);
    hold = true;
  }
  r.clock->advance(1s);
  {
    std::unique_lock lock(gate_mu);
    ASSERT_TRUE(gate_cv.wait_for(lock, 20s, [&] { return held; }));
  }
  r.control.start();  // replaces the held task
  ASSERT_TRUE(relay.wait_desktops(2));
  ASSERT_EQ(r.wait_seen(4), kOnline);  // connecting, online of the successor
  auto id = r.identity();
  TestPhone phone(relay, "phone-b", id.public_key);
  ASSERT_TRUE(pair_remote_device(*r.store, "P", phone.key_hash()));
  ASSERT_EQ(phone.hello().value()["t"], "welcome");
  {
    std::lock_guard lock(gate_mu);
    release = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(relay.wait_desktop_ends(1));
  r.control.join_retired();
  EXPECT_EQ(r.sessions(), 1u);
  {
    std::lock_guard lock(r.shared.mu);
    EXPECT_EQ(r.shared.state, ConnectionState::Online);
    EXPECT_TRUE(r.shared.writer);
  }
  EXPECT_EQ(phone.ask({{"op", "still"}}).value()["asked"], "still");
}

}  // namespace
}  // namespace ovik::remote
