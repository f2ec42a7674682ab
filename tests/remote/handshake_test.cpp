// Hellos, pairing and the routing of sealed boxes, straight through handle_relay_frame.
#include "remote/handshake.hpp"

#include <gtest/gtest.h>

#include "remote/relay.hpp"
#include "store/remote_devices.hpp"
#include "support/event_log.hpp"
#include "support/remote_direct.hpp"
#include "support/temp_store.hpp"
#include "support/test_clock.hpp"

namespace ovik::remote {
namespace {

using namespace std::chrono_literals;
using test::DirectLink;
using test::PairCode;
using test::TestPhone;
using json = nlohmann::json;

// Tests build a Desktop around a temporary store and a clock they move by hand, then let one or
// more TestPhone objects talk to it over its DirectLink. A phone says hello, gets a welcome with a
// salt, and from then on sends sealed boxes. A pair box binds its session to a stored device, and
// later boxes go to the request hook. A test then checks what the phone was answered and what is
// left in the shared state, the store, the event log and the status counter. A pairing hello needs
// an open offer first, or it is rejected as expired.
PairCode code_of(uint8_t b) {
  PairCode c{};
  c.fill(b);
  return c;
}

// Rejections travel in the clear, outside any box, so a phone without working keys can still read
// them.
json reject(std::string_view why) {
  return {{"t", "reject"}, {"why", why}};
}

// The members are built in the order they are declared, and ctx takes shared, the store, the
// events and the clock, so it has to stay below them. The identity is loaded in the constructor
// body, before a phone can be given its public key.
struct Desktop {
  Desktop() {
    auto loaded = load_remote_identity(*store);
    EXPECT_TRUE(loaded);
    id = *loaded;
    ctx.hooks.emit_status = [this] { ++status_emits; };
    ctx.hooks.computer_name = [] { return std::string("Desk"); };
    // The request is recorded before the answer is chosen, so a failing one is counted too. The op
    // "fail" stands for a handler error, and other requests are echoed back.
    ctx.hooks.handle_request = [this](const PeerRequest& r) -> Result<json> {
      requests.push_back(r);
      if (r.op == "fail") return fail(AppError::not_found());
      return json{{"op", "ok"}, {"echo", r.request}};
    };
  }
  // Puts the offer straight into the shared state, with the 300 s life that start_pairing gives
  // it. The deadline comes from the test clock, so only advance can make it lapse. An earlier
  // offer is overwritten and its failure count starts again at 0.
  void offer(const PairCode& code) {
    std::lock_guard lock(shared.mu);
    shared.pending = PendingPairing{code, clock->now() + 300s, 0};
  }
  bool has_session(const std::string& peer) {
    std::lock_guard lock(shared.mu);
    return shared.sessions.contains(peer);
  }
  // Returns a copy taken under the mutex, so the caller can look at it after the lock is gone.
  std::optional<PendingPairing> pending() {
    std::lock_guard lock(shared.mu);
    return shared.pending;
  }
  // The phone gets the desktop's public key up front, as it would from the pairing link, but isn't
  // known to the store yet.
  TestPhone phone(std::string peer) { return TestPhone(link, std::move(peer), id.public_key); }
  // A phone paired under `peer`, its session bound.
  TestPhone paired(std::string peer, const std::string& name = "Test phone") {
    auto p = phone(std::move(peer));
    offer(code_of(42));
    auto answer = p.pair(code_of(42), name);
    EXPECT_TRUE(answer && (*answer)["op"] == "paired") << (answer ? answer->dump() : "no answer");
    return p;
  }

  test::TempStore store;
  test::EventLog events;
  std::shared_ptr<test::TestClock> clock = test::instant_clock();
  RemoteShared shared;
  RemoteContext ctx{shared, store.db, events, clock, {}};
  RemoteIdentity id;
  DirectLink link{ctx, id};
  // Pairing raises this by one as well, so tests that start from a paired phone compare it with a
  // value saved beforehand.
  int status_emits = 0;
  std::vector<PeerRequest> requests;
};

TEST(Pairing, TheRightCodePairsBindsAndAnnounces) {
  Desktop d;
  auto p = d.phone("peer-1");
  d.offer(code_of(7));
  auto welcome = p.hello(code_of(7));
  ASSERT_TRUE(welcome);
  EXPECT_EQ((*welcome)["t"], "welcome");
  EXPECT_EQ(b64url_decode((*welcome)["salt"].get<std::string>())->size(), 16u);
  // The spaces around the name are there to be trimmed before it is stored and announced, and re
  // must come back unchanged in the answer.
  auto answer = p.ask({{"name", "  Pixel 9  "}, {"op", "pair"}, {"re", 5}});
  ASSERT_TRUE(answer);
  auto found = find_remote_device(*d.store, p.key_hash());
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(*answer,
            (json{{"computer", "Desk"}, {"deviceId", **found}, {"op", "paired"}, {"re", 5}}));
  EXPECT_FALSE(d.pending());  // consumed
  EXPECT_EQ(
      d.events.events().back(),
      (std::pair<std::string, json>{"remote:paired", {{"id", **found}, {"name", "Pixel 9"}}}));
  EXPECT_EQ(d.status_emits, 1);
  // Bound: the next box is a request.
  auto reply = p.ask({{"op", "list"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["op"], "ok");
  // A request without re is answered with an explicit null, not with the field left out.
  EXPECT_EQ((*reply)["re"], nullptr);
  ASSERT_EQ(d.requests.size(), 1u);
  EXPECT_EQ(d.requests[0].device_id, **found);
  EXPECT_EQ(d.requests[0].peer, "peer-1");
}

// The failures are counted on the offer, not on a session: the five wrong codes come from five
// different peers and still add up.
TEST(Pairing, FiveWrongCodesWithdrawTheOffer) {
  Desktop d;
  d.offer(code_of(1));
  for (int i = 1; i <= 5; ++i) {
    auto p = d.phone("wrong-" + std::to_string(i));
    auto w = p.hello(code_of(2));  // the hello itself cannot tell
    ASSERT_TRUE(w && (*w)["t"] == "welcome") << i;
    // This is the first box sealed with keys that depend on the code, so it is where a wrong code
    // shows. The desktop can't open it, drops the session and counts one failure.
    p.send({{"op", "pair"}});
    EXPECT_FALSE(p.next()) << "a failed box is never answered";
    EXPECT_FALSE(d.has_session(p.peer()));
    // After the fifth failure the offer is gone and there is no count to read, so the check stops
    // at 4.
    if (i < 5) {
      EXPECT_EQ(d.pending()->failures, i);
    }
  }
  EXPECT_FALSE(d.pending());
  auto right = d.phone("right");
  // Even the right code is refused now, with the same answer as for an offer that ran out.
  EXPECT_EQ(right.hello(code_of(1)), reject("expired"));
  EXPECT_FALSE(d.has_session("right"));
}

TEST(Pairing, AnOfferPastItsDeadlineAnswersExpired) {
  Desktop d;
  d.offer(code_of(3));
  auto late = d.phone("late");
  // One second inside the 300 s life of the offer, so a hello still gets a welcome.
  d.clock->advance(299s);
  auto early = d.phone("early");
  ASSERT_EQ(early.hello(code_of(3)).value()["t"], "welcome");
  d.clock->advance(2s);  // 301 s after the offer
  EXPECT_EQ(late.hello(code_of(3)), reject("expired"));
  // A session made in time whose pair box comes too late.
  EXPECT_EQ(early.ask({{"op", "pair"}}), reject("expired"));
  // The refused pair box ends the session and leaves no device behind.
  EXPECT_FALSE(d.has_session("early"));
  EXPECT_EQ(find_remote_device(*d.store, early.key_hash()).value(), std::nullopt);
}

// A hello doesn't use up the offer, so both phones are welcomed. The first pair box consumes it,
// and the second phone then finds nothing pending.
TEST(Pairing, TwoPhonesOnOneOfferOnlyTheFirstPairs) {
  Desktop d;
  d.offer(code_of(9));
  auto a = d.phone("a");
  auto b = d.phone("b");
  ASSERT_EQ(a.hello(code_of(9)).value()["t"], "welcome");
  ASSERT_EQ(b.hello(code_of(9)).value()["t"], "welcome");
  EXPECT_EQ(a.ask({{"op", "pair"}}).value()["op"], "paired");
  EXPECT_EQ(b.ask({{"op", "pair"}}), reject("expired"));
}

TEST(Pairing, APairingSessionActsOnlyOnPair) {
  Desktop d;
  d.offer(code_of(4));
  auto p = d.phone("p");
  ASSERT_EQ(p.hello(code_of(4)).value()["t"], "welcome");
  // The keys are right and the box opens, but an unpaired phone may not make requests. It gets
  // silence, and its session stays so that it can still pair.
  p.send({{"op", "list"}});
  EXPECT_FALSE(p.next());
  EXPECT_TRUE(d.requests.empty());
  EXPECT_TRUE(d.has_session("p"));
  EXPECT_EQ(p.ask({{"op", "pair"}}).value()["op"], "paired");
}

TEST(Pairing, PairingAKnownKeyAgainKeepsItsDeviceId) {
  Desktop d;
  auto p = d.paired("first", "Old name");
  auto id = find_remote_device(*d.store, p.key_hash()).value().value();
  ASSERT_TRUE(revoke_remote_device(*d.store, id));
  // The same key pair under a new relay peer: the device is recognised by the hash of its key, not
  // by the peer name.
  p.set_peer("second");
  d.offer(code_of(5));
  auto again = p.pair(code_of(5), "New name");
  ASSERT_TRUE(again);
  // Pairing brings the revoked row back under its old id, and the name is taken from the new pair
  // box.
  EXPECT_EQ((*again)["deviceId"], id);
  EXPECT_EQ(list_remote_devices(*d.store).value().at(0).name, "New name");
}

TEST(Hello, ReturningRevokedUnknownAndMalformed) {
  Desktop d;
  auto known = d.paired("k1");
  const int emits = d.status_emits;
  // A paired phone that reconnects gets a new peer name and says hello without a code. Its stored
  // key is enough to bind the session at once, which counts as a status change.
  known.set_peer("k2");
  EXPECT_EQ(known.hello().value()["t"], "welcome");
  EXPECT_EQ(d.status_emits, emits + 1);
  EXPECT_TRUE(list_remote_devices(*d.store).value().at(0).last_seen_at);

  auto stranger = d.phone("s");
  // An unknown key gets the same answer as a revoked one.
  EXPECT_EQ(stranger.hello(), reject("removed"));

  // A real key and a salt of the right length, so each case below goes wrong in just the field it
  // names.
  auto pub = b64url_encode(stranger.public_key());
  auto salt16 = b64url_encode(std::vector<uint8_t>(16, 1));
  // An empty answer means that the desktop stays silent.
  struct Case {
    const char* what;
    json hello;
    std::optional<json> answer;
  };
  const Case cases[] = {
      {"salt of 15 bytes",
       {{"t", "hello"},
        {"pub", pub},
        {"salt", b64url_encode(std::vector<uint8_t>(15, 1))},
        {"pair", true}},
       std::nullopt},
      {"pub of 31 bytes",
       {{"t", "hello"}, {"pub", b64url_encode(std::vector<uint8_t>(31, 1))}, {"salt", salt16}},
       std::nullopt},
      {"pub not a string", {{"t", "hello"}, {"pub", 5}, {"salt", salt16}}, std::nullopt},
      {"pair false is a returning phone",
       {{"t", "hello"}, {"pub", pub}, {"salt", salt16}, {"pair", false}},
       reject("removed")},
      {"pair a string is a returning phone",
       {{"t", "hello"}, {"pub", pub}, {"salt", salt16}, {"pair", "true"}},
       reject("removed")},
  };
  // With an offer open, a hello taken for a pairing one would be welcomed. The "removed" answers
  // therefore show that pair must be the boolean true, and that the text "true" doesn't count.
  d.offer(code_of(1));
  for (const auto& c : cases) {
    d.link.send_from("m", c.hello);
    auto got = d.link.next_to_peer("m", 0ms);
    EXPECT_EQ(got ? std::optional<json>((*got)["m"]) : std::nullopt, c.answer) << c.what;
    EXPECT_FALSE(d.has_session("m")) << c.what;
  }

  // A low-order public key cannot agree a secret.
  d.link.send_from("z", {{"t", "hello"},
                         {"pub", b64url_encode(std::vector<uint8_t>(32, 0))},
                         {"salt", salt16},
                         {"pair", true}});
  EXPECT_EQ(d.link.next_to_peer("z", 0ms).value()["m"], reject("bad key"));
  EXPECT_FALSE(d.has_session("z"));

  // Revoked: the hello no longer finds it.
  auto id = find_remote_device(*d.store, known.key_hash()).value().value();
  ASSERT_TRUE(revoke_remote_device(*d.store, id));
  known.set_peer("k3");
  EXPECT_EQ(known.hello(), reject("removed"));
}

TEST(Boxes, ReplayedReorderedAndTamperedBoxesAreNeverActedOn) {
  Desktop d;
  auto p = d.paired("p");
  // The pair box had number 1, so these three carry 2, 3 and 4.
  auto b1 = p.seal({{"op", "one"}});
  auto b2 = p.seal({{"op", "two"}});
  auto tampered = p.seal({{"op", "three"}});
  std::string text = tampered["d"];
  // Swaps the first character for another letter, so the text still decodes and the box fails on
  // its seal instead.
  text[0] = text[0] == 'A' ? 'B' : 'A';
  tampered["d"] = text;
  // Number 3 arrives before 2 and is accepted, since gaps are allowed. From then on 3 is a replay
  // and 2 is too old, although 2 was never delivered.
  p.send_box(b2);
  ASSERT_TRUE(p.next());
  for (const json& bad : {b2, b1, tampered}) {
    p.send_box(bad);
    EXPECT_FALSE(p.next()) << bad.dump();
  }
  ASSERT_EQ(d.requests.size(), 1u);
  EXPECT_EQ(d.requests[0].op, "two");
  // The bound session survives the failed boxes.
  EXPECT_EQ(p.ask({{"op", "four"}}).value()["op"], "ok");
  EXPECT_EQ(d.requests.size(), 2u);
}

TEST(Boxes, AnswersCarryReAndErrorsTheirMessage) {
  Desktop d;
  auto p = d.paired("p");
  EXPECT_EQ(p.ask({{"op", "x"}}).value()["re"], nullptr);
  // re may be any JSON value, here an object, and is handed back as it came.
  EXPECT_EQ(p.ask({{"op", "x"}, {"re", {{"k", 1}}}}).value()["re"], (json{{"k", 1}}));
  EXPECT_EQ(p.ask({{"op", "fail"}, {"re", 8}}),
            (json{{"message", "Not found."}, {"op", "error"}, {"re", 8}}));
  // Without a handler the request is answered with an error. Calling an empty std::function would
  // throw.
  d.ctx.hooks.handle_request = nullptr;
  EXPECT_EQ(p.ask({{"op", "list"}}),
            (json{{"message", "Unknown request."}, {"op", "error"}, {"re", nullptr}}));
}

TEST(Boxes, ABoundDeviceThatStopsBeingFoundIsRemoved) {
  Desktop d;
  auto p = d.paired("p");
  auto id = find_remote_device(*d.store, p.key_hash()).value().value();
  // Revoked behind the session's back (another copy of the program on the same store).
  ASSERT_TRUE(revoke_remote_device(*d.store, id));
  // The device is looked up again when a box arrives, so a bound session alone doesn't let a
  // request through to the hook.
  EXPECT_EQ(p.ask({{"op", "list"}}), reject("removed"));
  EXPECT_FALSE(d.has_session("p"));
  EXPECT_TRUE(d.requests.empty());
}

TEST(Boxes, ANewHelloStartsTheCountersAgain) {
  Desktop d;
  auto p = d.paired("p");
  p.ask({{"op", "x"}});
  ASSERT_EQ(p.hello().value()["t"], "welcome");
  auto box = p.seal({{"op", "y"}});
  // The pair box and the first request used 1 and 2. The new hello brings new keys, so numbering
  // starts at 1 again.
  EXPECT_EQ(box["n"], 1);
  p.send_box(box);
  auto answer = d.link.next_to_peer("p", 0ms);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer.value()["m"]["n"], 1);  // the desktop's counter starts again too
  // The two requests are "x" and "y"; the pair box doesn't reach the hook.
  EXPECT_EQ(d.requests.size(), 2u);
}

TEST(Gone, EndsTheSessionAndAnnouncesOnlyBoundOnes) {
  Desktop d;
  auto bound = d.paired("b");
  d.offer(code_of(6));
  auto pairing = d.phone("q");
  ASSERT_EQ(pairing.hello(code_of(6)).value()["t"], "welcome");
  // Taken after the pairing hello, so that the checks below see only what the gone frames cause.
  int emits = d.status_emits;
  d.link.send_text(R"({"from":"q","gone":true})");
  EXPECT_FALSE(d.has_session("q"));
  // A session that never got past pairing wasn't shown as connected, so its end changes nothing in
  // the status.
  EXPECT_EQ(d.status_emits, emits);
  d.link.send_text(R"({"from":"nobody","gone":true})");
  EXPECT_EQ(d.status_emits, emits);
  d.link.send_text(R"({"from":"b","gone":true})");
  EXPECT_FALSE(d.has_session("b"));
  EXPECT_EQ(d.status_emits, emits + 1);
  // The phone still holds its keys, but the desktop has forgotten the session and drops the box
  // without an answer.
  bound.send({{"op", "list"}});
  EXPECT_FALSE(bound.next());
  EXPECT_TRUE(d.requests.empty());
}

TEST(RelayFrames, OtherKindsAndBrokenFramesAreIgnored) {
  Desktop d;
  auto p = d.paired("p");
  // The frames that name p must leave its session alone: a gone that isn't the boolean true
  // doesn't end it.
  for (std::string frame :
       {R"(not json)", R"([1,2])", R"({"m":{"t":"hello"}})", R"({"from":5,"m":{"t":"box"}})",
        R"({"from":"p","m":{"t":"welcome","salt":"AAAA"}})", R"({"from":"p","m":{"t":"reject"}})",
        R"({"from":"p","m":"box"})", R"({"from":"p","gone":"yes"})"}) {
    d.link.send_text(frame);
    EXPECT_TRUE(d.link.pending().empty()) << frame;
    EXPECT_TRUE(d.has_session("p")) << frame;
  }
}

TEST(RelayFrames, FramesAndBoxesNestedFarTooDeepAreRefusedAndThePhoneIsServedOn) {
  Desktop d;
  auto p = d.paired("p");
  // About 400 KB: far below any size limit, far deeper than any message.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // The nesting sits in a different field each time, the last one a field that has no meaning, so
  // the depth limit has to hold for the whole frame.
  for (const std::string& frame : {
           R"({"from":"d","m":{"t":"hello","pub":)" + deep + R"(,"salt":"x"}})",
           R"({"from":"p","m":{"t":"box","n":2,"d":)" + deep + "}}",
           R"({"from":"p","gone":)" + deep + "}",
           R"({"from":"p","m":{"t":"box"},"x":)" + deep + "}",
       }) {
    d.link.send_text(frame);
    EXPECT_TRUE(d.link.pending().empty()) << frame.substr(0, 40);
    EXPECT_TRUE(d.has_session("p")) << frame.substr(0, 40);
  }
  // A sealed message that deep fails like one that is no JSON; the bound session goes on.
  p.send_box(seal_text_as_phone(p.keys(), R"({"op":"list","re":)" + deep + "}"));
  EXPECT_FALSE(p.next());
  EXPECT_EQ(p.ask({{"op", "list"}}).value()["op"], "ok");
  // Only the last request was counted; the deep one never reached the hook.
  EXPECT_EQ(d.requests.size(), 1u);
}

TEST(DeviceName, IsTrimmedCutAndDefaulted) {
  // The limit is 60 characters. In the accented case 66 characters become 60, which is 61 bytes
  // because the first one takes two. A missing, blank or non-text name becomes "Phone".
  const std::pair<json, std::string> cases[] = {
      {"  Pixel  ", "Pixel"},
      {"\u3000Tab\t", "Tab"},
      {std::string(100, 'x'), std::string(60, 'x')},
      {std::string(70, 'x') + "", std::string(60, 'x')},
      {"\xc3\xa9" + std::string(65, 'e'),
       "\xc3\xa9" + std::string(59, 'e')},  // characters, not bytes
      {"", "Phone"},
      {"   ", "Phone"},
      {nullptr, "Phone"},
      {5, "Phone"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(device_name(in), want) << in.dump();
}

TEST(KeyHash, IsTheSha256InLowerCaseHex) {
  // This is the well-known digest of empty input, so it also shows that zero bytes are accepted.
  EXPECT_EQ(key_hash(std::vector<uint8_t>{}),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace ovik::remote
