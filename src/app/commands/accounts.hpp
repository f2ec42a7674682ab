// The site-account commands: list, save, switch on or off, delete and check. Each answers the
// list (or the checked account) so the screen redraws from the answer; a check announces its
// start and end with "account:state". Saving starts no check of the login, but saving or
// switching on an account sends the grabbed links of its site that failed their online check
// back to be checked again.
#pragma once

#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "core/error.hpp"
#include "engine/engine.hpp"
#include "net/accounts_save.hpp"
#include "store/site_accounts.hpp"

namespace ovik::app {

Result<std::vector<SiteAccountRow>> account_save(Engine& engine, const AccountInput& input);
Result<std::vector<SiteAccountRow>> account_set_enabled(Engine& engine, const std::string& id,
                                                        bool enabled);
Result<std::vector<SiteAccountRow>> account_delete(Db& db, const std::string& id);

void register_account_commands(CommandTable& table);

// The account form is read by its own reader, which knows what may be left out (`enabled`,
// `username`, the optional texts) and the short array form; its failures become the argument's
// refusal with the reader's message.
template <>
struct Decoder<AccountInput> {
  static Decoded<AccountInput> decode(const nlohmann::json& v);
};

}  // namespace ovik::app
