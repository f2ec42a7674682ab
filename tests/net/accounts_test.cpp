/*
 * Checks how a typed site address is reduced to a bare host, which hosts a domain covers, and what
 * an account looks like as JSON. The first two tests run tables of input and expected result. The
 * last puts an account in a temporary store, sends its state to a recording sink, then reads the
 * same row back to build the expected text, so the event and the record are both held against one
 * stored state.
 */
#include "net/accounts.hpp"

#include <gtest/gtest.h>

#include "support/account_fixture.hpp"
#include "support/temp_store.hpp"

namespace ovik {
namespace {

TEST(NormalizeSiteHost, TypedSitesBecomeTheBareHost) {
  const std::string long_ok = std::string(249, 'a') + ".com";   // 253 bytes
  const std::string too_long = std::string(250, 'a') + ".com";  // 254 bytes
  const struct {
    std::string typed;
    // One entry points into long_ok, so that string must be declared before the table and stay
    // unchanged while the loop runs.
    const char* host;  // nullptr: refused
  } cases[] = {
      {"  https://Ann@Files.Example.COM:8443/path?q#f ", "files.example.com"},
      {"*.example.com", "example.com"},
      {"*.*..example.com.", "example.com"},
      {"http://example.com", "example.com"},
      {"https://http://example.com/", "example.com"},
      {"localhost", "localhost"},
      {"http://localhost:8080", "localhost"},
      {long_ok, long_ok.c_str()},
      {too_long, nullptr},
      {"intranet", nullptr},
      {"my_site.com", nullptr},
      {"bücher.de", nullptr},
      {"", nullptr},
      {" \t ", nullptr},
  };
  for (const auto& c : cases) {
    auto r = normalize_site_host(c.typed);
    if (!c.host) {
      ASSERT_FALSE(r) << c.typed;
      EXPECT_EQ(r.error().code(), "other");
      EXPECT_EQ(r.error().message(), "Type the site's address, like example.com.");
    } else {
      ASSERT_TRUE(r) << c.typed;
      EXPECT_EQ(*r, c.host);
    }
  }
}

// A match needs whole labels: badexample.com ends in example.com but has no dot before it, so it
// isn't covered. Letter case and a trailing dot make no difference, and the parent com is outside.
TEST(HostInDomain, CoversTheHostAndItsSubdomainsOnly) {
  const struct {
    const char* host;
    bool covered;
  } cases[] = {
      {"example.com", true},       {"a.b.example.com", true}, {"example.com.", true},
      {"EXAMPLE.Com", true},       {"badexample.com", false}, {"com", false},
      {"example.com.evil", false},
  };
  for (const auto& c : cases) EXPECT_EQ(host_in_domain("example.com", c.host), c.covered) << c.host;
}

TEST(SiteAccountJson, TwelveKeysNoSecretsAndSortedInEvents) {
  test::TempStore s;
  ASSERT_TRUE(s.db);
  test::add_account(*s, {.id = "a1",
                         .host = "example.com",
                         .kind = SiteAuthKind::Cookies,
                         .secret = "sid=very-secret",
                         .user_agent = "UA/9"});
  test::RecordingSink sink;
  emit_account_state(*s, sink, "a1");
  emit_account_state(*s, sink, "gone");  // an id without a row sends nothing
  auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "account:state");
  const std::string dumped = events[0].second.dump();
  EXPECT_EQ(dumped.find("very-secret"), std::string::npos);
  EXPECT_EQ(dumped.find("UA/9"), std::string::npos);
  const auto row = get_site_account(*s, "a1").value();
  // Doubled braces are fmt's escape for literal ones; the lone {} takes created_at from the stored
  // row, since the test doesn't choose that time. The keys stand in alphabetical order.
  EXPECT_EQ(
      dumped,
      fmt::format(R"({{"authKind":"cookies","checkUrl":null,"createdAt":{},"enabled":true,)"
                  R"("hasSecret":true,"host":"example.com","id":"a1","lastCheckedAt":null,)"
                  R"("lastError":null,"status":"unchecked","username":"","validUntil":null}})",
                  row.created_at));
  // Command results keep the record's order.
  std::vector<std::string> keys;
  // ordered_json keeps insertion order; plain nlohmann::json would sort the keys and hide the
  // order checked here.
  const nlohmann::ordered_json record = row;
  for (auto& [k, v] : record.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "host", "username", "authKind", "status",
                                            "validUntil", "enabled", "lastCheckedAt", "lastError",
                                            "checkUrl", "hasSecret", "createdAt"}));
}

}  // namespace
}  // namespace ovik
