/*
 * Tests how save_site_account turns what a person typed or pasted into a stored account, and how
 * AccountInput is read from JSON. A save tidies the host and link, refuses bad input with a
 * sentence meant for the user, and seals the password or cookies before they reach the row. The
 * tests therefore check the exact wording and the order of the refusals, then read rows back and
 * unseal them. The same call creates an account when the input has no id and edits the existing
 * one when it has.
 */
#include "net/accounts_save.hpp"

#include <gtest/gtest.h>

#include "support/account_fixture.hpp"
#include "support/temp_store.hpp"

namespace ovik {
namespace {

// Leaves the id unset, so the result describes a new account unless the caller fills it in. `pw`
// may be absent or empty; both mean no new password was given.
AccountInput basic(std::string host, std::string user, std::optional<std::string> pw) {
  return {.host = std::move(host),
          .auth_kind = SiteAuthKind::Basic,
          .username = std::move(user),
          .password = std::move(pw)};
}

TEST(SaveSiteAccount, EveryRefusalCarriesItsSentence) {
  test::TempStore s;
  ASSERT_TRUE(s.db);
  // These two rows give the clash cases something to clash with. They also show that one host may
  // hold a password account and a browser login side by side.
  ASSERT_TRUE(save_site_account(*s, basic("example.com", "ann", "pw")));
  ASSERT_TRUE(save_site_account(
      *s, {.host = "example.com", .auth_kind = SiteAuthKind::Cookies, .cookies = "a=1"}));
  // The expiry is in seconds and falls in the year 2000, so the list parses but nothing in it is
  // still usable.
  const std::string expired = R"([{"name":"a","value":"1","expires":946684800}])";
  // Each input gets past the checks that come before the one it is meant to fail. The case without
  // a kind, for instance, has a link on a.example.com, which is accepted for example.com, so the
  // missing kind is what gets reported. "EXAMPLE.com" with "ann" clashes because hosts are
  // compared in lower case; the different password makes no difference.
  const struct {
    AccountInput input;
    const char* message;
  } cases[] = {
      {basic("intranet", "ann", "pw"), "Type the site's address, like example.com."},
      {{.id = "nope", .host = "example.com", .auth_kind = SiteAuthKind::Basic}, "Not found."},
      {{.host = "example.com", .auth_kind = SiteAuthKind::Basic, .check_url = "ftp://example.com/"},
       "The test link has to be a web address (http or https)."},
      {{.host = "example.com",
        .auth_kind = SiteAuthKind::Basic,
        .check_url = "https://example.org/"},
       "The test link has to be on example.com."},
      {{.host = "c.example.com", .auth_kind = SiteAuthKind::Cookies, .cookies = "novalue"},
       "No cookies for c.example.com in what you pasted."},
      {{.host = "c.example.com", .auth_kind = SiteAuthKind::Cookies, .cookies = expired},
       "Those cookies have all expired. Log in in the browser and copy them again."},
      {{.host = "e.example.com", .auth_kind = SiteAuthKind::Cookies, .cookies = "  "},
       "Paste the cookies, or send them from the browser extension."},
      {basic("example.com", " ", "pw"), "Type the user name (no colons)."},
      {basic("example.com", "a:b", "pw"), "Type the user name (no colons)."},
      {basic("example.com", std::string(201, 'u'), "pw"), "Type the user name (no colons)."},
      {basic("example.com", "bob", ""), "Type the password."},
      {{.host = "example.com", .auth_kind = std::nullopt, .check_url = "https://a.example.com/"},
       "Pick how this site logs in."},
      {basic("EXAMPLE.com", "ann", "pw2"),
       "There's already an account for example.com with that user name."},
      {{.host = "example.com", .auth_kind = SiteAuthKind::Cookies, .cookies = "b=2"},
       "There's already a browser login for example.com. Edit that one instead."},
  };
  const auto before = list_site_accounts(*s).value();
  for (const auto& c : cases) {
    auto r = save_site_account(*s, c.input);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    // Wrapped in a string_view because comparing two `const char*` would compare addresses, not
    // text.
    EXPECT_EQ(r.error().code(),
              std::string_view(c.message) == "Not found." ? "not_found" : "other");
  }
  // A refused save must leave no trace: no new row and no change to the two already there.
  EXPECT_EQ(list_site_accounts(*s).value(), before);
  // The longest user name allowed: 200 characters pass, while 201 were refused above.
  EXPECT_TRUE(save_site_account(*s, basic("example.com", std::string(200, 'u'), "pw")));
}

// A login that can't be stored is refused before its secret is read: a long pasted list that
// would not parse, or a password, never gets that far.
TEST(SaveSiteAccount, ATakenLoginIsRefusedBeforeThePastedCookiesAreRead) {
  test::TempStore s;
  ASSERT_TRUE(s.db);
  auto cookie_id = save_site_account(
      *s, {.host = "example.com", .auth_kind = SiteAuthKind::Cookies, .cookies = "a=1"});
  ASSERT_TRUE(cookie_id);
  auto basic_id = save_site_account(*s, basic("example.com", "ann", "pw"));
  ASSERT_TRUE(basic_id);
  const std::string browser =
      "There's already a browser login for example.com. Edit that one instead.";
  // Each input has a second fault or gap that would give a different sentence if it were looked at
  // first: a list that can't be read, or a missing password. Getting the clash sentence shows
  // which check runs first.
  const struct {
    AccountInput input;
    std::string message;
  } cases[] = {
      // Not a cookie list at all: still the login's refusal, not the list's.
      {{.host = "EXAMPLE.com", .auth_kind = SiteAuthKind::Cookies, .cookies = "novalue"}, browser},
      {{.host = "example.com", .auth_kind = SiteAuthKind::Cookies, .cookies = "[1,"}, browser},
      // The basic account turned into a second cookie login.
      {{.id = *basic_id,
        .host = "example.com",
        .auth_kind = SiteAuthKind::Cookies,
        .cookies = "b=2"},
       browser},
      {basic("example.com", "ann", std::nullopt),
       "There's already an account for example.com with that user name."},
  };
  for (const auto& c : cases) {
    auto r = save_site_account(*s, c.input);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Its own row is no clash: the cookie login is edited in place.
  auto edited = save_site_account(*s, {.id = *cookie_id,
                                       .host = "example.com",
                                       .auth_kind = SiteAuthKind::Cookies,
                                       .cookies = "a=2"});
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(edited) << edited.error().message();
  EXPECT_EQ(unseal_secret(*get_site_account(*s, *cookie_id)->cookies_enc).value(), "a=2");
}

TEST(SaveSiteAccount, EditsKeepOrReplaceTheSealedSecret) {
  test::TempStore s;
  ASSERT_TRUE(s.db);
  // Everything here needs tidying: the host loses its spaces, scheme, path and capitals, the user
  // name its spaces, and the space inside the link becomes %20. The link may sit on a subdomain of
  // the host.
  auto id = save_site_account(*s, {.host = " https://Files.Example.com/x ",
                                   .auth_kind = SiteAuthKind::Basic,
                                   .username = " ann ",
                                   .password = " pw ",
                                   .check_url = "https://dl.files.example.com/a b"});
  ASSERT_TRUE(id) << id.error().message();
  auto row = get_site_account(*s, *id).value();
  EXPECT_EQ(row.host_pattern, "files.example.com");
  EXPECT_EQ(row.username, "ann");
  EXPECT_EQ(unseal_secret(*row.secret_enc).value(), " pw ");  // passwords are not trimmed
  EXPECT_EQ(row.check_url, "https://dl.files.example.com/a%20b");
  // Marks the account as valid first, so that finding it Unchecked after the edit shows the save
  // reset it.
  ASSERT_TRUE(set_account_status(*s, *id, SiteAccountStatus::Valid, std::nullopt, true));

  // An empty password keeps the stored one; the account is unchecked again.
  AccountInput edit = basic("files.example.com", "ann", "");
  edit.id = *id;
  // A link of nothing but spaces counts as none, and the stored link is cleared rather than kept.
  // That differs from the empty password, which keeps the old one.
  edit.check_url = "  ";
  ASSERT_TRUE(save_site_account(*s, edit));
  row = get_site_account(*s, *id).value();
  EXPECT_EQ(unseal_secret(*row.secret_enc).value(), " pw ");
  EXPECT_EQ(row.status, SiteAccountStatus::Unchecked);
  EXPECT_EQ(row.check_url, std::nullopt);

  // Switching kind needs the new secret; with it, the old kind's secret and user name go.
  AccountInput to_cookies{.id = *id,
                          .host = "files.example.com",
                          .auth_kind = SiteAuthKind::Cookies,
                          .username = "ann"};
  // The stored password can't stand in for the cookies, so keeping a secret by leaving it out
  // works only while the kind stays the same.
  auto refused = save_site_account(*s, to_cookies);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Paste the cookies, or send them from the browser extension.");
  // The second cookie expires 100 seconds before the first. The row takes the earlier time,
  // 4102444700 s, and stores it in milliseconds as 4102444700000.
  to_cookies.cookies = R"([{"name":"sid","value":"1","expires":4102444800},)"
                       R"({"name":"x","value":"2","expires":4102444700}])";
  ASSERT_TRUE(save_site_account(*s, to_cookies));
  row = get_site_account(*s, *id).value();
  // The input still carried "ann", but a cookie login stores no user name.
  EXPECT_EQ(row.username, "");
  EXPECT_EQ(row.secret_enc, std::nullopt);
  EXPECT_EQ(unseal_secret(*row.cookies_enc).value(), "sid=1; x=2");
  EXPECT_EQ(row.valid_until, int64_t{4102444700} * 1000);
}

TEST(AccountInputJson, ObjectAndArrayForms) {
  // Unknown keys are ignored, and fields left out keep their defaults: enabled is true and there
  // is no id.
  auto in =
      nlohmann::json::parse(R"({"host":"h.com","authKind":"basic","extra":1})").get<AccountInput>();
  EXPECT_EQ(in.host, "h.com");
  EXPECT_TRUE(in.enabled);
  EXPECT_EQ(in.id, std::nullopt);
  // In the array form a field is known by its position alone: the sixth entry is the cookies and
  // the eighth is enabled. Null stands for an absent optional field.
  auto arr = nlohmann::json::parse(R"([null,"h.com","cookies","",null,"a=1",null,false])")
                 .get<AccountInput>();
  EXPECT_EQ(arr.cookies, "a=1");
  EXPECT_FALSE(arr.enabled);
  // The kind's words, exactly: any other text reads as no kind, which the save refuses.
  const std::pair<const char*, std::optional<SiteAuthKind>> kinds[] = {
      {"basic", SiteAuthKind::Basic},
      {"cookies", SiteAuthKind::Cookies},
      {"Basic", std::nullopt},
      {"cookie", std::nullopt},
      {"", std::nullopt}};
  for (const auto& [word, kind] : kinds)
    EXPECT_EQ(nlohmann::json({{"host", "h.com"}, {"authKind", word}}).get<AccountInput>().auth_kind,
              kind)
        << word;
  // The host is required and must be a string, and an array can't stop after two entries. In the
  // last text the number is what throws, since an unknown kind such as "x" is read as no kind.
  for (const char* bad :
       {R"({"authKind":"basic"})", R"(["", "h.com"])", R"({"host":1,"authKind":"x"})"})
    EXPECT_THROW(nlohmann::json::parse(bad).get<AccountInput>(), nlohmann::json::exception) << bad;
}

}  // namespace
}  // namespace ovik
