// Site logins on requests: which account's login a link gets and how it is merged into the
// request's options. Nothing is cached: every call reads the accounts from the store again, so a
// save, a switch or a delete counts from the next request on. Secrets are opened after the store
// lock is released. A basic password goes only over https or to a loopback host, never in the
// clear across the network; a cookie login goes over http and https alike, except the cookies
// its list marked secure, which go where a password goes. Safe from any thread; no call fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/event_sink.hpp"
#include "net/probe.hpp"
#include "store/db.hpp"
#include "store/site_accounts.hpp"

namespace ovik {

struct SiteLogin {
  std::string account_id;
  std::optional<std::pair<std::string, std::string>> basic;  // user name, password
  std::optional<std::string> cookie_header;
  std::optional<std::string> user_agent;
};

// "localhost", "127.0.0.1", "::1", "[::1]" or a name under ".localhost"; `host` is lower case.
bool is_loopback_host(std::string_view host);

// The link's scheme is https or its host is a loopback host.
bool is_secure_for_login(const Url& url);

// The login of one account for a link of `url`: its password when the link is secure, its
// cookies (those marked secure only when the link is secure), its user agent whatever the link.
// A secret that cannot be opened is left out.
SiteLogin site_login_of(const SiteAccountRow& account, const Url& url);

// The account for the link's host: of the enabled accounts whose host covers it, those not
// "invalid" first, then the longest host, then list order (so a cookie login before basic ones
// of the same host). Nothing when the link does not parse or no account covers it; the chosen
// account answers even when it yields no credential.
std::optional<SiteLogin> site_login_for_url(Db& db, std::string_view link);

// Where the login's cookies go beside the request's own: in front for every request that the
// system builds itself; behind for the probe that follows a browser's catch, which sends the
// browser's cookies as the browser had them.
enum class LoginCookies { First, Last };

// Merges a login into options the caller filled: a basic login the options lack, then the
// login's cookies beside the request's own as `place` says (a name the request already has is
// not sent twice) and its user agent when the options have none. When `sent_by` is given it
// receives the id of the account whose credentials went into the options, or nothing when none
// did (no account, nothing applicable, or the request already carried what the login holds).
RequestOptions merge_site_login(const SiteLogin& login, RequestOptions options,
                                std::optional<std::string>* sent_by = nullptr,
                                LoginCookies place = LoginCookies::First);

// site_login_for_url and merge_site_login in one step; options stay as they are without a login.
RequestOptions apply_site_auth(Db& db, std::string_view link, RequestOptions options,
                               std::optional<std::string>* sent_by = nullptr,
                               LoginCookies place = LoginCookies::First);

// A download sent with the login of `sent_by` (as apply_site_auth reported it) was refused with
// 401 or 403: that account becomes "invalid" with a sentence and a check time, and its state is
// emitted. Nothing happens when no account's login was sent. Failures are dropped.
void mark_login_refused(Db& db, EventSink& events, const std::optional<std::string>& sent_by);

}  // namespace ovik
