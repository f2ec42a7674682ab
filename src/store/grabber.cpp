/*
 * Turns rows of grabbed_links into GrabbedLink records and back into SQL changes. The queries that
 * return whole links share one column list, which read_link reads by position, so the two form a
 * pair. Online checks run as a cycle over the availability column: a claim marks waiting links,
 * and a stored result later replaces that mark. Changes to several rows share one transaction, and
 * the functions ending in _in work on a connection whose transaction belongs to the caller, so
 * larger moves can include them. The url_key written at insert is what later duplicate lookups
 * compare.
 */
#include "store/grabber.hpp"

#include "core/ids.hpp"
#include "core/url_key.hpp"
#include "store/record_json.hpp"
#include "store/run_statement.hpp"
#include "store/strict_row.hpp"

namespace ovik {

namespace {

// One body serves both JSON types, so their keys cannot drift apart. For ordered_json the order of
// the assignments is the order of the reply.
template <typename J>
void write_link(J& j, const GrabbedLink& l) {
  // Starting from an empty object drops whatever j held; ordered_json would otherwise leave an
  // existing key at its old place.
  j = J::object();
  j["id"] = l.id;
  j["packageId"] = l.package_id;
  j["url"] = l.url;
  j["name"] = l.name;
  j["sizeBytes"] = or_null<J>(l.size_bytes);
  j["host"] = l.host;
  j["availability"] = l.availability;
  j["resumable"] = or_null<J>(l.resumable);
  j["error"] = or_null<J>(l.error);
  j["dupOfDownloadId"] = or_null<J>(l.dup_of_download_id);
  j["enabled"] = l.enabled;
  j["sortOrder"] = l.sort_order;
  j["createdAt"] = l.created_at;
  j["pageUrl"] = or_null<J>(l.page_url);
  j["hiddenBy"] = or_null<J>(l.hidden_by);
  j["filterExempt"] = l.filter_exempt;
  j["onDisk"] = or_null<J>(l.on_disk);
  j["viewIds"] = l.view_ids;
}

// The numbers are positions in kLinkColumns, from 0 (id) to 16 (on_disk): a column added or moved
// there must be added or moved here too.
Result<GrabbedLink> read_link(const Statement& st) {
  StrictRow r(st);
  GrabbedLink l;
  l.id = r.text(0);
  l.package_id = r.text(1);
  l.url = r.text(2);
  l.name = r.text(3);
  l.size_bytes = r.opt_integer(4);
  l.host = r.text(5);
  l.availability = r.word(6, kLinkAvailabilities);
  // Three states: NULL leaves resumable absent, a stored 0 gives false, any other number true. The
  // if tests presence, not the value.
  if (auto v = r.opt_integer(7)) l.resumable = *v != 0;
  l.error = r.opt_text(8);
  l.dup_of_download_id = r.opt_text(9);
  l.enabled = r.integer(10) != 0;
  l.sort_order = r.integer(11);
  l.created_at = r.integer(12);
  l.page_url = r.opt_text(13);
  l.hidden_by = r.opt_text(14);
  l.filter_exempt = r.integer(15) != 0;
  l.on_disk = r.opt_text(16);
  // The reads above do not stop at a bad column; this one look at the end keeps a half-read link
  // from getting out.
  if (r.error()) return fail(*r.error());
  return l;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const GrabbedLink& l) {
  write_link(j, l);
}
void to_json(nlohmann::json& j, const GrabbedLink& l) {
  write_link(j, l);
}

// The columns read_link reads, of grabbed_links as g.
constexpr std::string_view kLinkColumns =
    "g.id, g.package_id, g.url, g.name, g.size_bytes, g.host, g.availability, "
    "g.resumable, g.error, g.dup_of_download_id, g.enabled, g.sort_order, g.created_at, "
    "g.page_url, g.hidden_by, g.filter_exempt, g.on_disk";

Result<std::vector<GrabbedLink>> list_grabbed_links(Db& db) {
  return all_rows(db.with([](Conn& c) {
    // The join supplies the package's place for sorting: a link with sort_order 9 in package 1
    // comes before a link with sort_order 0 in package 2.
    return c.query("SELECT " + std::string(kLinkColumns) +
                       " FROM grabbed_links g JOIN packages p ON p.id = g.package_id "
                       "ORDER BY p.sort_order, g.sort_order",
                   read_link);
  }));
}

Result<std::optional<GrabbedLink>> get_grabbed_link(Db& db, std::string_view id) {
  auto rows = all_rows(db.with([&](Conn& c) {
    return c.query("SELECT " + std::string(kLinkColumns) + " FROM grabbed_links g WHERE g.id = ?1",
                   read_link, id);
  }));
  if (!rows) return fail(rows.error());
  // No row is a success holding an empty optional, so callers can tell a missing link from a
  // failed read.
  if (rows->empty()) return std::optional<GrabbedLink>();
  return std::optional<GrabbedLink>(std::move(rows->front()));
}

// IN tests membership, so an id repeated in the list still yields one row, and the order of the
// input plays no part in the result.
Result<std::vector<GrabbedLink>> list_grabbed_links_by_ids(Db& db,
                                                           const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<GrabbedLink>();
  // The ids travel as one JSON array bound as a parameter; the primary key finds each one.
  const std::string list =
      nlohmann::json(ids).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return all_rows(db.with([&](Conn& c) {
    return c.query("SELECT " + std::string(kLinkColumns) +
                       " FROM grabbed_links g JOIN packages p ON p.id = g.package_id "
                       "WHERE g.id IN (SELECT value FROM json_each(?1)) "
                       "ORDER BY p.sort_order, g.sort_order",
                   read_link, list);
  }));
}

Result<std::vector<std::string>> grabbed_link_ids_in_packages(
    Db& db, const std::vector<std::string>& package_ids) {
  if (package_ids.empty()) return std::vector<std::string>();
  // With the replace handler, bytes that are not UTF-8 become U+FFFD; the default handler would
  // throw out of this function instead of returning a Result.
  const std::string list =
      nlohmann::json(package_ids).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return all_rows(db.with([&](Conn& c) {
    return c.query(
        "SELECT g.id FROM grabbed_links g JOIN packages p ON p.id = g.package_id "
        "WHERE g.package_id IN (SELECT value FROM json_each(?1)) "
        "ORDER BY p.sort_order, g.sort_order",
        [](const Statement& st) -> Result<std::string> {
          StrictRow r(st);
          std::string id = r.text(0);
          if (r.error()) return fail(*r.error());
          return id;
        },
        list);
  }));
}

// Stops at the first refused row but undoes nothing itself: the rows before it stay in the
// caller's transaction, so the caller must pass the failure on to have them rolled back.
Status insert_grabbed_links_in(Conn& c, const std::vector<NewGrabbedLink>& links, int64_t now) {
  for (const auto& l : links) {
    const UrlKeyAndHost k = url_key_and_host(l.url);
    // Columns not named here, such as availability, enabled and filter_exempt, take the table's
    // defaults.
    auto r = c.run_cached(
        "INSERT INTO grabbed_links (id, package_id, url, url_key, name, host, page_url, "
        "referrer, dup_of_download_id, sort_order, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
        new_id(), l.package_id, l.url, k.key, l.name, k.host, l.page_url, l.referrer,
        l.dup_of_download_id, l.sort_order, now);
    if (!r) return fail(r.error());
  }
  return {};
}

Status insert_grabbed_links(Db& db, const std::vector<NewGrabbedLink>& links) {
  // Read once for the whole batch. claim_links_to_check sorts by created_at and then sort_order,
  // so equal times let sort_order decide within a batch.
  const int64_t now = now_ms();
  return db.transaction([&](Conn& c) { return insert_grabbed_links_in(c, links, now); });
}

Result<UrlKeys> load_url_keys(Db& db) {
  // Both queries run under one hold, so a link being moved to the downloads through this handle is
  // not seen once as waiting and again as downloaded.
  return db.with([](Conn& c) -> Result<UrlKeys> {
    UrlKeys keys;
    auto waiting =
        c.query("SELECT url_key FROM grabbed_links", [](Statement& s) { return s.text(0); });
    if (!waiting) return fail(waiting.error());
    for (auto& k : *waiting) keys.waiting.insert(std::move(k));
    // A download without a key cannot match anything, so its row is left out.
    auto downloaded = c.query("SELECT url_key, id FROM downloads WHERE url_key IS NOT NULL",
                              [](Statement& s) { return std::pair(s.text(0), s.text(1)); });
    if (!downloaded) return fail(downloaded.error());
    // The last row read wins: if ids a and b share a key and come in that order, b is kept. The
    // query sets no order, so callers must not count on a particular id.
    for (auto& [k, id] : *downloaded) keys.downloaded.insert_or_assign(std::move(k), std::move(id));
    return keys;
  });
}

Result<std::unordered_map<std::string, std::string>> downloads_with_keys(
    Db& db, const std::vector<std::string>& keys) {
  using Found = std::unordered_map<std::string, std::string>;
  return db.read([&](Conn& c) -> Result<Found> {
    Found found;
    auto st = c.cached("SELECT id FROM downloads WHERE url_key = ?1 LIMIT 1");
    if (!st) return fail(st.error());
    for (const auto& key : keys) {
      // Skips a repeated key that already has its download; a repeated key without one is simply
      // looked up again.
      if (found.contains(key)) continue;
      if (auto b = st->bind_all(key); !b) return fail(b.error());
      auto row = st->step();
      if (!row) return fail(row.error());
      if (*row) found.emplace(key, st->text(0));
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
      // must come before the next key, and after the id has been read.
      st->reset();
    }
    return found;
  });
}

Result<std::vector<std::pair<std::string, std::string>>> claim_links_to_check(Db& db,
                                                                              int64_t limit) {
  using Claims = std::vector<std::pair<std::string, std::string>>;
  // The write lock comes before the SELECT. If it came only with the first UPDATE, two connections
  // could both read the same link as unknown.
  return db.immediate_transaction([&](Conn& c) -> Result<Claims> {
    // Only availability is tested, so hidden and disabled links are claimed too. A limit of 0
    // takes none; SQLite reads a negative one as no limit.
    auto picked = c.query(
        "SELECT id, url FROM grabbed_links WHERE availability = 'unknown' "
        "ORDER BY created_at, sort_order LIMIT ?1",
        [](Statement& s) { return std::pair(s.text(0), s.text(1)); }, limit);
    if (!picked) return fail(picked.error());
    for (const auto& [id, _] : *picked) {
      auto r = c.run_cached("UPDATE grabbed_links SET availability = 'checking' WHERE id = ?1", id);
      if (!r) return fail(r.error());
    }
    return picked;
  });
}

// A NULL parameter keeps the stored name, size or resumability, so a check can replace these but
// not clear them; an explicit false for resumable is a value and does overwrite true. The row is
// found by id alone, whatever its availability is by then. Both functions below must bind in this
// order.
constexpr std::string_view kSetCheckResult =
    "UPDATE grabbed_links SET availability = ?2, name = coalesce(?3, name), "
    "size_bytes = coalesce(?4, size_bytes), resumable = coalesce(?5, resumable), error = ?6, "
    "checked_at = ?7 WHERE id = ?1";

Status set_link_check_result(Db& db, std::string_view id, LinkAvailability availability,
                             const std::optional<std::string>& name,
                             std::optional<int64_t> size_bytes, std::optional<bool> resumable,
                             const std::optional<std::string>& error) {
  return run_statement(db, kSetCheckResult, id, kLinkAvailabilities.text(availability), name,
                       size_bytes, resumable, error, now_ms());
}

Status set_link_check_results(Db& db, const std::vector<LinkCheckResult>& results) {
  const int64_t now = now_ms();
  return db.transaction([&](Conn& c) -> Status {
    // Outcomes apply in order: if an id comes twice, the later availability and error win, while a
    // name given only by the earlier one stays.
    for (const auto& r : results) {
      auto done = c.run_cached(kSetCheckResult, r.id, kLinkAvailabilities.text(r.availability),
                               r.name, r.size_bytes, r.resumable, r.error, now);
      if (!done) return fail(done.error());
    }
    return {};
  });
}

// An absent rule_id binds NULL and so unhides the link. filter_exempt is neither read nor changed
// here; passing exempt links by is up to the caller.
Status set_link_hidden_by(Db& db, std::string_view id, const std::optional<std::string>& rule_id) {
  return run_statement(db, "UPDATE grabbed_links SET hidden_by = ?2 WHERE id = ?1", id, rule_id);
}

Status set_links_hidden_by(
    Db& db, const std::vector<std::pair<std::string, std::optional<std::string>>>& marks) {
  // Kept outside the transaction so the lambda can return success, and so commit, while the
  // failure still reaches the caller. With five marks and the third failing, two are stored and
  // the last two are not tried.
  std::optional<AppError> failed;
  auto s = db.transaction([&](Conn& c) -> Status {
    for (const auto& [id, rule_id] : marks) {
      auto r = c.run_cached("UPDATE grabbed_links SET hidden_by = ?2 WHERE id = ?1", id, rule_id);
      if (!r) {
        failed = r.error();  // what came before is kept
        break;
      }
    }
    return {};
  });
  // A failed transaction is reported first, since then even the earlier marks were not kept.
  if (!s) return s;
  if (failed) return fail(*failed);
  return {};
}

Status set_link_on_disk(Db& db, std::string_view id, const std::optional<std::string>& path) {
  return run_statement(db, "UPDATE grabbed_links SET on_disk = ?2 WHERE id = ?1", id, path);
}

// Run this after the links have been deleted or moved, in the same transaction; a package that
// still has a link at this point stays.
Status delete_empty_grabber_packages_in(Conn& c) {
  auto r = c.run(
      "DELETE FROM packages WHERE stage = 'grabber' AND NOT EXISTS "
      "(SELECT 1 FROM grabbed_links g WHERE g.package_id = packages.id)");
  if (!r) return fail(r.error());
  return {};
}

Status delete_grabber_items(Db& db, const std::vector<std::string>& link_ids,
                            const std::vector<std::string>& package_ids) {
  return db.transaction([&](Conn& c) -> Status {
    for (const auto& id : link_ids) {
      if (auto r = c.run_cached("DELETE FROM grabbed_links WHERE id = ?1", id); !r)
        return fail(r.error());
    }
    for (const auto& id : package_ids) {
      // A downloads package named here is not the grabber's to remove.
      auto r = c.run_cached("DELETE FROM packages WHERE id = ?1 AND stage = 'grabber'", id);
      if (!r) return fail(r.error());
    }
    // Last, because the deletions above may have emptied packages that package_ids does not name,
    // such as one whose two links were both in link_ids.
    return delete_empty_grabber_packages_in(c);
  });
}

Result<uint64_t> restore_hidden_links(Db& db, const std::vector<std::string>& link_ids) {
  return db.transaction([&](Conn& c) -> Result<uint64_t> {
    // An empty list means everything, so a caller whose selection came out empty must not call
    // this expecting nothing to happen.
    if (link_ids.empty()) {
      auto r = c.run(
          "UPDATE grabbed_links SET hidden_by = NULL, filter_exempt = 1 "
          "WHERE hidden_by IS NOT NULL");
      if (!r) return fail(r.error());
      return static_cast<uint64_t>(*r);
    }
    uint64_t count = 0;
    for (const auto& id : link_ids) {
      auto r = c.run_cached(
          "UPDATE grabbed_links SET hidden_by = NULL, filter_exempt = 1 WHERE id = ?1", id);
      if (!r) return fail(r.error());
      // SQLite counts rows matched, even if their values stay the same: for a, a and an unknown x
      // this adds 1, 1 and 0, giving 2.
      count += static_cast<uint64_t>(*r);
    }
    return count;
  });
}

}  // namespace ovik
