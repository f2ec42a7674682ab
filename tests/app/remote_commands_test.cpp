// The Remote tab's commands through the dispatcher: the status record, switching remote control
// on and off, pairing offers and their withdrawal, and removing a phone.
#include "remote_fixture.hpp"

#include "engine/scheduler.hpp"
#include "store/remote_devices.hpp"
#include "store/settings.hpp"

namespace ovik::app::test {
namespace {

using json = nlohmann::json;

class RemoteCommandsTest : public RemoteTest {
 protected:
  // The keys of a successful answer in the order the page receives them.
  std::vector<std::string> answer_keys(const std::string& name, const std::string& path = "") {
    // The answer is read straight after dispatch, so this relies on the fixture's dispatcher
    // finishing the command before it returns.
    std::string out;
    dispatcher.dispatch(Call{name, "{}", app, [&](Answer a) { out = a.envelope(); }});
    // Plain json would sort the keys and hide the order under test.
    auto v = nlohmann::ordered_json::parse(out)["ok"];
    if (!path.empty()) v = v[nlohmann::ordered_json::json_pointer(path)];
    std::vector<std::string> keys;
    for (auto& [k, _] : v.items()) keys.push_back(k);
    return keys;
  }
  // The offer is shared with remote control and guarded by shared.mu, so callers must not hold
  // that lock.
  bool offer_pending() {
    std::lock_guard lock(shared.mu);
    return shared.pending.has_value();
  }
};

TEST_F(RemoteCommandsTest, StatusRecordListsItsFieldsInOrder) {
  ASSERT_TRUE(pair_remote_device(*store.db, "Pixel", std::string(64, 'a')));
  json s = ok("remote_status", json::object());
  EXPECT_EQ(
      answer_keys("remote_status"),
      (std::vector<std::string>{"configured", "enabled", "state", "error", "relayUrl", "devices"}));
  // The fixture sets the address with a trailing slash; the status gives it without one.
  EXPECT_EQ(s["relayUrl"], "http://127.0.0.1:9");
  EXPECT_EQ(s["state"], "off");
  EXPECT_TRUE(s["error"].is_null());
  ASSERT_EQ(s["devices"].size(), 1u);
  EXPECT_EQ(answer_keys("remote_status", "/devices/0"),
            (std::vector<std::string>{"id", "name", "pairedAt", "lastSeenAt", "connected"}));
  EXPECT_EQ(s["devices"][0]["connected"], false);
}

TEST_F(RemoteCommandsTest, PairingNeedsRemoteControlOnAndSwitchingOffWithdrawsTheOffer) {
  EXPECT_EQ(err("remote_pair_start", json::object())["message"], "Turn on remote control first.");
  json on = ok("remote_enable", {{"enabled", true}});
  EXPECT_EQ(on["enabled"], true);
  EXPECT_EQ(setting_string(*store.db, "remote_enabled"), std::nullopt);  // stored as JSON true
  EXPECT_TRUE(setting_bool(*store.db, "remote_enabled", false));

  // Reading the clock on both sides brackets the moment of the offer, so its expiry can be checked
  // without fixing the time: 300000 ms, five minutes, after some point between the two readings.
  const int64_t before = engine->scheduler().wall_clock->now_ms();
  json offer = ok("remote_pair_start", json::object());
  const int64_t after = engine->scheduler().wall_clock->now_ms();
  // This dispatches the command again and so makes a new offer; the checks below still read the
  // link and expiry of the first.
  EXPECT_EQ(answer_keys("remote_pair_start"),
            (std::vector<std::string>{"link", "qrSvg", "expiresAt"}));
  EXPECT_GE(offer["expiresAt"].get<int64_t>(), before + 300000);
  EXPECT_LE(offer["expiresAt"].get<int64_t>(), after + 300000);
  EXPECT_EQ(offer["link"].get<std::string>().rfind("http://127.0.0.1:9/#r=", 0), 0u);
  EXPECT_TRUE(offer_pending());

  EXPECT_EQ(ok("remote_pair_cancel", json::object()), nullptr);
  EXPECT_FALSE(offer_pending());
  // The earlier offer was cancelled, so a new one is needed for the switch-off to have something
  // to withdraw.
  ok("remote_pair_start", json::object());
  json off = ok("remote_enable", {{"enabled", false}});
  EXPECT_EQ(off["enabled"], false);
  EXPECT_EQ(off["state"], "off");
  EXPECT_FALSE(offer_pending());
}

TEST_F(RemoteCommandsTest, WithoutARelaySwitchingOnChangesNothingButSwitchingOffWorks) {
  // An unusable address, and this build's own placeholder.
  for (bool empty : {true, false}) {
    if (empty)
      setenv("DOWNLOADER_RELAY_URL", "", 1);
    else
      unsetenv("DOWNLOADER_RELAY_URL");
    json e = err("remote_enable", {{"enabled", true}});
    EXPECT_EQ(e["code"], "other");
    EXPECT_EQ(e["message"], "Remote control isn't set up in this build.");
    // The fallback passed in is true, so a false result shows that the refused switch-on did not
    // leave the setting on.
    EXPECT_FALSE(setting_bool(*store.db, "remote_enabled", true));
    {
      // An offer is planted by hand, since the command refuses to make one without a relay. The
      // braces release the lock before offer_pending takes it again.
      std::lock_guard lock(shared.mu);
      shared.pending = remote::PendingPairing{};
    }
    json off = ok("remote_enable", {{"enabled", false}});
    EXPECT_EQ(off["configured"], false);
    EXPECT_TRUE(off["relayUrl"].is_null());
    EXPECT_FALSE(offer_pending());
    // Switched on in the store all the same: still no pairing offer.
    ASSERT_TRUE(set_setting(*store.db, "remote_enabled", "true"));
    // The stored switch alone isn't enough: configured depends on the relay address.
    EXPECT_EQ(ok("remote_status", json::object())["configured"], false);
    EXPECT_EQ(err("remote_pair_start", json::object())["message"],
              "Remote control isn't set up in this build.");
    EXPECT_FALSE(offer_pending());
    ASSERT_TRUE(set_setting(*store.db, "remote_enabled", "false"));
  }
}

// The new FakeApp is given no engine or remote control here, and cancelling must still answer with
// null instead of an error.
TEST_F(RemoteCommandsTest, CancellingWorksBeforeTheEngineIsThere) {
  auto bare = std::make_shared<FakeApp>();
  std::string out;
  dispatcher.dispatch(
      Call{"remote_pair_cancel", "{}", bare, [&](Answer a) { out = a.envelope(); }});
  EXPECT_EQ(json::parse(out), (json{{"ok", nullptr}}));
}

TEST_F(RemoteCommandsTest, RevokingAnUnknownIdSucceedsAndAnnouncesTheStatusOnce) {
  auto id = pair_remote_device(*store.db, "Pixel", std::string(64, 'a'));
  ASSERT_TRUE(id);
  // Drops earlier events so that the counts start at zero. They add up from here: the unknown id
  // gives 1 and the real one brings it to 2, so each revoke announces the status once whether or
  // not it removed a phone.
  sink.clear();
  json s = ok("remote_revoke", {{"id", "no-such-device"}});
  EXPECT_EQ(s["devices"].size(), 1u);
  EXPECT_EQ(sink.count("remote:status"), 1u);
  s = ok("remote_revoke", {{"id", *id}});
  EXPECT_TRUE(s["devices"].empty());
  EXPECT_EQ(sink.count("remote:status"), 2u);
  EXPECT_EQ(sink.events().back().second["devices"], json::array());
}

}  // namespace
}  // namespace ovik::app::test
