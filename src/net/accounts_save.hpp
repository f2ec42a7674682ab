// Saving a site account from the accounts screen: every field checked in a fixed order, the
// password or cookie header sealed, the row written. The first refusal is returned with its
// sentence for the person and nothing is stored. Opens no connection and emits no event.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "store/db.hpp"
#include "store/site_accounts.hpp"

namespace ovik {

struct AccountInput {
  std::optional<std::string> id = {};  // none or "": a new account
  std::string host = {};
  std::optional<SiteAuthKind> auth_kind = {};  // none: a word that is not exactly one of them
  std::string username = {};
  std::optional<std::string> password = {};   // none or "": keep the stored one
  std::optional<std::string> cookies = {};    // none or blank: keep the stored ones
  std::optional<std::string> check_url = {};  // none or blank: the front page
  bool enabled = true;
};

// The front end's form: an object (host and authKind required; other keys ignored) or an array
// of the eight values in field order (at least three). Throws nlohmann::json::exception with the
// reader's message for anything else; the command layer reports it.
void from_json(const nlohmann::json& j, AccountInput& input);

// Checks, seals and stores the account; returns its id.
Result<std::string> save_site_account(Db& db, const AccountInput& input);

}  // namespace ovik
