/*
 * Checks the stored site logins from insert to delete: which fields a save replaces, which host
 * and user name pairs clash, how the list is sorted and what damaged rows do. The helpers `basic`
 * and `cookies` build the two kinds of write, which go through `upsert_site_account` and are read
 * back by id, as a list, or with plain SQL where the column itself matters. Most tests use made-up
 * bytes as the sealed values, since the store keeps them as given; the last one seals real text
 * and searches the database files for it.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "store/site_accounts.hpp"
#include "store/vault.hpp"
#include "support/temp_store.hpp"

using namespace ovik;
using ovik::test::scalar;
using ovik::test::TempStore;

namespace {

std::vector<uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

// Fills what a password login needs and leaves the cookie fields unset, so saving it over a cookie
// login shows whether the old fields are cleared.
SiteAccountWrite basic(std::string id, std::string host, std::string user) {
  SiteAccountWrite w;
  w.id = std::move(id);
  w.host_pattern = std::move(host);
  w.username = std::move(user);
  w.auth_kind = SiteAuthKind::Basic;
  w.secret_enc = bytes("sealed-pw");
  return w;
}

// The user name is left alone and is stored as an empty string. That empty name takes part in the
// uniqueness rule, so a host can hold one cookie login beside several named ones.
SiteAccountWrite cookies(std::string id, std::string host) {
  SiteAccountWrite w;
  w.id = std::move(id);
  w.host_pattern = std::move(host);
  w.auth_kind = SiteAuthKind::Cookies;
  w.cookies_enc = bytes("sealed-cookies");
  w.valid_until = 5000;
  w.user_agent = "UA/1";
  return w;
}

std::vector<std::string> ids(Db& db) {
  std::vector<std::string> out;
  auto rows = list_site_accounts(db);
  // A failed list comes back as one element holding the error message, so the comparison in the
  // test fails and prints the reason.
  if (!rows) return {rows.error().message()};
  for (auto& r : *rows) out.push_back(r.id);
  return out;
}

}  // namespace

TEST(SiteAccounts, InsertReadsBackEveryField) {
  TempStore s;
  ASSERT_TRUE(s.db);
  auto w = cookies("c1", "example.com");
  w.enabled = false;
  w.check_url = "https://example.com/account";
  ASSERT_TRUE(upsert_site_account(*s, w));
  auto r = get_site_account(*s, "c1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->host_pattern, "example.com");
  EXPECT_EQ(r->username, "");
  EXPECT_EQ(r->auth_kind, SiteAuthKind::Cookies);
  EXPECT_EQ(r->status, SiteAccountStatus::Unchecked);
  EXPECT_EQ(r->valid_until, 5000);
  EXPECT_FALSE(r->enabled);
  EXPECT_EQ(r->last_checked_at, std::nullopt);
  EXPECT_EQ(r->last_error, std::nullopt);
  EXPECT_EQ(r->check_url, "https://example.com/account");
  // True although `secret_enc` is absent: sealed cookies count as a secret too.
  EXPECT_TRUE(r->has_secret);
  EXPECT_GT(r->created_at, 0);
  EXPECT_EQ(r->secret_enc, std::nullopt);
  EXPECT_EQ(r->cookies_enc, bytes("sealed-cookies"));
  EXPECT_EQ(r->user_agent, "UA/1");
  EXPECT_EQ(scalar(*s, "SELECT count(*) FROM site_accounts WHERE keychain_ref IS NULL"), 1);
}

TEST(SiteAccounts, EachAuthKindIsStoredAsItsWordAndReadsBack) {
  TempStore s;
  ASSERT_TRUE(s.db);
  ASSERT_TRUE(upsert_site_account(*s, basic("b", "b.example.com", "ann")));
  ASSERT_TRUE(upsert_site_account(*s, cookies("c", "c.example.com")));
  // The word is checked with SQL as well as through the reader. If writer and reader both changed
  // to another word, reading back would still succeed, but rows in existing files would no longer
  // match.
  for (const auto& [id, kind, word] : {std::tuple{"b", SiteAuthKind::Basic, "basic"},
                                       std::tuple{"c", SiteAuthKind::Cookies, "cookies"}}) {
    EXPECT_EQ(get_site_account(*s, id)->auth_kind, kind) << id;
    EXPECT_EQ(scalar(*s, fmt::format("SELECT count(*) FROM site_accounts WHERE id = '{}' AND "
                                     "auth_kind = '{}'",
                                     id, word)),
              1)
        << id;
  }
}

TEST(SiteAccounts, HasSecretCountsAnEmptyValueButNotNone) {
  TempStore s;
  ASSERT_TRUE(s.db);
  auto empty = basic("a", "a.com", "u");
  // An empty blob and NULL are different values in the column. The first reads back as an empty
  // vector and counts as a secret, the second as nullopt and doesn't.
  empty.secret_enc = std::vector<uint8_t>{};
  auto none = basic("b", "b.com", "u");
  none.secret_enc.reset();
  ASSERT_TRUE(upsert_site_account(*s, empty));
  ASSERT_TRUE(upsert_site_account(*s, none));
  EXPECT_TRUE(get_site_account(*s, "a")->has_secret);
  EXPECT_EQ(get_site_account(*s, "a")->secret_enc, std::vector<uint8_t>{});
  EXPECT_FALSE(get_site_account(*s, "b")->has_secret);
}

TEST(SiteAccounts, HostAndUserNamePairIsUnique) {
  TempStore s;
  ASSERT_TRUE(s.db);
  ASSERT_TRUE(upsert_site_account(*s, basic("a", "example.com", "ann")));
  ASSERT_TRUE(upsert_site_account(*s, basic("b", "example.com", "bob")));
  // User names differ by case: two accounts.
  ASSERT_TRUE(upsert_site_account(*s, basic("c", "example.com", "Ann")));
  // Accepted beside the three named accounts on the same host, because its user name is empty and
  // no other row there has that one.
  ASSERT_TRUE(upsert_site_account(*s, cookies("k", "example.com")));

  struct Case {
    SiteAccountWrite write;
    std::string message;
  };
  auto moved = basic("b", "example.com", "ann");  // an existing id onto another row's pair
  // The secret changes along with the user name, so the refused update carries more than the
  // clashing pair.
  moved.secret_enc = bytes("changed");
  // Hosts clash whatever their case, while user names are compared exactly. The message repeats
  // the host as the refused write spelled it, EXAMPLE.com and not the stored example.com, and a
  // cookie login gets its own wording.
  const std::vector<Case> cases = {
      {basic("n1", "example.com", "ann"),
       "There's already an account for example.com with that user name."},
      {basic("n2", "EXAMPLE.com", "ann"),
       "There's already an account for EXAMPLE.com with that user name."},
      {cookies("n3", "Example.COM"),
       "There's already a browser login for Example.COM. Edit that one instead."},
      {moved, "There's already an account for example.com with that user name."},
  };
  // Taken before the refused writes and compared afterwards, so a new row or a half-applied update
  // to "b" would show.
  const auto before = list_site_accounts(*s).value();
  for (const auto& c : cases) {
    auto r = upsert_site_account(*s, c.write);
    ASSERT_FALSE(r) << c.write.id;
    EXPECT_EQ(r.error().code(), "other");
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(list_site_accounts(*s).value(), before);
}

TEST(SiteAccounts, SavingAgainResetsTheCheckAndKeepsCreation) {
  TempStore s;
  ASSERT_TRUE(s.db);
  auto w = cookies("a", "example.com");
  w.check_url = "https://example.com/me";
  ASSERT_TRUE(upsert_site_account(*s, w));
  // A creation time of 7 can't be mistaken for the current time, so finding it after the second
  // save proves that it was kept and not set anew.
  ASSERT_TRUE(s->with([](Conn& c) { return c.run("UPDATE site_accounts SET created_at = 7"); }));
  // Gives the row a status, an error and a check time, so that the second save has something to
  // reset. The check on the next line makes sure the time was really set, or its absence later
  // would prove nothing.
  ASSERT_TRUE(set_account_status(*s, "a", SiteAccountStatus::Invalid, "refused", true));
  ASSERT_NE(get_site_account(*s, "a")->last_checked_at, std::nullopt);

  // Same id, the other kind: every given field replaces the old, absent ones clear theirs.
  ASSERT_TRUE(upsert_site_account(*s, basic("a", "sub.example.com", "ann")));
  auto r = get_site_account(*s, "a").value();
  EXPECT_EQ(r.created_at, 7);
  EXPECT_EQ(r.status, SiteAccountStatus::Unchecked);
  EXPECT_EQ(r.last_error, std::nullopt);
  EXPECT_EQ(r.last_checked_at, std::nullopt);
  EXPECT_EQ(r.host_pattern, "sub.example.com");
  EXPECT_EQ(r.username, "ann");
  EXPECT_EQ(r.auth_kind, SiteAuthKind::Basic);
  EXPECT_EQ(r.cookies_enc, std::nullopt);
  EXPECT_EQ(r.valid_until, std::nullopt);
  EXPECT_EQ(r.user_agent, std::nullopt);
  EXPECT_EQ(r.check_url, std::nullopt);
  EXPECT_EQ(r.secret_enc, bytes("sealed-pw"));
  // The host and the user name both changed, yet the id alone decides which row is updated, so no
  // second row appears.
  EXPECT_EQ(scalar(*s, "SELECT count(*) FROM site_accounts"), 1);
}

TEST(SiteAccounts, ListSortsByHostIgnoringCaseThenUserName) {
  TempStore s;
  ASSERT_TRUE(s.db);
  // Comparing hosts by bytes would put the capitals first and give 2, 5, 3, 4, 1. Letting the
  // host's case break ties would put 2 before 4. Rows 1 and 2 can both exist because their names
  // differ by case.
  for (const auto& w : {basic("1", "b.com", "zed"), basic("2", "B.com", "Zed"),
                        basic("3", "a.com", "x"), cookies("4", "b.com"), basic("5", "C.com", "y")})
    ASSERT_TRUE(upsert_site_account(*s, w));
  // NOCASE puts a.com < b.com/B.com < C.com; among b.com: "" < "Zed" < "zed" by bytes.
  EXPECT_EQ(ids(*s), (std::vector<std::string>{"3", "4", "2", "1", "5"}));
}

TEST(SiteAccounts, StatusEnabledAndDelete) {
  TempStore s;
  ASSERT_TRUE(s.db);
  ASSERT_TRUE(upsert_site_account(*s, basic("a", "example.com", "ann")));

  // The last argument decides whether the check time is stamped. Here it is false, so the account
  // stays without one while its check is still running.
  ASSERT_TRUE(set_account_status(*s, "a", SiteAccountStatus::Checking, std::nullopt, false));
  EXPECT_EQ(get_site_account(*s, "a")->last_checked_at, std::nullopt);
  ASSERT_TRUE(
      set_account_status(*s, "a", SiteAccountStatus::Invalid, "The site refused it.", true));
  auto r = get_site_account(*s, "a").value();
  EXPECT_EQ(r.status, SiteAccountStatus::Invalid);
  EXPECT_EQ(r.last_error, "The site refused it.");
  ASSERT_NE(r.last_checked_at, std::nullopt);
  // Without a stamp the check time stays; without a message the error goes.
  ASSERT_TRUE(s->with([](Conn& c) {
    // Small fixed numbers stand out from the current time, so the next steps can tell a kept value
    // from a fresh one.
    return c.run("UPDATE site_accounts SET last_checked_at = 11, updated_at = 3");
  }));
  ASSERT_TRUE(set_account_status(*s, "a", SiteAccountStatus::Valid, std::nullopt, false));
  r = get_site_account(*s, "a").value();
  EXPECT_EQ(r.status, SiteAccountStatus::Valid);
  EXPECT_EQ(r.last_error, std::nullopt);
  EXPECT_EQ(r.last_checked_at, 11);
  // A check result is not an edit: it leaves `updated_at` at 3. Switching the account off, just
  // below, does move it.
  EXPECT_EQ(scalar(*s, "SELECT updated_at FROM site_accounts"), 3);

  ASSERT_TRUE(set_account_enabled(*s, "a", false));
  EXPECT_FALSE(get_site_account(*s, "a")->enabled);
  EXPECT_GT(scalar(*s, "SELECT updated_at FROM site_accounts"), 3);
  ASSERT_TRUE(set_account_enabled(*s, "a", true));
  EXPECT_TRUE(get_site_account(*s, "a")->enabled);

  // Unknown ids: not_found for the read, silently nothing for the writers.
  const auto before = list_site_accounts(*s).value();
  auto missing = get_site_account(*s, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "not_found");
  EXPECT_TRUE(set_account_status(*s, "nope", SiteAccountStatus::Valid, std::nullopt, true));
  EXPECT_TRUE(set_account_enabled(*s, "nope", false));
  EXPECT_TRUE(delete_site_account(*s, "nope"));
  EXPECT_EQ(list_site_accounts(*s).value(), before);

  ASSERT_TRUE(delete_site_account(*s, "a"));
  EXPECT_TRUE(list_site_accounts(*s)->empty());
}

TEST(SiteAccounts, ValueOfTheWrongTypeFailsTheList) {
  // SQLite keeps a value whose type doesn't suit the column, so text can sit where bytes or a
  // number are expected. The last statement differs from a valid word only by its capital B, so
  // the words are matched by exact case.
  const std::vector<std::string> damage = {
      "UPDATE site_accounts SET secret_enc = 'text, not bytes'",
      "UPDATE site_accounts SET valid_until = 'soon'",
      "UPDATE site_accounts SET last_error = x'00'",
      // Only a damaged file holds a status or a kind outside the list.
      "PRAGMA ignore_check_constraints = ON; UPDATE site_accounts SET status = 'lost'",
      "PRAGMA ignore_check_constraints = ON; UPDATE site_accounts SET auth_kind = 'Basic'",
  };
  for (const auto& sql : damage) {
    // A fresh store for each statement, so that one kind of damage can't hide whether the next is
    // noticed. It also discards the connection on which the check constraints were switched off.
    TempStore s;
    ASSERT_TRUE(s.db);
    ASSERT_TRUE(upsert_site_account(*s, basic("a", "example.com", "ann")));
    ASSERT_TRUE(s->with([&](Conn& c) { return c.exec(sql); }));
    // The damaged row is neither skipped nor given a default: the list fails as a whole.
    auto r = list_site_accounts(*s);
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(r.error().code(), "db");
  }
}

TEST(SiteAccounts, SealedSecretsLeaveNoClearTextInTheFiles) {
  TempStore s;
  ASSERT_TRUE(s.db);
  const std::string password = "hunter2-correct-horse";
  const std::string cookie_header = "session=4f1d9c0a77e2; theme=dark";
  auto w = basic("a", "example.com", "ann");
  w.secret_enc = seal_secret(password).value();
  auto k = cookies("k", "example.com");
  k.cookies_enc = seal_secret(cookie_header).value();
  ASSERT_TRUE(upsert_site_account(*s, w));
  ASSERT_TRUE(upsert_site_account(*s, k));

  // Opening the stored values first shows that they were saved whole, so their absence from the
  // files below is due to the sealing.
  EXPECT_EQ(unseal_secret(*get_site_account(*s, "a")->secret_enc).value(), password);
  EXPECT_EQ(unseal_secret(*get_site_account(*s, "k")->cookies_enc).value(), cookie_header);
  // The database file and its write-ahead log, whatever has been checkpointed so far.
  // The host is stored in the clear: finding it shows that the search reads the rows.
  bool host_seen = false;
  for (const auto& e : std::filesystem::directory_iterator(s.dir.path())) {
    // The prefix also takes in the files SQLite keeps beside the database, whose names add a
    // suffix such as -wal.
    if (!e.path().filename().string().starts_with("downloads.db")) continue;
    std::ifstream in(e.path(), std::ios::binary);
    // The extra parentheses around the first iterator are needed: without them the line would
    // declare a function.
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(data.find(password), std::string::npos) << e.path();
    EXPECT_EQ(data.find("4f1d9c0a77e2"), std::string::npos) << e.path();
    // Collected over the files, because a row may still be in the log and not yet in the main
    // file.
    host_seen = host_seen || data.find("example.com") != std::string::npos;
  }
  EXPECT_TRUE(host_seen);
}
