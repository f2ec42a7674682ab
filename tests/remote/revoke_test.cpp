// Revoking a phone while it is connected: each of its sessions is told, sealed, and then
// rejected, in that order on the one writer; other phones keep their sessions.
#include <gtest/gtest.h>

#include "remote/pairing.hpp"
#include "remote/sealing.hpp"
#include "store/remote_devices.hpp"
#include "support/event_log.hpp"
#include "support/temp_store.hpp"
#include "support/test_clock.hpp"

namespace ovik::remote {
namespace {

using nlohmann::json;

SessionKeys keys_for(uint8_t seed) {
  Key32 secret{};
  secret[0] = seed;
  std::array<uint8_t, 32> salt{};
  return derive_session_keys(secret, salt);
}

TEST(Revoke, EachLiveSessionOfTheDeviceHearsRemovedThenTheRejectAndGoes) {
  test::TempStore store;
  test::EventLog events;
  RemoteShared shared;
  int announced = 0;
  RemoteHooks hooks;
  hooks.emit_status = [&] { ++announced; };
  RemoteContext ctx{shared, store.db, events, test::instant_clock(), hooks};
  auto phone = pair_remote_device(*store, "Phone", std::string(64, 'a'));
  auto other = pair_remote_device(*store, "Tablet", std::string(64, 'b'));
  ASSERT_TRUE(phone && other);
  {
    std::lock_guard lock(shared.mu);
    shared.writer = std::make_shared<WriterChannel>([] {});
    for (auto [peer, device, seed] : std::vector<std::tuple<std::string, std::string, uint8_t>>{
             {"p1", *phone, 1}, {"p2", *phone, 2}, {"p3", *other, 3}}) {
      shared.sessions[peer].keys = keys_for(seed);
      shared.sessions[peer].device_id = device;
    }
  }
  ASSERT_TRUE(revoke_device(ctx, *phone));

  auto frames = shared.writer->drain();
  ASSERT_EQ(frames.size(), 4u);
  for (size_t i = 0; i < 2; ++i) {
    const std::string peer = i == 0 ? "p1" : "p2";
    json box = json::parse(frames[2 * i]);
    EXPECT_EQ(box["to"], peer);
    SessionKeys phone_keys = keys_for(static_cast<uint8_t>(i + 1));
    EXPECT_EQ(open_as_phone(phone_keys, box["m"]), (json{{"op", "removed"}}));
    EXPECT_EQ(json::parse(frames[2 * i + 1]),
              (json{{"m", {{"t", "reject"}, {"why", "removed"}}}, {"to", peer}}));
  }
  {
    std::lock_guard lock(shared.mu);
    EXPECT_EQ(shared.sessions.size(), 1u);
    EXPECT_TRUE(shared.sessions.contains("p3"));
  }
  EXPECT_EQ(announced, 1);
  auto listed = list_remote_devices(*store);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "Tablet");
}

}  // namespace
}  // namespace ovik::remote
