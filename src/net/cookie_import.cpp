/*
 * Reads pasted or sent cookies in three shapes, a JSON list, a cookies.txt table or a plain Cookie
 * header, and turns them into the text that is sealed for an account. Each reader hands its finds
 * to add_cookie_pair, which filters them and fills one CookiePairs and one list of expiry times.
 * parse_cookie_list picks the reader and builds the headers and the expiry from those two.
 * stored_cookie_text and stored_cookie_header are a pair: the first fixes the layout that the
 * second takes apart.
 */
#include "net/cookie_import.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "core/json_reader.hpp"
#include "core/unicode.hpp"
#include "net/accounts.hpp"
#include "net/probe.hpp"
#include "store/site_accounts.hpp"
#include "store/vault.hpp"

namespace ovik {

namespace {

// Empty pieces are kept, so a text without the separator, even an empty one, gives one piece. The
// pieces are views into s and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::vector<std::string_view> lines(std::string_view text) {
  auto out = split(text, '\n');
  for (auto& l : out)
    if (l.ends_with('\r')) l.remove_suffix(1);
  return out;
}

// Casting a double outside the int64_t range is undefined, so values at or beyond 2^63
// milliseconds are clamped first. NaN becomes 0, a time long past.
int64_t ms_from_seconds(double s) {
  if (std::isnan(s)) return 0;
  const double ms = std::trunc(s * 1000.0);
  if (ms >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (ms <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ms);
}

// The whole text has to be a number: "12x" gives nothing. The copy is there because strtod needs a
// terminated string.
std::optional<double> decimal(std::string_view s) {
  s = trim_unicode_space(s);
  if (s.empty()) return std::nullopt;
  std::string text(s);
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

// One cookie of a JSON list as its members are met. A member given twice counts with its last
// value, as in a parsed object; a member that is not of the type read counts as absent.
struct JsonCookie {
  std::optional<std::string> domain, name, value;
  // Other records that the member was there but was not a number. record_end needs this to tell it
  // from a member that was absent.
  enum class Expiry { Absent, Number, Other };
  Expiry expiration_date = Expiry::Absent, expires = Expiry::Absent;
  double expiration_date_s = 0, expires_s = 0;
  bool secure = false;
};

// Takes the cookies of a JSON list as the reader meets them (read_json_list builds no tree):
// memory holds one cookie at a time beside the pairs kept.
class CookieListReader {
 public:
  CookieListReader(std::string_view host, CookiePairs& pairs, std::vector<int64_t>& expiries)
      : host_(host), pairs_(pairs), expiries_(expiries) {}

  void record_begin() { cookie_ = JsonCookie{}; }
  void member(std::string_view key, JsonScalar& v) {
    auto text = [&](std::optional<std::string>& field) {
      // The text is moved out of the reader's scalar, so v.string must not be read again after
      // this.
      if (v.kind == JsonScalar::Kind::String)
        field = std::move(*v.string);
      else
        field.reset();
    };
    auto expiry = [&](JsonCookie::Expiry& state, double& seconds) {
      state = v.is_number() ? JsonCookie::Expiry::Number : JsonCookie::Expiry::Other;
      seconds = v.as_double();
    };
    if (key == "domain")
      text(cookie_.domain);
    else if (key == "name")
      text(cookie_.name);
    else if (key == "value")
      text(cookie_.value);
    else if (key == "expirationDate")
      expiry(cookie_.expiration_date, cookie_.expiration_date_s);
    else if (key == "expires")
      expiry(cookie_.expires, cookie_.expires_s);
    else if (key == "secure")
      cookie_.secure = v.kind == JsonScalar::Kind::Boolean && v.boolean;
  }
  void record_end() {
    const JsonCookie& c = cookie_;
    // A cookie without a domain counts as belonging to the host asked for.
    const std::string_view domain = c.domain ? std::string_view(*c.domain) : host_;
    if (!cookie_domain_matches(domain, host_) || !c.name || !c.value) return;
    std::optional<double> expiry;
    // "expirationDate" when present, whatever its type; only then "expires".
    if (c.expiration_date != JsonCookie::Expiry::Absent) {
      // A value of another type leaves the cookie without an expiry; "expires" is not consulted in
      // its place.
      if (c.expiration_date == JsonCookie::Expiry::Number) expiry = c.expiration_date_s;
    } else if (c.expires == JsonCookie::Expiry::Number) {
      expiry = c.expires_s;
    }
    add_cookie_pair(pairs_, expiries_, *c.name, *c.value, expiry, c.secure);
  }

 private:
  std::string_view host_;
  CookiePairs& pairs_;
  std::vector<int64_t>& expiries_;
  JsonCookie cookie_;
};

Status read_json(std::string_view text, std::string_view host, CookiePairs& pairs,
                 std::vector<int64_t>& expiries) {
  CookieListReader reader(host, pairs, expiries);
  // Pairs read before the error remain in the output arguments; the caller gives up its whole
  // result on failure.
  if (!read_json_list(text, reader))
    return fail(AppError::other("That cookie list isn't valid JSON."));
  return {};
}

void read_cookies_txt(std::string_view text, std::string_view host, CookiePairs& pairs,
                      std::vector<int64_t>& expiries) {
  for (std::string_view line : lines(text)) {
    // This prefix marks a real cookie, so it has to come off before lines starting with "#" are
    // skipped as comments.
    if (line.starts_with("#HttpOnly_")) line.remove_prefix(10);
    if (line.starts_with('#')) continue;
    const auto fields = split(line, '\t');
    // The seven fields are domain, subdomain flag, path, secure flag, expiry, name and value.
    if (fields.size() != 7 || !cookie_domain_matches(fields[0], host)) continue;
    add_cookie_pair(pairs, expiries, fields[5], fields[6], decimal(fields[4]), fields[3] == "TRUE");
  }
}

void read_header(std::string_view text, CookiePairs& pairs, std::vector<int64_t>& expiries) {
  if (text.starts_with("Cookie:") || text.starts_with("cookie:")) text.remove_prefix(7);
  for (std::string_view piece : split(text, ';')) {
    // Only the first "=" separates, so "a=b=c" is the name "a" with the value "b=c". Pieces
    // without one are passed over.
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    add_cookie_pair(pairs, expiries, piece.substr(0, eq), piece.substr(eq + 1), std::nullopt);
  }
}

// Six tabs make seven fields. One such line is enough, since comment lines may surround it.
bool is_cookies_txt(std::string_view text) {
  for (std::string_view line : lines(text))
    if (std::count(line.begin(), line.end(), '\t') == 6) return true;
  return false;
}

}  // namespace

bool cookie_domain_matches(std::string_view domain, std::string_view host) {
  std::string_view d = trim_unicode_space(domain);
  while (d.starts_with('.')) d.remove_prefix(1);
  const std::string lower = ascii_lower(d);
  if (lower.empty()) return false;
  return host_in_domain(lower, host) || host_in_domain(host, lower);
}

void CookiePairs::add(std::string name, std::string value, bool secure) {
  // A repeated name takes its last value and moves to the end. The old slot is emptied, not
  // erased, so the indices of the other names stay right: adding a, b, a leaves an empty slot, b,
  // a. The name is copied into the index here, which is why it can still be moved below.
  auto [at, fresh] = index_.try_emplace(name, items_.size());
  if (!fresh) {
    items_[at->second].reset();
    at->second = items_.size();
  }
  items_.push_back(Pair{std::move(name), std::move(value), secure});
}

void add_cookie_pair(CookiePairs& pairs, std::vector<int64_t>& expiries, std::string_view name,
                     std::string_view value, std::optional<double> expiry_s, bool secure) {
  name = trim_unicode_space(name);
  // Refuses characters that would break the "name=value; " layout. Together with the test on the
  // value it also keeps line breaks out, which the stored text needs for its own separator.
  if (name.empty() || name.find_first_of("\t\r\n ;=") != std::string_view::npos) return;
  if (value.find_first_of("\r\n;") != std::string_view::npos) return;
  // Zero or a negative number counts as no expiry at all. NaN is kept and becomes 0, so it counts
  // as expired.
  if (expiry_s && (std::isnan(*expiry_s) || *expiry_s > 0))
    expiries.push_back(ms_from_seconds(*expiry_s));
  pairs.add(std::string(name), std::string(trim_unicode_space(value)), secure);
}

std::string stored_cookie_text(const CookieList& list) {
  if (!list.plain_header) return list.cookie_header;
  return list.cookie_header + "\n" + *list.plain_header;
}

// Without a line break the one header fits any link. With one, the first line goes with secure
// links and the second with the others. An empty second line means every cookie was secure, so
// nothing may go with an insecure link.
std::optional<std::string> stored_cookie_header(std::string_view stored, bool secure_link) {
  const auto nl = stored.find('\n');
  if (nl == std::string_view::npos) return std::string(stored);
  if (secure_link) return std::string(stored.substr(0, nl));
  if (nl + 1 == stored.size()) return std::nullopt;
  return std::string(stored.substr(nl + 1));
}

Result<CookieList> parse_cookie_list(std::string_view text, std::string_view host) {
  text = trim_unicode_space(text);
  CookiePairs pairs;
  std::vector<int64_t> expiries;
  // The order matters: a JSON list may contain tabs, so it is recognised before the table is
  // looked for. Anything left is read as a header.
  if (text.starts_with('[')) {
    if (auto r = read_json(text, host, pairs, expiries); !r) return fail(r.error());
  } else if (is_cookies_txt(text)) {
    read_cookies_txt(text, host, pairs, expiries);
  } else {
    read_header(text, pairs, expiries);
  }
  if (pairs.empty())
    return fail(AppError::other(fmt::format("No cookies for {} in what you pasted.", host)));
  const int64_t now = now_ms();
  CookieList list;
  std::string plain;
  bool any_secure = false;
  // Both headers are built in one pass. With a=1 secure and b=2 not, cookie_header is "a=1; b=2"
  // and plain is "b=2".
  pairs.for_each([&](const CookiePairs::Pair& p) {
    for (std::string* header : {&list.cookie_header, &plain}) {
      if (header == &plain && p.secure) continue;
      if (!header->empty()) *header += "; ";
      header->append(p.name).append("=").append(p.value);
    }
    any_secure = any_secure || p.secure;
  });
  // Set even when plain is empty, because that emptiness is how the stored text says that all
  // cookies are secure.
  if (any_secure) list.plain_header = std::move(plain);
  list.count = static_cast<int64_t>(pairs.size());
  bool any_future = false;
  for (int64_t e : expiries) {
    if (e <= now) continue;
    any_future = true;
    // The earliest expiry still ahead wins, so the login is treated as over when its first cookie
    // lapses. Times already past do not count here.
    if (!list.valid_until || e < *list.valid_until) list.valid_until = e;
  }
  // Two cookies with a single past expiry are not all expired (1 < 2): the one without a date may
  // still work.
  list.all_expired = !expiries.empty() && expiries.size() >= pairs.size() && !any_future;
  return list;
}

Result<CookieImport> import_browser_cookies(Db& db, std::string_view page_url,
                                            std::string_view cookies_json,
                                            const std::optional<std::string>& user_agent) {
  auto url = parse_http_url(page_url);
  if (!url) return fail(url.error());
  auto host = normalize_site_host(*url->host);
  if (!host) return fail(host.error());
  if (host->starts_with("www.")) host->erase(0, 4);
  auto list = parse_cookie_list(cookies_json, *host);
  if (!list) return fail(list.error());
  auto accounts = list_site_accounts(db);
  if (!accounts) return fail(accounts.error());
  SiteAccountWrite w;
  for (const auto& a : *accounts) {
    // A browser login already stored for this host is overwritten in place and keeps its id and
    // test link. If none matches, the id stays empty and a new one is made below.
    if (a.auth_kind == SiteAuthKind::Cookies && a.host_pattern == *host) {
      w.id = a.id;
      w.check_url = a.check_url;
      break;
    }
  }
  if (w.id.empty()) w.id = new_id();
  auto sealed = seal_secret(stored_cookie_text(*list));
  if (!sealed) return fail(sealed.error());
  w.host_pattern = *host;
  w.cookies_enc = std::move(*sealed);
  w.auth_kind = SiteAuthKind::Cookies;
  w.valid_until = list->valid_until;
  w.enabled = true;
  // Takes the value passed in even when there is none, so an agent stored earlier is not carried
  // into the new login.
  w.user_agent = user_agent;
  if (auto r = upsert_site_account(db, w); !r) return fail(r.error());
  return CookieImport{w.id, *host, list->count};
}

}  // namespace ovik
