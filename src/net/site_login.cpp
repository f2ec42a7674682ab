/*
 * Picks the stored account that covers a link and adds its login to a request. apply_site_auth
 * runs the whole path: site_login_for_url chooses the account, site_login_of opens the secrets the
 * link may receive, and merge_site_login fills in what the request lacks. The account id handed
 * out through `sent_by` links a request to its outcome: a caller keeps it and gives it to
 * mark_login_refused if the server turns the login down.
 */
#include "net/site_login.hpp"

#include <algorithm>
#include <vector>

#include "core/unicode.hpp"
#include "net/accounts.hpp"
#include "net/cookie_import.hpp"
#include "store/vault.hpp"

namespace ovik {

namespace {

std::optional<std::string> open_secret(const std::optional<std::vector<uint8_t>>& sealed) {
  if (!sealed) return std::nullopt;
  auto clear = unseal_secret(*sealed);
  if (!clear) return std::nullopt;
  return std::move(*clear);
}

// The cookies of `login` that `request` does not carry yet, joined by "; ".
std::string missing_cookies(std::string_view login, std::string_view request) {
  // The request's own value wins: login "a=1; b=2" with request "b=9" gives "a=1". Names are
  // compared exactly, including case.
  std::vector<std::string_view> names;
  for (std::string_view rest = request;;) {
    const auto semi = rest.find(';');
    const std::string_view piece = rest.substr(0, semi);
    // Splitting at the first "=" keeps later ones in the value, so "t=x=y" is named "t". A piece
    // without "=" is skipped in both lists.
    if (const auto eq = piece.find('='); eq != std::string_view::npos)
      names.push_back(trim_unicode_space(piece.substr(0, eq)));
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  std::string kept;
  for (std::string_view rest = login;;) {
    const auto semi = rest.find(';');
    const std::string_view piece = trim_unicode_space(rest.substr(0, semi));
    if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      const std::string_view name = trim_unicode_space(piece.substr(0, eq));
      // `names` holds the request's names only, so a name that occurs twice in the login's list is
      // kept twice.
      if (std::find(names.begin(), names.end(), name) == names.end()) {
        if (!kept.empty()) kept += "; ";
        kept += piece;
      }
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return kept;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]" ||
         (host.size() > 9 && host.ends_with(".localhost"));
}

bool is_secure_for_login(const Url& url) {
  return url.scheme == "https" || is_loopback_host(ascii_lower(url.host.value_or("")));
}

SiteLogin site_login_of(const SiteAccountRow& account, const Url& url) {
  SiteLogin login;
  login.account_id = account.id;
  const bool secure = is_secure_for_login(url);
  // Over plain http to another host the login keeps its account id but gets no password.
  if (secure && account.auth_kind == SiteAuthKind::Basic) {
    if (auto password = open_secret(account.secret_enc))
      login.basic = std::pair{account.username, std::move(*password)};
  }
  // A cookie login goes over http and https alike, but a cookie the site set as secure only
  // where a password would go.
  if (account.auth_kind == SiteAuthKind::Cookies) {
    if (auto stored = open_secret(account.cookies_enc))
      login.cookie_header = stored_cookie_header(*stored, secure);
  }
  login.user_agent = account.user_agent;
  return login;
}

std::optional<SiteLogin> site_login_for_url(Db& db, std::string_view link) {
  auto url = parse_url(link);
  if (!url || !url->host || url->host->empty()) return std::nullopt;
  const std::string host = ascii_lower(*url->host);
  auto accounts = list_site_accounts(db);
  if (!accounts) return std::nullopt;
  // These pointers refer into `accounts`, which must stay alive and unchanged until the chosen row
  // has been used.
  std::vector<const SiteAccountRow*> covering;
  for (const auto& a : *accounts)
    if (a.enabled && host_in_domain(a.host_pattern, host)) covering.push_back(&a);
  if (covering.empty()) return std::nullopt;
  // A working login for "example.com" goes before an invalid one for "files.example.com"; if both
  // work, the longer pattern wins. The sort is stable so that ties keep the list's order.
  std::stable_sort(covering.begin(), covering.end(), [](auto* a, auto* b) {
    const bool ia = a->status == SiteAccountStatus::Invalid,
               ib = b->status == SiteAccountStatus::Invalid;
    if (ia != ib) return !ia;
    return a->host_pattern.size() > b->host_pattern.size();
  });
  return site_login_of(*covering.front(), *url);
}

RequestOptions merge_site_login(const SiteLogin& login, RequestOptions options,
                                std::optional<std::string>* sent_by, LoginCookies place) {
  // Tracks credentials only: a user agent taken over below does not make the account count as
  // sent.
  bool sent = false;
  if (!options.basic_login && login.basic) {
    options.basic_login = BasicLogin{login.basic->first, login.basic->second};
    sent = true;
  }
  if (login.cookie_header) {
    if (!options.cookie_header || options.cookie_header->empty()) {
      options.cookie_header = login.cookie_header;
      sent = sent || !login.cookie_header->empty();
    } else if (auto kept = missing_cookies(*login.cookie_header, *options.cookie_header);
               !kept.empty()) {
      // With "a=1" kept and "b=9" in the request, First gives "a=1; b=9" and Last gives "b=9;
      // a=1".
      options.cookie_header = place == LoginCookies::First ? kept + "; " + *options.cookie_header
                                                           : *options.cookie_header + "; " + kept;
      sent = true;
    }
    // Applies only beside a cookie login, even when the request already had all its cookies. A
    // user agent that is present but empty is left alone.
    if (!options.user_agent) options.user_agent = login.user_agent;
  }
  if (sent_by) *sent_by = sent ? std::optional(login.account_id) : std::nullopt;
  return options;
}

RequestOptions apply_site_auth(Db& db, std::string_view link, RequestOptions options,
                               std::optional<std::string>* sent_by, LoginCookies place) {
  auto login = site_login_for_url(db, link);
  if (!login) {
    // Clears an id left from an earlier request, so that a refusal is not pinned on an account
    // that sent nothing.
    if (sent_by) sent_by->reset();
    return options;
  }
  return merge_site_login(*login, std::move(options), sent_by, place);
}

void mark_login_refused(Db& db, EventSink& events, const std::optional<std::string>& sent_by) {
  if (!sent_by) return;
  // The state is emitted only once the new status has been stored.
  if (!set_account_status(db, *sent_by, SiteAccountStatus::Invalid,
                          "A download from this site was refused with this login.", true))
    return;
  emit_account_state(db, events, *sent_by);
}

}  // namespace ovik
