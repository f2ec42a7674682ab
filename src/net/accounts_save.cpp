/*
 * Turns the accounts form into one stored row. from_json fills an AccountInput from either form
 * shape, and save_site_account checks it, seals a new secret or carries the stored one over, and
 * writes once at the end. Since the write is the last step, a refusal along the way leaves the
 * stored row as it was.
 */
#include "net/accounts_save.hpp"

#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/unicode.hpp"
#include "net/accounts.hpp"
#include "net/cookie_import.hpp"
#include "net/probe.hpp"
#include "store/site_accounts.hpp"
#include "store/vault.hpp"

namespace ovik {

namespace {

// Null becomes an absent value; any other type than a string makes get throw, which from_json
// passes on to its caller.
std::optional<std::string> opt_string(const nlohmann::json& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

// The refusal the store would give for another account with this host and user name, found
// before the secret is read or sealed: a long pasted list is not read only to be refused.
Status refuse_taken_login(Db& db, const std::string& id, const std::string& host,
                          const std::string& username) {
  auto rows = list_site_accounts(db);
  if (!rows) return fail(rows.error());
  for (const auto& r : *rows) {
    // The row being edited does not clash with itself. Hosts are compared in lower case, user
    // names exactly. Browser logins are looked up with an empty user name, so a host can hold one
    // of them beside several named users.
    if (r.id == id || ascii_lower(r.host_pattern) != host || r.username != username) continue;
    if (!username.empty())
      return fail(AppError::other(
          fmt::format("There's already an account for {} with that user name.", host)));
    return fail(AppError::other(
        fmt::format("There's already a browser login for {}. Edit that one instead.", host)));
  }
  return {};
}

}  // namespace

void from_json(const nlohmann::json& j, AccountInput& in) {
  // The order is shared by three places: these names, the cases in take and the positions of the
  // array form. A key moved here has to move in all of them.
  static const char* const kKeys[] = {"id",       "host",    "authKind", "username",
                                      "password", "cookies", "checkUrl", "enabled"};
  in = AccountInput{};
  auto take = [&](int i, const nlohmann::json& v) {
    switch (i) {
      case 0:
        in.id = opt_string(v);
        break;
      case 1:
        in.host = v.get<std::string>();
        break;
      case 2:
        in.auth_kind = kSiteAuthKinds.parse(v.get<std::string>());
        break;
      case 3:
        in.username = v.get<std::string>();
        break;
      case 4:
        in.password = opt_string(v);
        break;
      case 5:
        in.cookies = opt_string(v);
        break;
      case 6:
        in.check_url = opt_string(v);
        break;
      case 7:
        in.enabled = v.get<bool>();
        break;
    }
  };
  // Three values are the least that reach host and authKind at positions 1 and 2. Positions left
  // off the end keep the defaults of AccountInput.
  if (j.is_array()) {
    if (j.size() < 3 || j.size() > 8)
      throw nlohmann::json::other_error::create(
          501, fmt::format("invalid length {}, expected 3 to 8 values", j.size()), &j);
    for (size_t i = 0; i < j.size(); ++i) take(static_cast<int>(i), j[i]);
    return;
  }
  if (!j.is_object())
    throw nlohmann::json::type_error::create(302, "expected an object or an array", &j);
  for (int i = 0; i < 8; ++i) {
    if (j.contains(kKeys[i])) {
      take(i, j.at(kKeys[i]));
    } else if (i == 1 || i == 2) {
      throw nlohmann::json::out_of_range::create(403, fmt::format("missing field `{}`", kKeys[i]),
                                                 &j);
    }
  }
}

Result<std::string> save_site_account(Db& db, const AccountInput& in) {
  auto host = normalize_site_host(in.host);
  if (!host) return fail(host.error());

  std::optional<SiteAccountRow> existing;
  // An id that cannot be read ends the save; it does not turn into a new account.
  if (in.id && !in.id->empty()) {
    auto row = get_site_account(db, *in.id);
    if (!row) return fail(row.error());
    existing = std::move(*row);
  }
  // A stored secret may be kept only while the kind of login stays the same. Changing from cookies
  // to a password, or back, demands a new secret.
  const bool same_kind = existing && existing->auth_kind == in.auth_kind;

  std::optional<std::string> check_url;
  if (in.check_url && !trim_unicode_space(*in.check_url).empty()) {
    auto url = parse_http_url(*in.check_url);
    if (!url)
      return fail(AppError::other("The test link has to be a web address (http or https)."));
    if (!host_in_domain(*host, *url->host))
      return fail(AppError::other(fmt::format("The test link has to be on {}.", *host)));
    check_url = url->href();
  }

  SiteAccountWrite w;
  // Chosen before the clash test, which needs the id to pass over this account's own row.
  w.id = existing ? existing->id : new_id();
  if (in.auth_kind == SiteAuthKind::Cookies) {
    if (auto taken = refuse_taken_login(db, w.id, *host, ""); !taken) return fail(taken.error());
    if (in.cookies && !trim_unicode_space(*in.cookies).empty()) {
      auto list = parse_cookie_list(*in.cookies, *host);
      if (!list) return fail(list.error());
      if (list->all_expired)
        return fail(AppError::other(
            "Those cookies have all expired. Log in in the browser and copy them again."));
      auto sealed = seal_secret(stored_cookie_text(*list));
      if (!sealed) return fail(sealed.error());
      w.cookies_enc = std::move(*sealed);
      w.valid_until = list->valid_until;
    } else if (same_kind && existing->cookies_enc) {
      // The expiry travels with the sealed cookies it was worked out from; kept cookies without it
      // would lose their end date.
      w.cookies_enc = existing->cookies_enc;
      w.valid_until = existing->valid_until;
    } else {
      return fail(AppError::other("Paste the cookies, or send them from the browser extension."));
    }
  } else if (in.auth_kind == SiteAuthKind::Basic) {
    const std::string_view user = trim_unicode_space(in.username);
    // Basic credentials are sent as "user:password" and split at the first colon, so a colon in
    // the user name would move part of it into the password. The limit of 200 counts Unicode
    // scalars, not bytes.
    if (user.empty() || count_scalars(user) > 200 || user.find(':') != std::string_view::npos)
      return fail(AppError::other("Type the user name (no colons)."));
    w.username = std::string(user);
    if (auto taken = refuse_taken_login(db, w.id, *host, w.username); !taken)
      return fail(taken.error());
    if (in.password && !in.password->empty()) {
      // The password is sealed exactly as typed. Unlike the user name it is not trimmed, since
      // blanks may belong to it.
      auto sealed = seal_secret(*in.password);
      if (!sealed) return fail(sealed.error());
      w.secret_enc = std::move(*sealed);
    } else if (same_kind && existing->secret_enc) {
      w.secret_enc = existing->secret_enc;
    } else {
      return fail(AppError::other("Type the password."));
    }
  } else {
    // Also catches an absent auth_kind, so the dereference below always has a value.
    return fail(AppError::other("Pick how this site logs in."));
  }

  w.host_pattern = *host;
  w.auth_kind = *in.auth_kind;
  w.enabled = in.enabled;
  w.check_url = std::move(check_url);
  // The form has no user agent field, so the stored one is carried over by hand. After a change of
  // kind it is dropped, as it belonged to the former login.
  if (same_kind) w.user_agent = existing->user_agent;
  if (auto r = upsert_site_account(db, w); !r) return fail(r.error());
  return w.id;
}

}  // namespace ovik
