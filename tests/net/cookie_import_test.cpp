/*
 * Checks that pasted cookies, as a JSON array, a Netscape cookie file or Cookie header text,
 * become one header for one host, with an expiry and a separate header for plain HTTP. The parser
 * tests work on text alone, and one of them also takes the result through its stored form and
 * back. The last test runs the import against a temporary store: it creates an account, changes it
 * by hand, imports again and reads the row to see what was replaced and what was kept.
 */
#include "net/cookie_import.hpp"

#include <gtest/gtest.h>

#include "support/account_fixture.hpp"
#include "support/temp_store.hpp"

namespace ovik {
namespace {

constexpr int64_t kFuture = 4102444800;  // 2100-01-01, seconds
constexpr int64_t kPast = 946684800;     // 2000-01-01

TEST(ParseCookieList, ThreeFormsForOneHost) {
  // Subdomains of the host count, and so does an entry without a domain. Dropped are other.org,
  // the number used as a value, the entry with no value and the bare 7. Spaces around " 2 " are
  // trimmed.
  const std::string json =
      fmt::format(R"([{{"domain":".example.com","name":"a","value":"1","expirationDate":{}}},)"
                  R"({{"domain":"www.example.com","name":"b","value":" 2 ","expires":{}}},)"
                  R"({{"domain":"other.org","name":"x","value":"no"}},)"
                  R"({{"domain":"example.com","name":"c","value":3}},)"
                  R"({{"domain":"example.com","name":"d"}}, 7,)"
                  R"({{"domain":"cdn.example.com","name":"a","value":"late","expirationDate":0}},)"
                  R"({{"name":"e","value":"5","expirationDate":null,"expires":{}}}])",
                  kFuture + 10, kFuture, kPast);
  // The #HttpOnly_ line is a cookie despite its "#", while the comment line yields none although
  // it has seven tab-separated fields like a cookie. An expiry that isn't a number ("soon") leaves
  // the cookie in, without a time limit.
  const std::string txt =
      "# Netscape HTTP Cookie File\n"
      "#HttpOnly_.example.com\tTRUE\t/\tTRUE\t" +
      std::to_string(kFuture) +
      "\tsid\tS1\r\n"
      ".other.org\tTRUE\t/\tFALSE\t0\tzz\tno\n"
      "# a comment\twith\ttabs\tbut\tnot\ta\tcookie\n"
      "example.com\tFALSE\t/\tFALSE\tsoon\tpref\tdark\n";
  const struct {
    std::string text;
    std::string header;
    // Milliseconds, while the lists give seconds. In the JSON case the limit comes from b: the
    // first a had kFuture + 10, but the later a replaces it and its 0 sets no limit.
    std::optional<int64_t> valid_until;
  } cases[] = {
      // "a" moves to its later position; "e" has a null expirationDate, so no expiry at all.
      {json, "b=2; a=late; e=5", kFuture * 1000},
      {txt, "sid=S1; pref=dark", kFuture * 1000},
      {"  Cookie: a=1; b=2;novalue; bad name=3; c==x ", "a=1; b=2; c==x", std::nullopt},
  };
  // In the header case the "Cookie:" prefix goes, as do novalue, which has no "=", and "bad name",
  // which has a space. Names end at the first "=", so c==x is c with the value "=x".
  for (const auto& c : cases) {
    auto r = parse_cookie_list(c.text, "example.com");
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->cookie_header, c.header);
    EXPECT_EQ(r->valid_until, c.valid_until);
    EXPECT_FALSE(r->all_expired);
  }
  auto whole =
      parse_cookie_list(R"([{"name":"a","value":"1"},{"name":"b","value":"2"}])", "h.example");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->count, 2);
}

TEST(ParseCookieList, SecureCookiesAreKeptApartForPlainHttp) {
  const struct {
    std::string text;
    std::string header;
    // nullopt: no kept cookie is secure, so the full header serves plain HTTP too. An empty
    // string: all of them are secure and nothing is left for plain HTTP. Only a JSON true marks a
    // cookie, so "yes" doesn't; in the Netscape form the fourth field does.
    std::optional<std::string> plain;
  } cases[] = {
      {R"([{"name":"a","value":"1","secure":true},{"name":"b","value":"2","secure":"yes"}])",
       "a=1; b=2", "b=2"},
      // A later cookie of the same name brings its own mark.
      {R"([{"name":"a","value":"1","secure":true},{"name":"a","value":"3"}])", "a=3", std::nullopt},
      {R"([{"name":"a","value":"1"},{"name":"a","value":"3","secure":true}])", "a=3", ""},
      {"example.com\tFALSE\t/\tTRUE\t0\ts\t1\nexample.com\tFALSE\t/\tFALSE\t0\tp\t2\n", "s=1; p=2",
       "p=2"},
      {"a=1; b=2", "a=1; b=2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_cookie_list(c.text, "example.com");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->cookie_header, c.header);
    EXPECT_EQ(r->plain_header, c.plain);
    const std::string stored = stored_cookie_text(*r);
    EXPECT_EQ(stored_cookie_header(stored, true), c.header);
    // The stored form has to keep "no secure cookies" and "only secure cookies" apart: the first
    // gives the full header here, the second no header at all, rather than an empty one.
    EXPECT_EQ(stored_cookie_header(stored, false),
              c.plain ? (c.plain->empty() ? std::nullopt : c.plain) : c.header);
  }
}

// Many cookies of few names: each name is kept once, at the place of its last cookie.
TEST(ParseCookieList, ALongListWithRepeatedNamesKeepsEachNameAtItsLastPlace) {
  std::string text;
  // The last seven pairs are i = 49993 to 49999, and 49993 % 7 is 6, so the expected header starts
  // at n6 and ends at n5. The trailing "; " adds no cookie.
  for (int i = 0; i < 50000; ++i) text += fmt::format("n{}=v{}; ", i % 7, i);
  auto r = parse_cookie_list(text, "example.com");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->count, 7);
  EXPECT_EQ(r->cookie_header,
            "n6=v49993; n0=v49994; n1=v49995; n2=v49996; n3=v49997; n4=v49998; n5=v49999");
}

TEST(ParseCookieList, RefusalsAndExpiry) {
  // Balanced brackets, 200,001 levels deep. This has to end in the ordinary refusal; a parser that
  // recursed once per level could run out of stack.
  const std::string deep = "[" + std::string(200000, '[') + std::string(200000, ']') + "]";
  for (const std::string& bad : {std::string(R"([{"name":"a","value":"1"}] x)"), std::string("[1,"),
                                 std::string(R"([{"a":1}]{})"), deep}) {
    auto r = parse_cookie_list(bad, "example.com");
    // Cut to 40 bytes, as the deep case is 400,002 bytes long.
    ASSERT_FALSE(r) << bad.substr(0, 40);
    EXPECT_EQ(r.error().message(), "That cookie list isn't valid JSON.");
  }
  // Only a text that starts with "[" is read as JSON; an object is taken as header text.
  for (const char* empty :
       {R"([{"domain":"other.org","name":"a","value":"1"}])", "novalue", "", R"({"name":"a"})"}) {
    auto r = parse_cookie_list(empty, "example.com");
    ASSERT_FALSE(r) << empty;
    EXPECT_EQ(r.error().message(), "No cookies for example.com in what you pasted.");
  }
  // A list of expired cookies still parses: the caller learns of it from all_expired, not from an
  // error, and gets no end time.
  auto old = parse_cookie_list(fmt::format(R"([{{"name":"a","value":"1","expires":{}}}])", kPast),
                               "example.com");
  ASSERT_TRUE(old);
  EXPECT_TRUE(old->all_expired);
  EXPECT_EQ(old->valid_until, std::nullopt);
  // An expiry of 0 means a session cookie, not one that ended in 1970.
  auto session = parse_cookie_list(R"([{"name":"a","value":"1","expirationDate":0}])", "e.com");
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->all_expired);
  EXPECT_EQ(session->valid_until, std::nullopt);
}

TEST(ImportBrowserCookies, CreatesThenRefreshesTheSiteLogin) {
  test::TempStore s;
  ASSERT_TRUE(s.db);
  const std::string list = R"([{"domain":".example.com","name":"sid","value":"abc"}])";
  auto first = import_browser_cookies(*s, "https://www.Example.com/page", list, "UA/1");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->host, "example.com");
  EXPECT_EQ(first->count, 1);
  auto row = get_site_account(*s, first->account_id).value();
  EXPECT_EQ(row.auth_kind, SiteAuthKind::Cookies);
  EXPECT_EQ(unseal_secret(*row.cookies_enc).value(), "sid=abc");
  EXPECT_EQ(row.user_agent, "UA/1");

  // Gives the row values a new import could touch: a check URL, the disabled flag and, below, a
  // failed status with its error.
  ASSERT_TRUE(s->with([](Conn& c) {
    return c.run("UPDATE site_accounts SET check_url = 'https://example.com/me', enabled = 0");
  }));
  ASSERT_TRUE(set_account_status(*s, first->account_id, SiteAccountStatus::Invalid, "x", true));
  // Same host, so the same row is refreshed. The cookies are replaced as a whole, the account is
  // enabled again, its status and error are reset, and the missing user agent clears the old one;
  // only the check URL set above survives.
  auto second = import_browser_cookies(*s, "https://example.com/",
                                       R"([{"name":"sid","value":"new"},{"name":"t","value":"2"}])",
                                       std::nullopt);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->account_id, first->account_id);
  EXPECT_EQ(second->count, 2);
  row = get_site_account(*s, first->account_id).value();
  EXPECT_EQ(unseal_secret(*row.cookies_enc).value(), "sid=new; t=2");
  EXPECT_EQ(row.check_url, "https://example.com/me");
  EXPECT_TRUE(row.enabled);
  EXPECT_EQ(row.status, SiteAccountStatus::Unchecked);
  EXPECT_EQ(row.last_error, std::nullopt);
  EXPECT_EQ(row.user_agent, std::nullopt);
  EXPECT_EQ(list_site_accounts(*s)->size(), 1u);

  // The host and the list are good here, so the scheme alone causes the refusal.
  auto bad = import_browser_cookies(*s, "ftp://example.com/", list, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), "invalid_url");
}

}  // namespace
}  // namespace ovik
