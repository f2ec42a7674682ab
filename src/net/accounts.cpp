/*
 * Turns account rows into JSON and decides how host names are cleaned and compared.
 * normalize_site_host produces the lower-case form that host_in_domain expects as its domain; the
 * host to be compared is lower-cased there. emit_account_state reads the row afresh, so callers
 * store their change before calling it.
 */
#include "net/accounts.hpp"

#include "core/unicode.hpp"
#include "store/record_json.hpp"

namespace ovik {

namespace {

// One body serves both JSON types, so the two forms cannot drift apart in their keys. The secret
// itself stays out; hasSecret only tells that there is one.
template <typename J>
void write_account(J& j, const SiteAccountRow& a) {
  j = J::object();
  j["id"] = a.id;
  j["host"] = a.host_pattern;
  j["username"] = a.username;
  j["authKind"] = a.auth_kind;
  j["status"] = a.status;
  j["validUntil"] = or_null<J>(a.valid_until);
  j["enabled"] = a.enabled;
  j["lastCheckedAt"] = or_null<J>(a.last_checked_at);
  j["lastError"] = or_null<J>(a.last_error);
  j["checkUrl"] = or_null<J>(a.check_url);
  j["hasSecret"] = a.has_secret;
  j["createdAt"] = a.created_at;
}

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void to_json(nlohmann::ordered_json& j, const SiteAccountRow& a) {
  write_account(j, a);
}
void to_json(nlohmann::json& j, const SiteAccountRow& a) {
  write_account(j, a);
}

Result<std::string> normalize_site_host(std::string_view text) {
  std::string s = ascii_lower(trim_unicode_space(text));
  std::string_view v = s;
  if (v.starts_with("https://")) v.remove_prefix(8);
  if (v.starts_with("http://")) v.remove_prefix(7);
  v = v.substr(0, v.find_first_of("/?#"));
  if (auto at = v.rfind('@'); at != std::string_view::npos) v.remove_prefix(at + 1);
  v = v.substr(0, v.find(':'));
  while (v.starts_with("*.")) v.remove_prefix(2);
  while (v.starts_with('.')) v.remove_prefix(1);
  while (v.ends_with('.')) v.remove_suffix(1);
  const bool shaped = !v.empty() && v.size() <= 253 && std::all_of(v.begin(), v.end(), host_char) &&
                      (v.find('.') != std::string_view::npos || v == "localhost");
  if (!shaped) return fail(AppError::other("Type the site's address, like example.com."));
  return std::string(v);
}

bool host_in_domain(std::string_view domain, std::string_view host) {
  std::string h = ascii_lower(host);
  while (h.ends_with('.')) h.pop_back();
  if (h == domain) return true;
  // The dot test keeps "badexample.com" out of "example.com": the character before the suffix, at
  // index 14 - 11 - 1 = 2, is "d".
  return h.size() > domain.size() && h.ends_with(domain) && h[h.size() - domain.size() - 1] == '.';
}

void emit_account_state(Db& db, EventSink& events, std::string_view account_id) {
  auto account = get_site_account(db, account_id);
  if (!account) return;
  events.emit("account:state", nlohmann::json(*account));
}

}  // namespace ovik
