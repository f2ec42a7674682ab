#include "app/commands/accounts.hpp"

#include "net/account_check.hpp"
#include "net/accounts.hpp"

namespace ovik::app {

Result<std::vector<SiteAccountRow>> account_save(Db& db, const AccountInput& input) {
  if (auto id = save_site_account(db, input); !id) return fail(id.error());
  return list_site_accounts(db);
}

Result<std::vector<SiteAccountRow>> account_set_enabled(Db& db, const std::string& id, bool enabled) {
  if (auto r = set_account_enabled(db, id, enabled); !r && r.error().kind() != AppError::Kind::NotFound)
    return fail(r.error());
  return list_site_accounts(db);
}

Result<std::vector<SiteAccountRow>> account_delete(Db& db, const std::string& id) {
  if (auto r = delete_site_account(db, id); !r) return fail(r.error());
  return list_site_accounts(db);
}

void register_account_commands(CommandTable& t) {
  using E = Managed<Engine>;
  t.add("accounts_list", Runs::Main, {}, [](E e) { return list_site_accounts(*e->db()); });
  t.add("account_save", Runs::Main, {"input"},
        [](AccountInput input, E e) { return account_save(*e->db(), input); });
  t.add("account_set_enabled", Runs::Main, {"id", "enabled"},
        [](std::string id, bool enabled, E e) { return account_set_enabled(*e->db(), id, enabled); });
  t.add("account_delete", Runs::Main, {"id"},
        [](std::string id, E e) { return account_delete(*e->db(), id); });
  t.add("account_check", Runs::Task, {"id"}, [](std::string id, E e) {
    const AccountCheckEnv env{.db = *e->db(), .events = e->events(),
                              .http_client = [engine = e.ptr] { return engine->current_http_client(); }};
    return check_site_account(env, id);
  });
}

}  // namespace ovik::app
