/*
 * Stores site logins and reads them back with each column's type checked. Every read goes through
 * kSelect and read_row, and get_site_account searches the full list. upsert_site_account resets
 * the check state, which set_account_status later fills in; the remaining writers are single
 * updates or deletes by id through run_statement. Failures come back as "db", except for a missing
 * account or a duplicate login, which get their own errors.
 */
#include "store/site_accounts.hpp"

#include <fmt/format.h>

#include "core/ids.hpp"
#include "store/run_statement.hpp"
#include "store/strict_row.hpp"

namespace ovik {

namespace {

// The column order is a contract: kTypes and the positions in read_row follow it, so a column
// added here must be added in both at the same index.
constexpr std::string_view kSelect =
    "SELECT id, host_pattern, username, auth_kind, status, valid_until, enabled, "
    "last_checked_at, last_error, check_url, secret_enc, cookies_enc, user_agent, created_at "
    "FROM site_accounts ORDER BY host_pattern, username COLLATE BINARY";

// Column types each position may hold; anything else fails the read.
enum class Want { Text, OptText, Int, OptInt, OptBlob };
constexpr Want kTypes[] = {Want::Text,    Want::Text,    Want::Text,    Want::Text,
                           Want::Text,    Want::OptInt,  Want::Int,     Want::OptInt,
                           Want::OptText, Want::OptText, Want::OptBlob, Want::OptBlob,
                           Want::OptText, Want::Int};

bool type_ok(int type, Want want) {
  switch (want) {
    case Want::Text:
      return type == SQLITE_TEXT;
    case Want::OptText:
      return type == SQLITE_TEXT || type == SQLITE_NULL;
    case Want::Int:
      return type == SQLITE_INTEGER;
    case Want::OptInt:
      return type == SQLITE_INTEGER || type == SQLITE_NULL;
    case Want::OptBlob:
      return type == SQLITE_BLOB || type == SQLITE_NULL;
  }
  return false;
}

Result<SiteAccountRow> read_row(Statement& s) {
  // All types are checked before a value is read, because SQLite's column functions convert a
  // mismatched value instead of failing: text in the enabled column would be read as a number.
  for (int i = 0; i < static_cast<int>(std::size(kTypes)); ++i) {
    if (!type_ok(s.type(i), kTypes[i]))
      return fail(AppError::db(fmt::format("Invalid column type at index {} of site_accounts", i)));
  }
  SiteAccountRow r;
  r.id = s.text(0);
  r.host_pattern = s.text(1);
  r.username = s.text(2);
  StrictRow strict(s);
  r.auth_kind = strict.word(3, kSiteAuthKinds);
  r.status = strict.word(4, kSiteAccountStatuses);
  // One check covers both words, since StrictRow keeps its first error: if the kind is bad, the
  // failure names that column whatever the status holds.
  if (strict.error()) return fail(*strict.error());
  r.valid_until = s.opt_i64(5);
  r.enabled = s.boolean(6);
  r.last_checked_at = s.opt_i64(7);
  r.last_error = s.opt_text(8);
  r.check_url = s.opt_text(9);
  r.secret_enc = s.opt_blob(10);
  r.cookies_enc = s.opt_blob(11);
  r.user_agent = s.opt_text(12);
  r.created_at = s.i64(13);
  // Derived from the two blobs, so it has to follow their reads.
  r.has_secret = r.secret_enc.has_value() || r.cookies_enc.has_value();
  return r;
}

}  // namespace

Result<std::vector<SiteAccountRow>> list_site_accounts(Db& db) {
  return all_rows(db.with([](Conn& c) { return c.query(kSelect, read_row); }));
}

Result<SiteAccountRow> get_site_account(Db& db, std::string_view id) {
  // Reading through the full list means a damaged row of another account fails this lookup with
  // "db", even when the wanted row is intact.
  auto all = list_site_accounts(db);
  if (!all) return fail(all.error());
  for (auto& r : *all)
    if (r.id == id) return std::move(r);
  return fail(AppError::not_found());
}

Status upsert_site_account(Db& db, const SiteAccountWrite& a) {
  const int64_t now = now_ms();
  return db.with([&](Conn& c) -> Status {
    // ON CONFLICT(id) handles just a repeated id; a host and user name held by another row still
    // fails as a constraint. created_at and keychain_ref are left out of the update list, so an
    // existing row keeps them.
    auto r = c.run(
        "INSERT INTO site_accounts (id, host_pattern, username, keychain_ref, cookies_enc, "
        "auth_kind, status, valid_until, enabled, secret_enc, check_url, user_agent, created_at, "
        "updated_at) VALUES (?1, ?2, ?3, NULL, ?4, ?5, 'unchecked', ?6, ?7, ?8, ?9, ?10, ?11, ?11) "
        "ON CONFLICT(id) DO UPDATE SET host_pattern = excluded.host_pattern, "
        "username = excluded.username, cookies_enc = excluded.cookies_enc, "
        "auth_kind = excluded.auth_kind, valid_until = excluded.valid_until, "
        "enabled = excluded.enabled, secret_enc = excluded.secret_enc, "
        "check_url = excluded.check_url, user_agent = excluded.user_agent, status = 'unchecked', "
        "last_error = NULL, last_checked_at = NULL, updated_at = excluded.updated_at",
        a.id, a.host_pattern, a.username, a.cookies_enc, kSiteAuthKinds.text(a.auth_kind),
        a.valid_until, a.enabled, a.secret_enc, a.check_url, a.user_agent, now);
    if (r) return {};
    // Ask the connection about the failure here, inside the same db.with, before another statement
    // can run on it. Failures other than constraints go back unchanged.
    if (!c.constraint_failed()) return fail(r.error());
    // An empty user name marks a cookie login, so the second sentence speaks of a browser login
    // instead of a user name.
    if (!a.username.empty())
      return fail(AppError::other(
          fmt::format("There's already an account for {} with that user name.", a.host_pattern)));
    return fail(AppError::other(fmt::format(
        "There's already a browser login for {}. Edit that one instead.", a.host_pattern)));
  });
}

Status set_account_status(Db& db, std::string_view id, SiteAccountStatus status,
                          const std::optional<std::string>& last_error, bool stamp) {
  const std::string_view word = kSiteAccountStatuses.text(status);
  // Without the stamp, last_checked_at keeps its earlier value. Neither form touches updated_at,
  // unlike set_account_enabled.
  if (stamp)
    return run_statement(db,
                         "UPDATE site_accounts SET status = ?2, last_error = ?3, "
                         "last_checked_at = ?4 WHERE id = ?1",
                         id, word, last_error, now_ms());
  return run_statement(db, "UPDATE site_accounts SET status = ?2, last_error = ?3 WHERE id = ?1",
                       id, word, last_error);
}

Status set_account_enabled(Db& db, std::string_view id, bool enabled) {
  return run_statement(db, "UPDATE site_accounts SET enabled = ?2, updated_at = ?3 WHERE id = ?1",
                       id, enabled, now_ms());
}

Status delete_site_account(Db& db, std::string_view id) {
  return run_statement(db, "DELETE FROM site_accounts WHERE id = ?1", id);
}

}  // namespace ovik
