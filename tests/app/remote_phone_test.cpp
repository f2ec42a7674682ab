// A paired test phone drives the real engine through the whole desktop path: its sealed boxes
// go through the handshake into the request hook of the application's remote control, and the
// sealed answers and list pushes come back, while downloads run from a local server.
#include "remote_fixture.hpp"

#include "engine/scheduler.hpp"
#include "remote/identity.hpp"
#include "store/settings.hpp"
#include "support/remote_direct.hpp"

namespace ovik::app::test {
namespace {

using json = nlohmann::json;

class RemotePhoneTest : public RemoteTest {
 protected:
  // The order is fixed: the base makes the control whose context the link needs, the identity
  // gives the phone the desktop's public key, and an offer must exist before its code can be read.
  // No relay answers in this fixture, so the phone talks through DirectLink.
  void SetUp() override {
    RemoteTest::SetUp();
    ASSERT_TRUE(set_setting(*store.db, "remote_enabled", "true"));
    auto loaded = remote::load_remote_identity(*store.db);
    ASSERT_TRUE(loaded);
    id = *loaded;
    link = std::make_unique<ovik::test::DirectLink>(control->context(), id);
    phone = std::make_unique<ovik::test::TestPhone>(*link, "phone-1", id.public_key);
    ASSERT_TRUE(remote::start_pairing(control->context(), *engine->scheduler().wall_clock));
    ovik::test::PairCode code{};
    {
      // The lock covers just the copy of the code, so the pairing below runs without it.
      std::lock_guard lock(shared.mu);
      code = shared.pending->code;
    }
    auto paired = phone->pair(code, "Pixel");
    ASSERT_TRUE(paired && (*paired)["op"] == "paired") << (paired ? paired->dump() : "no answer");
  }
  // Uses EXPECT because a fatal assertion can't return from a function with a result; a missing
  // answer is recorded as a failure and becomes a null value.
  json ask(json request) {
    auto answer = phone->ask(request);
    EXPECT_TRUE(answer) << request.dump();
    return answer.value_or(json());
  }

  remote::RemoteIdentity id;
  // The phone is built on this link, so the link is declared first and destroyed after it.
  std::unique_ptr<ovik::test::DirectLink> link;
  std::unique_ptr<ovik::test::TestPhone> phone;
  ovik::test::HttpServer server;
};

TEST_F(RemotePhoneTest, ListsAddsStartsPausesAndLimitsThroughSealedBoxes) {
  server.serve("/f/phone.bin", resource(5000));
  json added =
      ask({{"op", "add_links"}, {"text", server.url("/f/phone.bin")}, {"start", true}, {"re", 1}});
  EXPECT_EQ(added, (json{{"added", 1},
                         {"message", "1 download started."},
                         {"op", "ok"},
                         {"re", 1},
                         {"started", 1}}));
  auto rows = list_downloads(*store.db);
  ASSERT_TRUE(rows && rows->size() == 1);
  const std::string download = (*rows)[0].id;
  // The list below must show the final state, so the download has to be finished before it is
  // asked for.
  ASSERT_TRUE(sink.wait_state(download, "complete"));

  json list = ask({{"op", "list"}, {"re", "l"}});
  EXPECT_EQ(list["re"], "l");
  EXPECT_EQ(list["total"], 1);
  EXPECT_EQ(list["downloads"][0]["status"], "complete");
  EXPECT_EQ(list["downloads"][0]["done"], 5000);

  // "re" comes back as it was sent, the number 1 and the text "l" above, and is null when the
  // request had none.
  EXPECT_EQ(ask({{"op", "pause"}, {"ids", {"missing"}}}),
            (json{{"message", "Not found."}, {"op", "error"}, {"re", nullptr}}));
  // 1023 is one below the smallest limit; 1024 is accepted and must reach the running limiter, not
  // just the answer.
  EXPECT_EQ(ask({{"op", "set_limit"}, {"bps", 1023}})["message"],
            "Set a speed limit of at least 1 KB/s.");
  EXPECT_EQ(ask({{"op", "set_limit"}, {"bps", 1024}})["limit"], 1024);
  EXPECT_EQ(engine->limiter()->rate(), 1024u);
}

TEST_F(RemotePhoneTest, ASubscribedPhoneHearsOfChangesOnlyOnTheTick) {
  json first = ask({{"op", "subscribe"}});
  EXPECT_EQ(first["op"], "list");
  // Ticks are called by hand, so the test decides when a push may happen.
  auto tick = control->context().hooks.on_tick;
  ASSERT_TRUE(tick);
  tick();
  EXPECT_FALSE(phone->next()) << "nothing changed since the answer";

  // Written straight to the store: the next tick has to find the change by itself.
  ASSERT_TRUE(set_setting(*store.db, "global_speed_limit_bps", "4096"));
  tick();
  auto pushed = phone->next();
  ASSERT_TRUE(pushed);
  EXPECT_EQ((*pushed)["limit"], 4096);
  // A push answers no request, so it carries no "re".
  EXPECT_FALSE(pushed->contains("re"));
  tick();
  // The changed list has been sent once, and an unchanged one isn't sent again.
  EXPECT_FALSE(phone->next());
}

TEST_F(RemotePhoneTest, OnlyTheLatestOfferPairs) {
  auto code_of_offer = [&] {
    EXPECT_TRUE(remote::start_pairing(control->context(), *engine->scheduler().wall_clock));
    std::lock_guard lock(shared.mu);
    return shared.pending->code;
  };
  // The declarations run in order, so the second offer replaces the first before either code is
  // tried.
  const ovik::test::PairCode first = code_of_offer(), second = code_of_offer();
  ovik::test::TestPhone late(*link, "phone-2", id.public_key);
  // The first code derives other keys: the pair box fails to open and gets no answer.
  EXPECT_FALSE(late.pair(first, "Late"));
  // The second try comes under another peer name, apart from the failed one.
  late.set_peer("phone-3");
  auto answer = late.pair(second, "Late");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["op"], "paired");
}

}  // namespace
}  // namespace ovik::app::test
