// Cookie lists: the three forms a site's cookies arrive in (the browser extension's JSON list, a
// cookies.txt export, a pasted Cookie header), read for one host into one Cookie header, and the
// import that stores them, sealed, as the site's cookie login. Never touches the network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
  // The pairs the list marks secure (https only) left out; nothing when no pair is so marked.
  std::optional<std::string> plain_header;
};

// The kept pairs in list order. A later pair of a name replaces the earlier one at the later
// place; the name's index makes that one step, so reading a list costs time linear in its size.
class CookiePairs {
 public:
  struct Pair {
    std::string name, value;
    bool secure = false;
  };
  void add(std::string name, std::string value, bool secure);
  size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }
  // Each pair kept, in list order.
  template <typename F>
  void for_each(F&& f) const {
    for (const auto& p : items_)
      if (p) f(*p);
  }

 private:
  std::vector<std::optional<Pair>> items_;  // a replaced pair leaves an empty place
  std::unordered_map<std::string, size_t> index_;
};

// Whether a cookie set for `domain` belongs to `host`: the host lies at or under the domain
// (leading dots dropped, ASCII case ignored), or the domain lies under the host.
bool cookie_domain_matches(std::string_view domain, std::string_view host);

// Adds one cookie, replacing an earlier one of the same name (case counts); drops a name that is
// empty or holds a tab, CR, LF, space, ";" or "=", and a value holding CR, LF or ";". A positive
// expiry in seconds is recorded in `expiries` as epoch milliseconds. A `secure` cookie goes only
// where passwords go (https, or a loopback host).
void add_cookie_pair(CookiePairs& pairs, std::vector<int64_t>& expiries, std::string_view name,
                     std::string_view value, std::optional<double> expiry_s, bool secure = false);

// The text sealed as an account's cookies: the Cookie header alone when no pair is secure;
// otherwise the header, a line feed and the header without the secure pairs (possibly empty).
// Neither header can hold a line feed, so the first one ends the first header.
std::string stored_cookie_text(const CookieList& list);

// The Cookie header of stored cookies for a request: the whole header over a secure link, the
// pairs not marked secure over any other (nothing when every pair is marked).
std::optional<std::string> stored_cookie_header(std::string_view stored, bool secure_link);

// Reads a JSON cookie list (text starting with "["; a cookie's "secure" true marks it), a
// cookies.txt export (a line with exactly six tabs; the fourth field TRUE marks it secure) or a
// Cookie header (nothing marked), keeping only the cookies for `host`. Refusals carry the
// sentence for the person (code "other"). Time and memory grow linearly with the text.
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
