// Site accounts: the rows of site_accounts, one login per site (a basic user name and password, or
// cookies from the browser). The sealed password and the sealed cookie header pass through here as
// opaque bytes: this file never seals, opens or looks inside them, and nothing is normalised here
// (host, user name and links arrive as their writers made them). Each operation holds the store
// lock for one statement; none touches the network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "store/db.hpp"
#include "store/vocabulary.hpp"

namespace ovik {

// Unchecked: saved or changed since its last check, or a check that could not tell; Checking: a
// check is running.
enum class SiteAccountStatus { Unchecked, Checking, Valid, Invalid, Expired };

inline constexpr Vocabulary<SiteAccountStatus, 5> kSiteAccountStatuses{{{
    {SiteAccountStatus::Unchecked, "unchecked"},
    {SiteAccountStatus::Checking, "checking"},
    {SiteAccountStatus::Valid, "valid"},
    {SiteAccountStatus::Invalid, "invalid"},
    {SiteAccountStatus::Expired, "expired"},
}}};

// JSON carries the word, never the enum's number.
template <typename J>
void to_json(J& j, SiteAccountStatus s) {
  j = std::string(kSiteAccountStatuses.text(s));
}

// Basic: a user name and password; Cookies: a cookie header from the browser.
enum class SiteAuthKind { Basic, Cookies };

inline constexpr Vocabulary<SiteAuthKind, 2> kSiteAuthKinds{{{
    {SiteAuthKind::Basic, "basic"},
    {SiteAuthKind::Cookies, "cookies"},
}}};

// JSON carries the word, never the enum's number.
template <typename J>
void to_json(J& j, SiteAuthKind k) {
  j = std::string(kSiteAuthKinds.text(k));
}

struct SiteAccountRow {
  // The view that may leave the core, in this order.
  std::string id;
  std::string host_pattern;  // lower-case host; the account covers it and its subdomains
  std::string username;      // "" for a cookie login
  SiteAuthKind auth_kind = SiteAuthKind::Basic;
  SiteAccountStatus status = SiteAccountStatus::Unchecked;
  std::optional<int64_t> valid_until;
  bool enabled = true;
  std::optional<int64_t> last_checked_at;
  std::optional<std::string> last_error;
  std::optional<std::string> check_url;
  bool has_secret = false;  // secret_enc or cookies_enc present (an empty value counts)
  int64_t created_at = 0;
  // Never leave the core.
  std::optional<std::vector<uint8_t>> secret_enc;
  std::optional<std::vector<uint8_t>> cookies_enc;
  std::optional<std::string> user_agent;

  bool operator==(const SiteAccountRow&) const = default;
};

// Every account by host pattern (ASCII case ignored), then user name (byte order). A column
// holding a value of the wrong type, or a kind or status outside its words, fails the whole read
// with "db".
Result<std::vector<SiteAccountRow>> list_site_accounts(Db& db);

// The account with exactly this id; "not_found" when there is none.
Result<SiteAccountRow> get_site_account(Db& db, std::string_view id);

struct SiteAccountWrite {
  std::string id;
  std::string host_pattern;
  std::string username;
  std::optional<std::vector<uint8_t>> cookies_enc;
  SiteAuthKind auth_kind = SiteAuthKind::Basic;
  std::optional<int64_t> valid_until;
  bool enabled = true;
  std::optional<std::vector<uint8_t>> secret_enc;
  std::optional<std::string> check_url;
  std::optional<std::string> user_agent;
};

// Inserts the account, or rewrites every given field of the row with that id (an absent value
// clears its column). Either way the account is back to "unchecked" with no last error and no
// check time; created_at stays that of the first insert. A host pattern (any ASCII case) and user
// name that another row holds is refused with a sentence (code "other"), changing nothing.
Status upsert_site_account(Db& db, const SiteAccountWrite& account);

// Sets status and last error (cleared when absent); `stamp` also sets last_checked_at to now.
// An unknown id changes nothing and succeeds, as for the two below.
Status set_account_status(Db& db, std::string_view id, SiteAccountStatus status,
                          const std::optional<std::string>& last_error, bool stamp);

Status set_account_enabled(Db& db, std::string_view id, bool enabled);

Status delete_site_account(Db& db, std::string_view id);

}  // namespace ovik
