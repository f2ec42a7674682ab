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

int64_t ms_from_seconds(double s) {
  if (std::isnan(s)) return 0;
  const double ms = std::trunc(s * 1000.0);
  if (ms >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (ms <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ms);
}

std::optional<double> decimal(std::string_view s) {
  s = trim_unicode_space(s);
  if (s.empty()) return std::nullopt;
  std::string text(s);
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

Status read_json(std::string_view text, std::string_view host, CookiePairs& pairs,
                 std::vector<int64_t>& expiries) {
  auto list = parse_json_bounded(text);
  if (!list || !list->is_array())
    return fail(AppError::other("That cookie list isn't valid JSON."));
  for (const auto& c : *list) {
    if (!c.is_object()) continue;
    const auto domain = c.contains("domain") && c["domain"].is_string()
                            ? c["domain"].get<std::string>()
                            : std::string(host);
    if (!cookie_domain_matches(domain, host)) continue;
    if (!c.contains("name") || !c["name"].is_string() || !c.contains("value") ||
        !c["value"].is_string())
      continue;
    std::optional<double> expiry;
    const char* key = c.contains("expirationDate") ? "expirationDate" : "expires";
    if (c.contains(key) && c[key].is_number()) expiry = c[key].get<double>();
    add_cookie_pair(pairs, expiries, c["name"].get<std::string>(), c["value"].get<std::string>(),
                    expiry);
  }
  return {};
}

void read_cookies_txt(std::string_view text, std::string_view host, CookiePairs& pairs,
                      std::vector<int64_t>& expiries) {
  for (std::string_view line : lines(text)) {
    if (line.starts_with("#HttpOnly_")) line.remove_prefix(10);
    if (line.starts_with('#')) continue;
    const auto fields = split(line, '\t');
    if (fields.size() != 7 || !cookie_domain_matches(fields[0], host)) continue;
    add_cookie_pair(pairs, expiries, fields[5], fields[6], decimal(fields[4]));
  }
}

void read_header(std::string_view text, CookiePairs& pairs, std::vector<int64_t>& expiries) {
  if (text.starts_with("Cookie:") || text.starts_with("cookie:")) text.remove_prefix(7);
  for (std::string_view piece : split(text, ';')) {
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    add_cookie_pair(pairs, expiries, piece.substr(0, eq), piece.substr(eq + 1), std::nullopt);
  }
}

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

void add_cookie_pair(CookiePairs& pairs, std::vector<int64_t>& expiries, std::string_view name,
                     std::string_view value, std::optional<double> expiry_s) {
  name = trim_unicode_space(name);
  if (name.empty() || name.find_first_of("\t\r\n ;=") != std::string_view::npos) return;
  if (value.find_first_of("\r\n;") != std::string_view::npos) return;
  if (expiry_s && (std::isnan(*expiry_s) || *expiry_s > 0))
    expiries.push_back(ms_from_seconds(*expiry_s));
  std::erase_if(pairs, [&](const auto& p) { return p.first == name; });
  pairs.emplace_back(std::string(name), std::string(trim_unicode_space(value)));
}

Result<CookieList> parse_cookie_list(std::string_view text, std::string_view host) {
  text = trim_unicode_space(text);
  CookiePairs pairs;
  std::vector<int64_t> expiries;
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
  for (const auto& [name, value] : pairs) {
    if (!list.cookie_header.empty()) list.cookie_header += "; ";
    list.cookie_header += name + "=" + value;
  }
  list.count = static_cast<int64_t>(pairs.size());
  bool any_future = false;
  for (int64_t e : expiries) {
    if (e <= now) continue;
    any_future = true;
    if (!list.valid_until || e < *list.valid_until) list.valid_until = e;
  }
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
    if (a.auth_kind == "cookies" && a.host_pattern == *host) {
      w.id = a.id;
      w.check_url = a.check_url;
      break;
    }
  }
  if (w.id.empty()) w.id = new_id();
  auto sealed = seal_secret(list->cookie_header);
  if (!sealed) return fail(sealed.error());
  w.host_pattern = *host;
  w.cookies_enc = std::move(*sealed);
  w.auth_kind = "cookies";
  w.valid_until = list->valid_until;
  w.enabled = true;
  w.user_agent = user_agent;
  if (auto r = upsert_site_account(db, w); !r) return fail(r.error());
  return CookieImport{w.id, *host, list->count};
}

}  // namespace ovik
