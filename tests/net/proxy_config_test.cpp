/*
 * Checks how a typed proxy form becomes a stored setting. validate_proxy_config turns a ProxyInput
 * into a ProxyConfig or one sentence for the user, the encode and decode pair carries that config
 * through JSON text, and proxy_input_from_json reads the form itself. Errors from validation are
 * compared whole, so a changed wording fails here. The tests share no state, and some inputs hold
 * two faults at once to pin which check runs first.
 */
#include <gtest/gtest.h>

#include "net/proxy.hpp"

namespace ovik {
namespace {

constexpr const char* kTypeAddress = "Type the proxy's address, like socks5://127.0.0.1:1080.";
constexpr const char* kKinds = "The proxy must be http://, https://, socks5:// or socks5h://.";
constexpr const char* kPort = "Add the proxy's port, like :8080.";
constexpr const char* kCredentials =
    "Put the user name and password in their own boxes, not in the address.";
constexpr const char* kMode = "Unknown proxy mode.";
constexpr const char* kBypass =
    "Each address that skips the proxy must be a host, *.domain or an IP range.";
constexpr const char* kTooMany = "Up to 100 addresses can skip the proxy.";

// The user name is left empty and the password nullopt, so a test that needs a user name sets it
// on the returned value.
ProxyInput input(std::string mode, std::string url, std::vector<std::string> bypass = {}) {
  return ProxyInput{std::move(mode), std::move(url), "", std::move(bypass), std::nullopt};
}

TEST(ValidateProxyConfig, AddressesAndModes) {
  const struct {
    ProxyInput in;
    const char* url_or_error;  // the stored url on success, else the sentence
    bool ok;
  } cases[] = {
      {input("manual", "192.168.1.10:3128"), "http://192.168.1.10:3128", true},
      {input("manual", "  socks5://127.0.0.1:1080\t"), "socks5://127.0.0.1:1080", true},
      {input("manual", "SOCKS5H://proxy.lan:1080"), "SOCKS5H://proxy.lan:1080", true},
      {input("manual", "http://192.168.1.10"), "http://192.168.1.10", true},
      {input("manual", "https://proxy.example"), "https://proxy.example", true},
      {input("manual", "socks5://192.168.1.10"), kPort, false},
      {input("manual", "http://:8080"), "\"http://:8080\" isn't a proxy address.", false},
      {input("manual", "ftp://192.168.1.10:21"), kKinds, false},
      {input("manual", "http://user:pw@proxy.lan:3128"), kCredentials, false},
      {input("manual", "http://user@proxy.lan:3128"), kCredentials, false},
      {input("manual", "http://:pw@proxy.lan:3128"), kCredentials, false},
      {input("manual", " \u00a0 "), kTypeAddress, false},
      {input("manual", "proxy lan:3128"), "\"http://proxy lan:3128\" isn't a proxy address.",
       false},
      {input("System", ""), kMode, false},
      {input("", ""), kMode, false},
      {input("none", "  kept as typed  "), "kept as typed", true},
      {input("system", "not checked ::"), "not checked ::", true},
  };
  for (const auto& c : cases) {
    auto r = validate_proxy_config(c.in);
    // Stops the test on a mismatch, because r->url needs a value and r.error() needs a failure.
    ASSERT_EQ(r.has_value(), c.ok) << c.in.mode << " " << c.in.url;
    if (c.ok) {
      EXPECT_EQ(r->url, c.url_or_error);
      // The mode must turn back into the very word that was typed. Names are matched with case,
      // which is why "System" is refused above.
      EXPECT_EQ(kProxyModes.text(r->mode), c.in.mode);
    } else {
      EXPECT_EQ(r.error(), AppError::other(c.url_or_error)) << c.in.url;
    }
  }
}

TEST(ValidateProxyConfig, BypassList) {
  // Entries are trimmed and blank ones dropped, so six typed entries leave four in their typed
  // order.
  auto ok = validate_proxy_config(
      input("system", "", {" 10.0.0.0/8 ", "*.lan", "", "   ", "localhost", "fe80::1"}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->bypass, (std::vector<std::string>{"10.0.0.0/8", "*.lan", "localhost", "fe80::1"}));

  for (auto bad : {"fe80::/10", "two words", "a\u2003b"}) {
    // The list is checked in every mode, unlike the address, which matters only in manual mode.
    for (auto mode : {"none", "system", "manual"}) {
      auto r = validate_proxy_config(input(mode, "http://p.lan:3128", {"ok.lan", bad}));
      ASSERT_FALSE(r) << bad;
      EXPECT_EQ(r.error(), AppError::other(kBypass));
    }
  }
  // The limit is inclusive and repeated entries are allowed: 100 copies of one host pass, and the
  // 101st entry fails.
  std::vector<std::string> hundred(100, "h.lan");
  EXPECT_TRUE(validate_proxy_config(input("none", "", hundred)));
  hundred.push_back("one-more.lan");
  auto r = validate_proxy_config(input("none", "", hundred));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::other(kTooMany));
  // The per-entry check comes first.
  hundred.push_back("bad entry");
  EXPECT_EQ(validate_proxy_config(input("none", "", hundred)).error(), AppError::other(kBypass));
  // The user name is trimmed; a bad address is found before the bypass list.
  ProxyInput named = input("manual", "ftp://x:1", {"bad entry"});
  named.username = "  me ";
  EXPECT_EQ(validate_proxy_config(named).error(), AppError::other(kKinds));
  named.url = "x:1";
  EXPECT_EQ(validate_proxy_config(named).error(), AppError::other(kBypass));
  named.bypass.clear();
  EXPECT_EQ(validate_proxy_config(named)->username, "me");
}

TEST(ProxySetting, CompactJsonInFieldOrderAndStrictReading) {
  const ProxyConfig defaults;
  // Compared byte for byte, so reordering the fields or adding a space to the stored text fails
  // here.
  EXPECT_EQ(encode_proxy_setting(defaults),
            R"({"mode":"system","url":"","username":"","bypass":["localhost","127.0.0.1"]})");
  ProxyConfig manual{ProxyMode::Manual, "socks5://127.0.0.1:1080", "me", {"*.lan"}};
  EXPECT_EQ(decode_proxy_setting(encode_proxy_setting(manual)), manual);

  // Reading accepts another key order, spaces around the object and an unknown key such as
  // "extra".
  EXPECT_EQ(
      decode_proxy_setting(R"( {"bypass":[],"username":"u","url":"x","mode":"none","extra":1} )"),
      (ProxyConfig{ProxyMode::None, "x", "u", {}}));
  // What reading does not accept: a missing key, a wrong type, an unknown mode word, a repeated
  // key, text after the object, or something other than an object. Each gives nullopt, never a
  // half-filled config.
  for (auto unreadable : {
           R"({"mode":"none","url":"","username":""})",
           R"({"mode":"none","url":"","username":"","bypass":"a"})",
           R"({"mode":"none","url":"","username":"","bypass":[1]})",
           R"({"mode":1,"url":"","username":"","bypass":[]})",
           R"({"mode":"Manual","url":"h:1","username":"","bypass":[]})",
           R"({"mode":"none","mode":"manual","url":"","username":"","bypass":[]})",
           R"({"mode":"none","url":"","username":"","bypass":[]} x)",
           R"(["none","","",[]])",
           "not json",
       }) {
    EXPECT_EQ(decode_proxy_setting(unreadable), std::nullopt) << unreadable;
  }
}

TEST(ProxyInputJson, PasswordStatesAndNamedErrors) {
  auto absent = proxy_input_from_json(
      nlohmann::json::parse(R"({"mode":"manual","url":"h:1","username":"","bypass":[]})"));
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->password, std::nullopt);
  // A null password reads the same as a missing one, while "" stays an empty string. The two must
  // stay apart, because saving keeps the stored password for nullopt and removes it for "".
  auto null = proxy_input_from_json(nlohmann::json::parse(
      R"({"mode":"manual","url":"h:1","username":"","bypass":[],"password":null})"));
  EXPECT_EQ(null->password, std::nullopt);
  auto empty = proxy_input_from_json(nlohmann::json::parse(
      R"({"mode":"manual","url":"h:1","username":"","bypass":[],"password":""})"));
  EXPECT_EQ(empty->password, "");

  // A password of the wrong type, a missing user name and a value that is no object. Each error
  // has to name ProxyInput.
  for (auto bad : {R"({"mode":"manual","url":"h:1","username":"","bypass":[],"password":5})",
                   R"({"mode":"manual","url":"h:1","bypass":[]})", R"("manual")"}) {
    auto r = proxy_input_from_json(nlohmann::json::parse(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().text().find("ProxyInput"), std::string::npos) << r.error().text();
  }

  // The config's fields and the two flags end up side by side in one flat object, with the flags
  // last.
  const ProxyView view{ProxyConfig{}, true, false};
  EXPECT_EQ(proxy_view_to_json(view).dump(),
            R"({"mode":"system","url":"","username":"","bypass":["localhost","127.0.0.1"],)"
            R"("hasPassword":true,"inUse":false})");
}

}  // namespace
}  // namespace ovik
