#include "app/commands/accounts.hpp"

#include "core/json_reader.hpp"
#include "grabber/online_check.hpp"
#include "net/account_check.hpp"
#include "net/accounts.hpp"

namespace ovik::app {

namespace {

// Grabbed links of the account's site that failed their check get another one with the login.
// The account is looked up anew so the stored (normalised) pattern is used; a failed read is
// dropped: the save itself went through.
void recheck_account_host(Engine& engine, const std::string& id) {
  auto rows = list_site_accounts(*engine.db());
  if (!rows) return;
  for (const auto& row : *rows) {
    if (row.id == id) {
      recheck_links_for_host(engine, row.host_pattern);
      return;
    }
  }
}

}  // namespace

Decoded<AccountInput> Decoder<AccountInput>::decode(const nlohmann::json& v) {
  try {
    return v.get<AccountInput>();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(json_reader_detail::without_tag(e.what()));
  }
}

Result<std::vector<SiteAccountRow>> account_save(Engine& engine, const AccountInput& input) {
  auto id = save_site_account(*engine.db(), input);
  if (!id) return fail(id.error());
  // Enabled or not: the saved login is what a later check would use.
  recheck_account_host(engine, *id);
  return list_site_accounts(*engine.db());
}

Result<std::vector<SiteAccountRow>> account_set_enabled(Engine& engine, const std::string& id,
                                                        bool enabled) {
  if (auto r = set_account_enabled(*engine.db(), id, enabled);
      !r && r.error().kind() != AppError::Kind::NotFound)
    return fail(r.error());
  if (enabled) recheck_account_host(engine, id);
  return list_site_accounts(*engine.db());
}

Result<std::vector<SiteAccountRow>> account_delete(Db& db, const std::string& id) {
  if (auto r = delete_site_account(db, id); !r) return fail(r.error());
  return list_site_accounts(db);
}

void register_account_commands(CommandTable& t) {
  using E = Managed<Engine>;
  t.add("accounts_list", Runs::Main, {}, [](E e) { return list_site_accounts(*e->db()); });
  // A pasted cookie list may be long: reading and sealing it must not hold up the window.
  t.add("account_save", Runs::Task, {"input"},
        [](AccountInput input, E e) { return account_save(*e, input); });
  t.add("account_set_enabled", Runs::Main, {"id", "enabled"},
        [](std::string id, bool enabled, E e) { return account_set_enabled(*e, id, enabled); });
  t.add("account_delete", Runs::Main, {"id"},
        [](std::string id, E e) { return account_delete(*e->db(), id); });
  t.add("account_check", Runs::Network, {"id"}, [](std::string id, E e) {
    const AccountCheckEnv env{
        .db = *e->db(),
        .events = e->events(),
        .http_client = [engine = e.ptr] { return engine->current_http_client(); },
        .clock = e->clock(),
        .start_thread = e->thread_starter()};
    return check_site_account(env, id);
  });
}

}  // namespace ovik::app
