/*
 * Turns the life of archive sets and saved passwords into SQL on two tables, and rows back into
 * structs. A set row names the password that opened it through password_id, which is why password
 * merges touch both tables. Decisions that depend on current rows, such as the duplicate check,
 * the claim and the next sort order, sit inside the writing statement instead of in a read before
 * it. Merging takes several statements and therefore runs in a transaction. Row readers go through
 * StrictRow and fail the row when it reports an error.
 */
#include "store/archives.hpp"

#include <openssl/crypto.h>

#include "core/ids.hpp"
#include "core/unicode.hpp"
#include "store/record_json.hpp"
#include "store/run_statement.hpp"
#include "store/strict_row.hpp"
#include "store/vault.hpp"

namespace ovik {

namespace {

// read_set reads these columns by position, from 0 for id to 10 for created_at, so a column added
// or moved here must be moved there too. The trailing space lets a WHERE clause be appended
// directly.
constexpr std::string_view kSetColumns =
    "SELECT id, package_id, kind, name, first_part, parts, status, error, progress, "
    "extracted_to, created_at FROM archive_sets ";

// Equal recording times fall back to the order of recording.
constexpr std::string_view kSetOrder = " ORDER BY created_at, rowid";

// One body serves both JSON types: ordered_json keeps the keys in the order assigned here, while
// plain json sorts them by name.
template <typename J>
void write_set(J& j, const ArchiveSet& s) {
  j = J::object();
  j["id"] = s.id;
  j["packageId"] = s.package_id;
  j["kind"] = s.kind;
  j["name"] = s.name;
  j["firstPart"] = s.first_part;
  j["parts"] = s.parts;
  j["status"] = s.status;
  j["error"] = or_null<J>(s.error);
  j["progress"] = s.progress;
  j["extractedTo"] = or_null<J>(s.extracted_to);
  j["createdAt"] = s.created_at;
}

template <typename J>
void write_saved_password(J& j, const SavedPassword& p) {
  j = J::object();
  j["id"] = p.id;
  j["hits"] = p.hits;
  j["length"] = p.length;
  j["lastUsedAt"] = or_null<J>(p.last_used_at);
}

Result<ArchiveSet> read_set(Statement& st) {
  StrictRow r(st);
  ArchiveSet s;
  s.id = r.text(0);
  s.package_id = r.text(1);
  s.kind = r.word(2, kArchiveSetKinds);
  s.name = r.text(3);
  s.first_part = r.text(4);
  s.status = r.word(6, kArchiveSetStatuses);
  s.error = r.opt_text(7);
  s.progress = r.real(8);
  s.extracted_to = r.opt_text(9);
  s.created_at = r.integer(10);
  if (r.error()) return fail(*r.error());
  // A damaged list is no reason to lose the set: it still has its first part.
  s.parts = st.text_list(5);
  return s;
}

// The tail is pasted into the SQL text, so it must be fixed text from this code; values belong in
// args, which are bound to ?1 onwards.
template <typename... A>
Result<std::vector<ArchiveSet>> query_sets(Db& db, std::string_view tail, const A&... args) {
  return all_rows(db.with(
      [&](Conn& c) { return c.query(std::string(kSetColumns).append(tail), read_set, args...); }));
}

std::string encode_parts(const std::vector<std::string>& parts) {
  try {
    return nlohmann::json(parts).dump();
  } catch (const nlohmann::json::exception&) {
    // dump throws on invalid UTF-8. The set is still recorded, with an empty list, because its
    // first part has a column of its own.
    return "[]";  // a part name that is not UTF-8
  }
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ArchiveSet& s) {
  write_set(j, s);
}
void to_json(nlohmann::json& j, const ArchiveSet& s) {
  write_set(j, s);
}

Result<std::optional<std::string>> insert_archive_set(Db& db, std::string_view package_id,
                                                      ArchiveSetKind kind, std::string_view name,
                                                      std::string_view first_part,
                                                      const std::vector<std::string>& parts) {
  std::string id = new_id();
  const int64_t now = now_ms();
  const std::string encoded = encode_parts(parts);
  auto added = db.with([&](Conn& c) {
    return c.run(
        "INSERT INTO archive_sets (id, package_id, kind, name, first_part, parts, status, "
        "created_at, updated_at) SELECT ?1, ?2, ?3, ?4, ?5, ?6, 'waiting', ?7, ?7 "
        "WHERE NOT EXISTS (SELECT 1 FROM archive_sets WHERE package_id = ?2 AND first_part = ?5)",
        id, package_id, kArchiveSetKinds.text(kind), name, first_part, encoded, now);
  });
  if (!added) return fail(added.error());
  // No row added means the NOT EXISTS test found this package and first part already recorded.
  // That is an ordinary outcome, told by an empty optional and not by an error.
  if (*added == 0) return std::optional<std::string>();
  return std::optional<std::string>(std::move(id));
}

Result<std::optional<ArchiveSet>> claim_next_archive_set(Db& db) {
  auto claimed = db.with([&](Conn& c) {
    // The inner SELECT picks by created_at, then rowid: of waiting sets recorded at 200, 100 and
    // 100, the earlier inserted of the two at 100 is taken. RETURNING hands back the id of the row
    // just marked, and no row when nothing waits.
    return c.query_opt(
        "UPDATE archive_sets SET status = 'extracting', error = NULL, progress = 0, "
        "updated_at = ?1 WHERE id = (SELECT id FROM archive_sets WHERE status = 'waiting'" +
            std::string(kSetOrder) + " LIMIT 1) RETURNING id",
        [](Statement& s) { return s.text(0); }, now_ms());
  });
  if (!claimed) return fail(claimed.error());
  if (!*claimed) return std::optional<ArchiveSet>();
  auto set = get_archive_set(db, **claimed);
  if (!set) return fail(set.error());
  return std::optional<ArchiveSet>(std::move(*set));
}

Result<ArchiveSet> get_archive_set(Db& db, std::string_view id) {
  auto sets = query_sets(db, "WHERE id = ?1", id);
  if (!sets) return fail(sets.error());
  if (sets->empty()) return fail(AppError::not_found());
  return std::move(sets->front());
}

Result<std::vector<ArchiveSet>> list_archive_sets(Db& db) {
  return query_sets(db, kSetOrder);
}

Status set_archive_status(Db& db, std::string_view id, ArchiveSetStatus status,
                          const std::optional<std::string>& error, double progress,
                          const std::optional<std::string>& extracted_to,
                          const std::optional<std::string>& password_id) {
  // Error and progress are overwritten on each call, but coalesce keeps the stored folder when ?5
  // is null. The password id is looked up first: a null or deleted id finds no row, the lookup
  // gives null, and the old password_id stays.
  return run_statement(
      db,
      "UPDATE archive_sets SET status = ?2, error = ?3, progress = ?4, "
      "extracted_to = coalesce(?5, extracted_to), "
      "password_id = coalesce((SELECT id FROM archive_passwords WHERE id = ?6), password_id), "
      "updated_at = ?7 WHERE id = ?1",
      id, kArchiveSetStatuses.text(status), error, progress, extracted_to, password_id, now_ms());
}

Status requeue_archive_set(Db& db, std::string_view id) {
  return run_statement(db,
                       "UPDATE archive_sets SET status = 'waiting', error = NULL, progress = 0, "
                       "updated_at = ?2 WHERE id = ?1",
                       id, now_ms());
}

// The max over an empty table is null, so the first password gets 0 + 1 = 1; with 7 as the highest
// order the next gets 8. An aggregate without GROUP BY gives one row even on an empty table, so
// the first insert works too.
Result<std::string> insert_archive_password(Db& db, std::span<const uint8_t> sealed) {
  std::string id = new_id();
  // The next sort order is read by the insert itself, so two savers never share one.
  auto r = run_statement(db,
                         "INSERT INTO archive_passwords (id, value_enc, sort_order, created_at) "
                         "SELECT ?1, ?2, coalesce(max(sort_order), 0) + 1, ?3 "
                         "FROM archive_passwords",
                         id, sealed, now_ms());
  if (!r) return fail(r.error());
  return id;
}

Result<std::vector<ArchivePasswordRow>> list_archive_passwords(Db& db) {
  return all_rows(db.with([](Conn& c) {
    return c.query(
        "SELECT id, value_enc, hits, last_used_at FROM archive_passwords "
        "ORDER BY hits DESC, sort_order, created_at",
        [](Statement& st) -> Result<ArchivePasswordRow> {
          StrictRow r(st);
          // An absent blob becomes empty bytes, so the row can still be listed. The reads run left
          // to right inside the braces, and the error check after them covers all four.
          ArchivePasswordRow p{r.text(0), r.opt_blob(1).value_or(std::vector<uint8_t>{}),
                               r.integer(2), r.opt_integer(3)};
          if (r.error()) return fail(*r.error());
          return p;
        });
  }));
}

Status record_archive_password_hit(Db& db, std::string_view id) {
  // The addition happens in the database, so two hits recorded at the same time both count.
  return run_statement(
      db, "UPDATE archive_passwords SET hits = hits + 1, last_used_at = ?2 WHERE id = ?1", id,
      now_ms());
}

Status delete_archive_password(Db& db, std::string_view id) {
  return run_statement(db, "DELETE FROM archive_passwords WHERE id = ?1", id);
}

Status merge_archive_passwords(Db& db, std::string_view keep,
                               const std::vector<std::string>& drops) {
  return db.transaction([&](Conn& c) -> Status {
    for (const auto& drop : drops) {
      // Without this skip the row would be folded into itself, doubling its hits, and then
      // deleted.
      if (drop == keep) continue;
      // Two-argument max gives null if either side is null, so each side falls back to the other.
      // With keep at 3 hits and never used, and drop at 2 hits last used at 500, keep ends with 5
      // hits and 500; if neither was used, it stays null.
      auto folded = c.run(
          "UPDATE archive_passwords AS k SET hits = k.hits + d.hits, "
          "last_used_at = max(coalesce(k.last_used_at, d.last_used_at), "
          "coalesce(d.last_used_at, k.last_used_at)) "
          "FROM (SELECT hits, last_used_at FROM archive_passwords WHERE id = ?2) AS d "
          "WHERE k.id = ?1",
          keep, drop);
      if (!folded) return fail(folded.error());
      // This also covers an id listed twice: its row was deleted the first time round, so its hits
      // are not added again. If keep itself is missing, the dropped row stays untouched.
      if (*folded == 0) continue;  // one of the two is gone
      // The sets are pointed at keep before the delete, so none is left naming a removed password.
      // The delete comes last because the fold above reads the dropped row.
      if (auto s =
              c.run("UPDATE archive_sets SET password_id = ?1 WHERE password_id = ?2", keep, drop);
          !s)
        return fail(s.error());
      if (auto s = c.run("DELETE FROM archive_passwords WHERE id = ?1", drop); !s)
        return fail(s.error());
    }
    return {};
  });
}

SavedPassword saved_password_view(const ArchivePasswordRow& row) {
  SavedPassword p{row.id, row.hits, 0, row.last_used_at};
  // A value that cannot be opened leaves the length at 0 and is not reported as an error. The
  // length counts Unicode characters and not bytes, so a precomposed "é", two bytes in UTF-8,
  // counts as 1.
  if (auto clear = unseal_secret(row.value_enc)) {
    p.length = static_cast<int64_t>(count_scalars(*clear));
    // Overwrites the clear text before its memory is released; an ordinary memset just before the
    // release could be optimised away.
    OPENSSL_cleanse(clear->data(), clear->size());
  }
  return p;
}

void to_json(nlohmann::ordered_json& j, const SavedPassword& p) {
  write_saved_password(j, p);
}
void to_json(nlohmann::json& j, const SavedPassword& p) {
  write_saved_password(j, p);
}

}  // namespace ovik
