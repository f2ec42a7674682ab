/*
 * Reads and changes the queue-related columns of the downloads table, mostly through SQL that does
 * the filtering and ordering itself. The id lists come back through one row callback, while the
 * functions that read a status decode it with StrictRow against kDownloadStatuses, so an unknown
 * word ends the call with an error. Single-id counter updates go through run_statement; their list
 * forms share update_each and its one transaction. The two queued-download queries must keep the
 * same filter and sort keys, since one returns the head of the other's list.
 */
#include "store/queues.hpp"

#include <algorithm>

#include "core/ids.hpp"
#include "store/run_statement.hpp"
#include "store/strict_row.hpp"

namespace ovik {

namespace {

// Row callback shared by the id-list queries here. It reads column 0, so a SELECT that uses it
// must put the id first.
std::string first_text(Statement& s) {
  return s.text(0);
}

}  // namespace

// The LEFT JOIN keeps downloads that have no package, and coalesce turns their NULL package
// columns into 0 so that they sort among the others. Package priority outranks download priority:
// a download of priority -2 in a package of priority 1 comes before a packageless one of priority
// 2. Package order is compared only after download priority, so packages of equal priority can
// interleave. A limit of 0 gives an empty list.
Result<std::vector<std::string>> list_queued_download_ids(Db& db, std::optional<int64_t> limit) {
  return db.read([&](Conn& c) {
    // A negative LIMIT is no limit.
    return c.query(
        "SELECT d.id FROM downloads d LEFT JOIN packages p ON p.id = d.package_id "
        "WHERE d.status = 'queued' AND d.enabled = 1 "
        "ORDER BY coalesce(p.priority, 0) DESC, d.priority DESC, coalesce(p.sort_order, 0) ASC, "
        "d.sort_order ASC, d.created_at ASC LIMIT ?1",
        first_text, limit.value_or(-1));
  });
}

// The recursion steps from one package id to the next larger one and ends on a NULL, which the
// join with packages then drops. A package whose queued downloads are all disabled yields a
// candidate with a NULL id, and the final join with downloads drops that one. Packageless
// downloads need their own branch because `package_id > held.pkg` never matches NULL. A change to
// the sort keys belongs in both inner ORDER BY clauses, the outer one and
// list_queued_download_ids.
Result<std::optional<std::string>> first_queued_download_id(Db& db) {
  // A loose scan of downloads_status_package walks the packages that hold queued downloads, one
  // seek each; downloads_package_queue gives each one's first in order (downloads without a
  // package count as one more such package, of priority and order 0); the few candidates are
  // then ordered as list_queued_download_ids orders them all.
  static constexpr std::string_view kFirst = R"sql(
WITH RECURSIVE held(pkg) AS (
  SELECT (SELECT package_id FROM downloads WHERE status = 'queued' AND package_id IS NOT NULL
          ORDER BY package_id LIMIT 1)
  UNION ALL
  SELECT (SELECT package_id FROM downloads WHERE status = 'queued' AND package_id > held.pkg
          ORDER BY package_id LIMIT 1)
  FROM held WHERE held.pkg IS NOT NULL
),
candidates(id, package_priority, package_order) AS (
  SELECT (SELECT d.id FROM downloads d WHERE d.package_id = held.pkg AND d.status = 'queued'
          AND d.enabled = 1 ORDER BY d.priority DESC, d.sort_order, d.created_at LIMIT 1),
         p.priority, p.sort_order
  FROM held JOIN packages p ON p.id = held.pkg
  UNION ALL
  SELECT (SELECT d.id FROM downloads d WHERE d.package_id IS NULL AND d.status = 'queued'
          AND d.enabled = 1 ORDER BY d.priority DESC, d.sort_order, d.created_at LIMIT 1), 0, 0
)
SELECT d.id FROM candidates c JOIN downloads d ON d.id = c.id
ORDER BY c.package_priority DESC, d.priority DESC, c.package_order ASC, d.sort_order ASC,
         d.created_at ASC LIMIT 1)sql";
  return db.with([&](Conn& c) -> Result<std::optional<std::string>> {
    auto st = c.cached(kFirst);
    if (!st) return fail(st.error());
    auto more = st->step();
    if (!more) return fail(more.error());
    // No row means that no enabled download is queued, which is an empty result and not an error.
    if (!*more) return std::optional<std::string>();
    return std::optional<std::string>(st->text(0));
  });
}

Result<std::vector<std::string>> list_startable_download_ids(Db& db) {
  return db.with([](Conn& c) {
    return c.query(
        "SELECT id FROM downloads WHERE status IN ('queued', 'paused', 'error') AND enabled = 1 "
        "ORDER BY priority DESC, sort_order ASC, created_at ASC",
        first_text);
  });
}

// The bounds are strict: a retry_limit of 3 admits counts 0 to 2, and a limit of 0 admits nothing.
// OVIK_RETRY_FROM_SQL is joined to the query by literal concatenation, so it has to expand to a
// string literal. With the default after_ms of INT64_MAX the second time test matches no integer
// time, leaving only the before_ms test. SQLite sorts NULL first in ascending order, which puts
// downloads without a last_try_at at the front.
Result<std::vector<std::string>> list_retryable_download_ids(Db& db, int64_t retry_limit,
                                                             int64_t before_ms, int64_t after_ms) {
  return db.with([&](Conn& c) {
    return c.query(
        "SELECT id FROM downloads WHERE status = 'error' AND retry_count < ?1 AND "
        "(" OVIK_RETRY_FROM_SQL " < ?2 OR " OVIK_RETRY_FROM_SQL " > ?3) ORDER BY last_try_at ASC",
        first_text, retry_limit, before_ms, after_ms);
  });
}

// The addition happens inside the UPDATE, so no count is read out and written back. An id without
// a row matches nothing and still succeeds, because run_statement drops the number of changed
// rows.
Status increment_retry_count(Db& db, std::string_view id) {
  return run_statement(db, "UPDATE downloads SET retry_count = retry_count + 1 WHERE id = ?1", id);
}

Status reset_retry_count(Db& db, std::string_view id) {
  return run_statement(db, "UPDATE downloads SET retry_count = 0 WHERE id = ?1", id);
}

Result<StatusChanges> change_download_statuses(Db& db, const std::vector<std::string>& ids,
                                               const std::set<std::string>& skip,
                                               std::span<const DownloadStatus> from,
                                               DownloadStatus to, bool past_missing) {
  // Taken once before the loop, so all rows changed by one call carry the same updated_at.
  const int64_t now = now_ms();
  return db.transaction([&](Conn& c) -> Result<StatusChanges> {
    StatusChanges out;
    for (size_t i = 0; i < ids.size(); ++i) {
      auto st = c.cached("SELECT status FROM downloads WHERE id = ?1");
      if (!st) return fail(st.error());
      if (auto b = st->bind(1, ids[i]); !b) return fail(b.error());
      auto row = st->step();
      if (!row) return fail(row.error());
      // With ids a, b, c and no row for b, the default stops with missing = 1 and changed = {a},
      // and c is never read. Leaving the loop by break leads to the normal return, so the change
      // to a is kept. With past_missing the loop goes on to c and missing stays unset.
      if (!*row) {
        if (past_missing) continue;
        out.missing = i;
        break;
      }
      StrictRow r(*st);
      const auto status = r.word(0, kDownloadStatuses);
      // The status means nothing until this check has passed, so it comes before the comparison
      // with `from`.
      if (r.error()) return fail(*r.error());
      // The skip set is consulted only after the row was found, so a skipped id without a row
      // still counts as missing. An id listed twice is normally changed once: on the second pass
      // its status is already `to`, which matches only if `from` contains `to`.
      if (skip.contains(ids[i]) || std::find(from.begin(), from.end(), status) == from.end())
        continue;
      // The table's own constraints still apply. Setting "complete" on a row without completed_at
      // breaks a CHECK, and moving a row out of "complete" puts it back under the unique index on
      // folder and file name, where another unfinished download may hold the same target. Either
      // one ends the whole call with an error.
      auto w = c.run_cached(
          "UPDATE downloads SET status = ?2, error_code = NULL, error_message = NULL, "
          "updated_at = ?3 WHERE id = ?1",
          ids[i], download_status_text(to), now);
      if (!w) return fail(w.error());
      out.changed.push_back(ids[i]);
    }
    return out;
  });
}

namespace {

// Runs one statement per id, with the id as its only parameter ?1. The first failure ends the loop
// and is returned from the transaction. Ids without a row are passed over silently, and an empty
// list succeeds.
Status update_each(Db& db, std::string_view sql, const std::vector<std::string>& ids) {
  return db.transaction([&](Conn& c) -> Status {
    for (const auto& id : ids) {
      if (auto r = c.run_cached(sql, id); !r) return fail(r.error());
    }
    return {};
  });
}

}  // namespace

Status reset_retry_counts(Db& db, const std::vector<std::string>& ids) {
  return update_each(db, "UPDATE downloads SET retry_count = 0 WHERE id = ?1", ids);
}

// An id listed twice is counted twice, since the statement runs once per entry.
Status increment_retry_counts(Db& db, const std::vector<std::string>& ids) {
  return update_each(db, "UPDATE downloads SET retry_count = retry_count + 1 WHERE id = ?1", ids);
}

Result<std::vector<std::pair<std::string, DownloadStatus>>> download_statuses(
    Db& db, const std::vector<std::string>& ids) {
  using Pairs = std::vector<std::pair<std::string, DownloadStatus>>;
  return db.with([&](Conn& c) -> Result<Pairs> {
    // Prepared once and reused for the whole list, under a single hold of the lock.
    auto st = c.prepare("SELECT status FROM downloads WHERE id = ?1");
    if (!st) return fail(st.error());
    Pairs out;
    for (const auto& id : ids) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
      // must come before the bind. On the first pass it has nothing to undo.
      st->reset();
      if (auto b = st->bind(1, id); !b) return fail(b.error());
      auto row = st->step();
      if (!row) return fail(row.error());
      // Unknown ids leave no gap in the result, which can therefore be shorter than `ids`. Match
      // entries by their id and not by position.
      if (!*row) continue;
      StrictRow r(*st);
      const auto status = r.word(0, kDownloadStatuses);
      if (r.error()) return fail(*r.error());
      out.emplace_back(id, status);
    }
    return out;
  });
}

}  // namespace ovik
