// Cookie lists: the three forms a site's cookies arrive in (the browser extension's JSON list, a
// cookies.txt export, a pasted Cookie header), read for one host into one Cookie header, and the
// import that stores them, sealed, as the site's cookie login. Never touches the network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "store/db.hpp"

namespace ovik {

struct CookieList {
  std::string cookie_header;           // name=value pairs joined by "; ", in list order
  int64_t count = 0;                   // at least 1
  std::optional<int64_t> valid_until;  // earliest recorded expiry after now (epoch ms)
  bool all_expired = false;            // expiries recorded for every kept pair and none after now
};

using CookiePairs = std::vector<std::pair<std::string, std::string>>;

// Whether a cookie set for `domain` belongs to `host`: the host lies at or under the domain
// (leading dots dropped, ASCII case ignored), or the domain lies under the host.
bool cookie_domain_matches(std::string_view domain, std::string_view host);

// Adds one cookie, replacing an earlier one of the same name (case counts); drops a name that is
// empty or holds a tab, CR, LF, space, ";" or "=", and a value holding CR, LF or ";". A positive
// expiry in seconds is recorded in `expiries` as epoch milliseconds.
void add_cookie_pair(CookiePairs& pairs, std::vector<int64_t>& expiries, std::string_view name,
                     std::string_view value, std::optional<double> expiry_s);

// Reads a JSON cookie list (text starting with "["), a cookies.txt export (a line with exactly
// six tabs) or a Cookie header, keeping only the cookies for `host`. Refusals carry the sentence
// for the person (code "other").
Result<CookieList> parse_cookie_list(std::string_view text, std::string_view host);

struct CookieImport {
  std::string account_id;
  std::string host;
  int64_t count = 0;
};

// Stores the cookies the browser sent for the site of `page_url` as its cookie login, creating
// the account or refreshing the one for that host (its id and test link stay; it is enabled,
// unchecked, and loses a user name or password). The cookie header is sealed before it is stored.
// Emits nothing.
Result<CookieImport> import_browser_cookies(Db& db, std::string_view page_url,
                                            std::string_view cookies_json,
                                            const std::optional<std::string>& user_agent);

}  // namespace ovik
