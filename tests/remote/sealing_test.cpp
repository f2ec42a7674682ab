// Session keys and sealed boxes. The fixed vectors were computed apart from this code (HKDF by
// HMAC-SHA256, AES-256-GCM by another library) and are the ones the README gives phone developers.
#include "remote/sealing.hpp"

#include <gtest/gtest.h>

namespace ovik::remote {
namespace {

std::string hex(std::span<const uint8_t> b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) (s += d[x >> 4]) += d[x & 15];
  return s;
}

std::vector<uint8_t> unhex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

Key32 key_of(std::string_view h) {
  Key32 k{};
  auto v = unhex(h);
  std::copy(v.begin(), v.end(), k.begin());
  return k;
}

// Secret 00 01 .. 1f, salt 64 65 .. 93 (48 bytes, as for a pairing hello).
SessionKeys vector_keys() {
  Key32 secret{};
  for (int i = 0; i < 32; ++i) secret[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> salt;
  for (int i = 100; i < 148; ++i) salt.push_back(static_cast<uint8_t>(i));
  return derive_session_keys(secret, salt);
}

// The phone's view of a session: the same keys, counters of its own.
SessionKeys phone_side() {
  return vector_keys();
}

TEST(SessionKeys, DeriveTheFixedVectorsAndSealKnownBoxes) {
  auto keys = vector_keys();
  EXPECT_EQ(hex(keys.from_phone),
            "4e69a2de1f2e30acd35a423d0d0d3d771d826eb70033e73128caa43c53397069");
  EXPECT_EQ(hex(keys.to_phone), "2d0099533166a335548a6236ee0b5c8bd60af1f6169c28b2745760321f2ec629");
  EXPECT_EQ(keys.send_counter, 0u);
  EXPECT_EQ(keys.recv_counter, 0u);
  EXPECT_EQ(seal_message(keys, {{"op", "paired"}}),
            (nlohmann::json{
                {"d", "4xms03Yfcdq5e4xUYI8sYLjOddKDP0oOUlj-k_WcQQ"}, {"n", 1}, {"t", "box"}}));
  auto opened = open_box(
      keys, {{"d", "8leKWTfJk0QEr1NqTUl0JzlDo1Fn0gztfc8uLqmuIp58brfq"}, {"n", 7}, {"t", "box"}});
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, (nlohmann::json{{"op", "list"}, {"re", 3}}));
  EXPECT_EQ(keys.recv_counter, 7u);
}

TEST(SessionKeys, X25519AgreesWithTheRfcAndRefusesLowOrderPoints) {
  // RFC 7748 section 6.1.
  auto shared =
      x25519_shared(key_of("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"),
                    key_of("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  ASSERT_TRUE(shared);
  EXPECT_EQ(hex(*shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  Key32 zero{}, one{};
  one[0] = 1;
  EXPECT_FALSE(x25519_shared(
      key_of("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"), zero));
  EXPECT_FALSE(x25519_shared(
      key_of("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"), one));
}

TEST(SealedBox, CountersRunFromOneAndOnlyForward) {
  auto desktop = vector_keys();
  auto phone = phone_side();
  EXPECT_EQ(seal_message(desktop, {{"a", 1}})["n"], 1);
  auto second = seal_message(desktop, {{"a", 2}});
  EXPECT_EQ(second["n"], 2);
  EXPECT_EQ(open_as_phone(phone, second), (nlohmann::json{{"a", 2}}));
  EXPECT_FALSE(open_as_phone(phone, second));  // a replay, on the phone's side too

  auto b1 = seal_as_phone(phone, {{"op", "x"}});
  auto b2 = seal_as_phone(phone, {{"op", "y"}});
  ASSERT_TRUE(open_box(desktop, b2));
  EXPECT_EQ(desktop.recv_counter, 2u);
  EXPECT_EQ(open_box(desktop, b1).error(), OpenFailure::Failed);  // reordered: older than the last
  EXPECT_EQ(open_box(desktop, b2).error(), OpenFailure::Failed);  // replayed
  phone.send_counter += 4;
  auto b7 = seal_as_phone(phone, {{"op", "z"}});
  EXPECT_EQ(b7["n"], 7);
  ASSERT_TRUE(open_box(desktop, b7));  // gaps are allowed
  EXPECT_EQ(desktop.recv_counter, 7u);
}

TEST(SealedBox, ForgedBoxesFailAndMalformedOnesAreIgnored) {
  auto good = [] {
    auto phone = phone_side();
    return seal_as_phone(phone, {{"op", "list"}});
  }();
  auto with = [&](const char* key, nlohmann::json v) {
    auto b = good;
    b[key] = v;
    return b;
  };
  std::string d = good["d"];
  std::string flipped = d;
  flipped[3] = flipped[3] == 'A' ? 'B' : 'A';
  auto sealed_with = [](bool desktop_direction) {
    auto keys = phone_side();
    return desktop_direction ? seal_message(keys, {{"op", "list"}})
                             : seal_as_phone(keys, {{"op", "list"}});
  };
  Key32 other_secret{};
  other_secret.fill(3);
  auto foreign = derive_session_keys(other_secret, std::vector<uint8_t>(32, 1));

  struct Case {
    const char* what;
    nlohmann::json box;
    std::optional<OpenFailure> want;  // nullopt: opens
  };
  const Case cases[] = {
      {"as sealed", good, std::nullopt},
      {"n zero", with("n", 0), OpenFailure::Failed},
      {"one character of d changed", with("d", flipped), OpenFailure::Failed},
      {"d not base64url", with("d", d + "="), OpenFailure::Failed},
      {"d empty", with("d", ""), OpenFailure::Failed},
      {"sealed with the desktop's label and key", sealed_with(true), OpenFailure::Failed},
      {"another session's key", seal_as_phone(foreign, {{"op", "list"}}), OpenFailure::Failed},
      {"n a string", with("n", "1"), OpenFailure::Malformed},
      {"n negative", with("n", -1), OpenFailure::Malformed},
      {"n a fraction", with("n", 1.5), OpenFailure::Malformed},
      {"n beyond 64 bits",
       nlohmann::json::parse(R"({"d":"AAAA","n":18446744073709551616,"t":"box"})"),
       OpenFailure::Malformed},
      {"d missing", nlohmann::json{{"n", 1}, {"t", "box"}}, OpenFailure::Malformed},
      {"d a number", with("d", 5), OpenFailure::Malformed},
  };
  for (const auto& c : cases) {
    auto desktop = vector_keys();
    auto r = open_box(desktop, c.box);
    if (!c.want) {
      EXPECT_TRUE(r) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), *c.want) << c.what;
      EXPECT_EQ(desktop.recv_counter, 0u) << c.what;
    }
  }
}

TEST(SealedBox, ATextThatIsNotJsonStillTakesItsCounter) {
  auto desktop = vector_keys();
  // "not json" sealed with the phone-to-desktop key of the vector at n = 3.
  auto opened =
      open_box(desktop, {{"d", "ngfFkULmnv2neoiOt6RcZN05_jvDm1z1"}, {"n", 3}, {"t", "box"}});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), OpenFailure::Failed);
  EXPECT_EQ(desktop.recv_counter, 3u);
}

}  // namespace
}  // namespace ovik::remote
