/*
 * Keeps the paired devices in the remote_devices table, with key_hash as the lookup key and
 * revoked_at as the mark that decides whether a device counts. Pairing looks at revoked rows too,
 * while finding and listing see only rows whose revoked_at is NULL. Revoking therefore hides a
 * device at once without deleting its row, and a later pairing with the same key_hash clears the
 * mark.
 */
#include "store/remote_devices.hpp"

#include "core/ids.hpp"
#include "store/run_statement.hpp"
#include "store/strict_row.hpp"

namespace ovik {

Result<std::string> pair_remote_device(Db& db, std::string_view name, std::string_view key_hash) {
  const int64_t now = now_ms();
  return db.with([&](Conn& c) -> Result<std::string> {
    // This lookup leaves out the revoked_at filter on purpose of the UNIQUE constraint on
    // key_hash: if a revoked row were passed over here, the INSERT below would fail on it.
    auto existing = c.query_opt(
        "SELECT id FROM remote_devices WHERE key_hash = ?1", [](Statement& s) { return s.text(0); },
        key_hash);
    if (!existing) return fail(existing.error());
    if (*existing) {
      // ?3 is bound once and used for both times, so paired_at and last_seen_at are equal right
      // after a pairing.
      auto renewed = c.run(
          "UPDATE remote_devices SET name = ?2, paired_at = ?3, last_seen_at = ?3, "
          "revoked_at = NULL WHERE id = ?1",
          **existing, name, now);
      if (!renewed) return fail(renewed.error());
      return std::move(**existing);
    }
    std::string id = new_id();
    auto inserted = c.run(
        "INSERT INTO remote_devices (id, name, key_hash, paired_at, last_seen_at, revoked_at) "
        "VALUES (?1, ?2, ?3, ?4, ?4, NULL)",
        id, name, key_hash, now);
    if (!inserted) return fail(inserted.error());
    return id;
  });
}

Result<std::optional<std::string>> find_remote_device(Db& db, std::string_view key_hash) {
  return db.with([&](Conn& c) {
    return c.query_opt(
        "SELECT id FROM remote_devices WHERE key_hash = ?1 AND revoked_at IS NULL",
        [](Statement& s) { return s.text(0); }, key_hash);
  });
}

Status mark_remote_device_seen(Db& db, std::string_view id) {
  return run_statement(db, "UPDATE remote_devices SET last_seen_at = ?2 WHERE id = ?1", id,
                       now_ms());
}

Status revoke_remote_device(Db& db, std::string_view id) {
  return run_statement(
      db, "UPDATE remote_devices SET revoked_at = ?2 WHERE id = ?1 AND revoked_at IS NULL", id,
      now_ms());
}

// The row callback returns a Result of its own, so the query yields a list of Results, which
// all_rows turns into a single Result for the whole list.
Result<std::vector<RemoteDeviceRow>> list_remote_devices(Db& db) {
  return all_rows(db.with([](Conn& c) {
    return c.query(
        "SELECT id, name, paired_at, last_seen_at FROM remote_devices WHERE revoked_at IS NULL "
        "ORDER BY paired_at",
        [](Statement& st) -> Result<RemoteDeviceRow> {
          // StrictRow holds on to a read error, so the columns can be read in one go and checked
          // once. The check must come before the row is returned. Braced initialisation takes the
          // values in field order, so the SELECT's columns have to follow the order of
          // RemoteDeviceRow's fields.
          StrictRow r(st);
          RemoteDeviceRow row{r.text(0), r.text(1), r.integer(2), r.opt_integer(3)};
          if (r.error()) return fail(*r.error());
          return row;
        });
  }));
}

}  // namespace ovik
