/*
 * Checks how a link picks a stored site account and how that account's login joins a request.
 * site_login_for_url chooses the account and decides which credentials may travel to that link,
 * merge_site_login folds them into RequestOptions, and apply_site_auth does this for a link and a
 * store. The sent_by output carries the id of the account whose login was really added.
 * mark_login_refused takes that id, so a refusal counts only against an account that sent
 * something.
 */
#include "net/site_login.hpp"

#include <gtest/gtest.h>

#include "clients.hpp"
#include "net/accounts_save.hpp"
#include "support/account_fixture.hpp"
#include "support/http_server.hpp"
#include "support/temp_store.hpp"

namespace ovik {
namespace {

using test::AccountSpec;
using test::add_account;

// Gives "-" when no account fits, so the table below can hold plain ids.
std::string chosen(Db& db, std::string_view link) {
  auto l = site_login_for_url(db, link);
  return l ? l->account_id : "-";
}

TEST(SiteLoginForUrl, RanksAccountsByStatusThenHostLength) {
  test::TempStore s;
  ASSERT_TRUE(s.db);
  add_account(*s, {.id = "d", .host = "example.com", .username = "u"});
  add_account(*s, {.id = "sub-bad",
                   .host = "s.example.com",
                   .username = "u",
                   .status = SiteAccountStatus::Invalid});
  add_account(*s, {.id = "other", .host = "example.org", .username = "u", .enabled = false});
  add_account(*s, {.id = "deep", .host = "x.s.example.com", .username = "u"});
  add_account(*s, {.id = "x-cookie",
                   .host = "x.s.example.com",
                   .kind = SiteAuthKind::Cookies,
                   .secret = "a=1"});
  // An account covers its own host and the hosts below it. Status weighs more than length: for
  // s.example.com the account "sub-bad" has the longer host but is Invalid, so "d" on the parent
  // wins. Case and a trailing dot in the link's host don't matter. notexample.com only ends in the
  // same letters, without a dot before them, so it doesn't match.
  const struct {
    const char* link;
    const char* id;
  } cases[] = {
      {"https://example.com/f", "d"},
      {"https://other.example.com/f", "d"},
      {"https://s.example.com/f", "d"},  // the longer host is "invalid"
      {"https://y.s.example.com/f", "d"},
      {"https://x.s.example.com/f", "x-cookie"},  // a cookie login before a basic one
      {"https://X.S.Example.com./f", "x-cookie"},
      {"https://example.org/f", "-"},  // switched off
      {"https://notexample.com/f", "-"},
      {"not a link", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(chosen(*s, c.link), c.id) << c.link;

  // With the valid account for the parent switched off, the "invalid" one is used after all.
  ASSERT_TRUE(set_account_enabled(*s, "d", false));
  EXPECT_EQ(chosen(*s, "https://s.example.com/f"), "sub-bad");
}

TEST(SiteLoginForUrl, CredentialsOnlyOverHttpsOrToLoopback) {
  test::TempStore s;
  ASSERT_TRUE(s.db);
  add_account(*s, {.id = "b", .host = "example.com", .username = "ann", .secret = "pw"});
  add_account(*s, {.id = "c",
                   .host = "example.net",
                   .kind = SiteAuthKind::Cookies,
                   .secret = "sid=1",
                   .user_agent = "UA"});
  add_account(*s, {.id = "l", .host = "localhost", .username = "lo", .secret = "pw2"});
  // A password needs https or a loopback host. files.localhost shows both rules at once: it falls
  // under the localhost account and counts as loopback, so plain http will do.
  const struct {
    const char* link;
    bool credential;
  } cases[] = {
      {"https://example.com/a", true},   {"http://example.com/a", false},
      {"https://example.net/a", true},   {"http://example.net/a", true},  // cookies go over both
      {"http://localhost:8123/a", true}, {"http://files.localhost/a", true},
  };
  for (const auto& c : cases) {
    auto login = site_login_for_url(*s, c.link);
    ASSERT_TRUE(login) << c.link;  // the account is chosen either way
    EXPECT_EQ(login->basic.has_value() || login->cookie_header.has_value(), c.credential) << c.link;
  }
  EXPECT_EQ(site_login_for_url(*s, "https://example.com/")->basic,
            (std::pair<std::string, std::string>{"ann", "pw"}));
  EXPECT_TRUE(is_loopback_host("[::1]"));
  // Only the name localhost itself or a name ending in .localhost will do. Ending in the same
  // letters or merely starting with the word is not enough.
  EXPECT_FALSE(is_loopback_host("xlocalhost"));
  EXPECT_FALSE(is_loopback_host("localhost.example.com"));

  // A secret sealed under another key opens to nothing, silently.
  ASSERT_TRUE(s->with([](Conn& c) {
    return c.run("UPDATE site_accounts SET secret_enc = ?1 WHERE id = 'b'",
                 std::vector<uint8_t>(40, 7));
  }));
  // The account is still chosen and only its credentials are missing, so a caller must look at
  // basic and not take a returned login as proof of a password.
  auto broken = site_login_for_url(*s, "https://example.com/");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->basic, std::nullopt);
}

// Pasted as the browser exported them: a cookie the site set as secure never travels over plain
// http to a host of the network, the others go over http and https alike.
TEST(SiteLoginForUrl, CookiesMarkedSecureGoOnlyWherePasswordsGo) {
  test::TempStore s;
  ASSERT_TRUE(s.db);
  // "pref" has no secure key and "lang" has it as false. Both count as unmarked.
  const std::string json_list =
      R"([{"name":"sid","value":"1","secure":true},{"name":"pref","value":"dark"},)"
      R"({"name":"lang","value":"en","secure":false}])";
  // The same three cookies as lines of a Netscape cookie file. The fourth field is the secure
  // flag, TRUE only for sid.
  const std::string txt =
      "a.example\tFALSE\t/\tTRUE\t0\tsid\t1\n"
      "a.example\tFALSE\t/\tFALSE\t0\tpref\tdark\n"
      "a.example\tFALSE\t/\tFALSE\t0\tlang\ten\n";
  // With every cookie marked, nothing is left for plain http, and the header must then be nullopt,
  // not an empty string.
  const std::string all_secure = R"([{"name":"sid","value":"1","secure":true}])";
  const struct {
    std::string pasted;
    std::optional<std::string> https, http;
  } cases[] = {
      {json_list, "sid=1; pref=dark; lang=en", "pref=dark; lang=en"},
      {txt, "sid=1; pref=dark; lang=en", "pref=dark; lang=en"},
      {"sid=1; pref=dark", "sid=1; pref=dark", "sid=1; pref=dark"},  // a header marks nothing
      {all_secure, "sid=1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pasted);
    // The pasted text is sorted into secure and other cookies from whichever of the three forms it
    // has.
    auto id = save_site_account(
        *s, {.host = "a.example", .auth_kind = SiteAuthKind::Cookies, .cookies = c.pasted});
    ASSERT_TRUE(id) << id.error().message();
    const auto cookies = [&](const char* link) {
      auto login = site_login_for_url(*s, link);
      EXPECT_TRUE(login);
      return login ? login->cookie_header : std::nullopt;
    };
    EXPECT_EQ(cookies("https://a.example/f"), c.https);
    // A host below the account's own gets the cookies too, although the pasted rows have FALSE in
    // the field that would extend them to subdomains. The account's host decides, not the
    // cookie's.
    EXPECT_EQ(cookies("http://dl.a.example/f"), c.http);
    // Without this the next round could find this account in place of its own.
    ASSERT_TRUE(delete_site_account(*s, *id));
  }
  // A login kept from before cookies were marked reads as one header for both.
  add_account(*s,
              {.id = "old", .host = "b.example", .kind = SiteAuthKind::Cookies, .secret = "sid=9"});
  EXPECT_EQ(site_login_for_url(*s, "http://b.example/")->cookie_header, "sid=9");
}

TEST(MergeSiteLogin, CookiesMergeAndUserAgentRule) {
  const auto cookie_login = [](std::optional<std::string> header) {
    return SiteLogin{"c", std::nullopt, std::move(header), "LoginUA"};
  };
  using enum LoginCookies;
  // A name the request already has wins, and only new names are added. With "a=1; b=2" and "b=3;
  // c=4", b=3 is dropped and c=4 goes to the front or the back as place says. Pieces without a
  // name and value, such as "junk", are left out. A request with no cookie header at all takes the
  // login's text unchanged, stray spaces and semicolons included.
  const struct {
    std::optional<std::string> request;
    std::string login;
    LoginCookies place;
    std::optional<std::string> sent;
  } cases[] = {
      {"a=1; b=2", "b=3; c=4", First, "c=4; a=1; b=2"},
      {"a=1; b=2", "b=3; c=4", Last, "a=1; b=2; c=4"},  // after a browser's own cookies
      {"a=1; b=2", " b=9 ;a=0", First, "a=1; b=2"},     // every name already there
      {"a=1; b=2", " b=9 ;a=0", Last, "a=1; b=2"},
      {std::nullopt, " x=1;;y ", Last, " x=1;;y "},  // as stored
      {"", "x=1", First, "x=1"},
      {"SID=1", "sid=2", First, "sid=2; SID=1"},  // case counts
      {"SID=1", "sid=2", Last, "SID=1; sid=2"},
      {"a=1", "junk; ;", First, "a=1"},
  };
  for (const auto& c : cases) {
    RequestOptions o;
    o.cookie_header = c.request;
    std::optional<std::string> sent_by;
    auto merged = merge_site_login(cookie_login(c.login), o, &sent_by, c.place);
    EXPECT_EQ(merged.cookie_header, c.sent) << c.login;
    // The account is named only if one of its cookies was added. When the request already had
    // every name, sent_by stays empty, yet the login's user agent is still taken.
    EXPECT_EQ(sent_by.has_value(), merged.cookie_header != c.request) << c.login;
    EXPECT_EQ(merged.user_agent, "LoginUA");
  }
  // The request's own user agent stays; a basic login never brings one.
  RequestOptions own;
  own.user_agent = "Mine";
  EXPECT_EQ(merge_site_login(cookie_login("a=1"), own).user_agent, "Mine");
  // The login carries a user agent on purpose, to show that a basic login's is ignored.
  SiteLogin basic{"b", std::pair<std::string, std::string>{"ann", "pw"}, std::nullopt, "UA"};
  auto merged = merge_site_login(basic, {});
  EXPECT_EQ(merged.user_agent, std::nullopt);
  ASSERT_TRUE(merged.basic_login);
  EXPECT_EQ(merged.basic_login->password, "pw");
  // A basic login already on the request stays, and the account's was not sent.
  RequestOptions mine;
  mine.basic_login = BasicLogin{"me", "mine"};
  // Starts with a leftover value to show that the merge clears it when nothing of the account was
  // added. Otherwise an earlier account could be blamed for this request.
  std::optional<std::string> sent_by = "stale";
  EXPECT_EQ(merge_site_login(basic, mine, &sent_by).basic_login->username, "me");
  EXPECT_EQ(sent_by, std::nullopt);
}

// What a server on 127.0.0.1 receives for each link.
TEST(ApplySiteAuth, TheServerSeesTheRightLogin) {
  test::TempStore s;
  ASSERT_TRUE(s.db);
  test::HttpServer server;
  test::Resource file;
  file.size = 10;
  server.serve("/f", file);
  const std::string host = "127.0.0.1";
  add_account(*s, {.id = "ip", .host = host, .username = "ann", .secret = "s3cret"});
  add_account(*s, {.id = "lc",
                   .host = "localhost",
                   .kind = SiteAuthKind::Cookies,
                   .secret = "sid=abc; t=1",
                   .user_agent = "Browser/1"});
  const auto client = test::direct_client();

  // Applies the login, sends one probe and returns the last request the server saw together with
  // sent_by. The requests must run one after another, or the last one seen could belong to another
  // call.
  const auto fetch = [&](const std::string& link, RequestOptions o) {
    std::optional<std::string> sent_by;
    auto applied = apply_site_auth(*s, link, std::move(o), &sent_by);
    auto r = probe_url(client, link, applied);
    EXPECT_TRUE(r) << link << ": " << r.error().message();
    auto seen = server.requests();
    return std::pair{seen.back(), sent_by};
  };

  auto [basic, basic_by] = fetch(server.url("/f"), {});
  // Basic authentication sends the user name and password joined by a colon and encoded in Base64,
  // here ann and s3cret.
  EXPECT_EQ(basic.header("Authorization"), "Basic YW5uOnMzY3JldA==");
  EXPECT_EQ(basic.header("Cookie"), std::nullopt);
  EXPECT_EQ(basic.header("User-Agent"), "OVIK/0.1.0");
  EXPECT_EQ(basic_by, "ip");

  RequestOptions browser;
  browser.cookie_header = "t=2; pref=x";
  auto [cookies, cookies_by] = fetch(fmt::format("http://localhost:{}/f", server.port()), browser);
  // Both sides have a cookie named t. The request's t=2 stays, the account's t=1 is dropped, and
  // its sid goes in front.
  EXPECT_EQ(cookies.header("Cookie"), "sid=abc; t=2; pref=x");
  EXPECT_EQ(cookies.header("User-Agent"), "Browser/1");
  EXPECT_EQ(cookies.header("Authorization"), std::nullopt);
  EXPECT_EQ(cookies_by, "lc");

  // With the account switched off, the same link goes out without a login and no account is named.
  ASSERT_TRUE(set_account_enabled(*s, "ip", false));
  auto [none, none_by] = fetch(server.url("/f"), {});
  EXPECT_EQ(none.header("Authorization"), std::nullopt);
  EXPECT_EQ(none_by, std::nullopt);
}

TEST(MarkLoginRefused, MarksOnlyTheAccountWhoseLoginWasSent) {
  test::TempStore s;
  ASSERT_TRUE(s.db);
  add_account(*s, {.id = "a", .host = "example.com", .username = "u"});
  add_account(*s, {.id = "b", .host = "example.net", .username = "u"});
  test::RecordingSink sink;
  std::optional<std::string> sent_by;
  // Plain http: the chosen account's password is not sent, so a refusal is not its fault.
  apply_site_auth(*s, "http://example.com/f", {}, &sent_by);
  mark_login_refused(*s, sink, sent_by);
  // Unchecked is still the status the account was added with. An empty sent_by changes no row and
  // emits no event.
  EXPECT_EQ(get_site_account(*s, "a")->status, SiteAccountStatus::Unchecked);
  EXPECT_TRUE(sink.events().empty());

  // Nothing is fetched here. Over https the password may be sent, so applying the login is enough
  // to put "a" into sent_by.
  apply_site_auth(*s, "https://example.com/f", {}, &sent_by);
  mark_login_refused(*s, sink, sent_by);
  auto a = get_site_account(*s, "a").value();
  EXPECT_EQ(a.status, SiteAccountStatus::Invalid);
  EXPECT_EQ(a.last_error, "A download from this site was refused with this login.");
  EXPECT_NE(a.last_checked_at, std::nullopt);
  // The other account has the same user name, so only the id can tell the two apart.
  EXPECT_EQ(get_site_account(*s, "b")->status, SiteAccountStatus::Unchecked);
  auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "account:state");
  EXPECT_EQ(events[0].second["id"], "a");
  EXPECT_EQ(events[0].second["status"], "invalid");
  EXPECT_EQ(events[0].second.begin().key(), "authKind");  // sorted keys
}

}  // namespace
}  // namespace ovik
