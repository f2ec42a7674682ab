/*
 * Creates, changes and reads packages, and makes them together with the downloads or links they
 * hold. Both creation paths end in create_package_in, which works on a connection handed to it, so
 * that it can run alone or inside a larger transaction that also inserts the rows. A new package's
 * place comes from the highest sort_order already in its stage. Readers turn columns into
 * vocabulary words and numbers through StrictRow, whose error has to be checked before the values
 * are used. Setters pass optionals straight to SQL, where an absent value means "keep" in
 * update_package but "clear" for the extract choice and the password.
 */
#include "store/packages.hpp"

#include "core/ids.hpp"
#include "store/run_statement.hpp"
#include "store/strict_row.hpp"

namespace ovik {

namespace {

// One body for both JSON types, so the two replies cannot drift apart. The order of the
// assignments is the order of the keys in ordered_json; plain json sorts its keys by name. source
// and stage come out as words through the to_json templates beside their vocabularies.
template <typename J>
void write_package(J& j, const Package& p) {
  j = J::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["saveDir"] = p.save_dir;
  j["comment"] = p.comment;
  j["priority"] = p.priority;
  j["autoFolder"] = p.auto_folder;
  j["source"] = p.source;
  j["stage"] = p.stage;
  j["sortOrder"] = p.sort_order;
  j["createdAt"] = p.created_at;
}

// Reads the next sort_order and then inserts with it, so both statements must run under one hold
// of the store: another insert in between could take the same place. With orders 1, 2 and 5 in the
// stage the new package gets 6; in an empty stage max is NULL, coalesce makes it 0 and the package
// gets 1. Columns the INSERT does not name, such as comment and priority, take the schema's
// defaults.
Result<std::string> create_package_in(Conn& c, const NewPackage& p) {
  std::string id = new_id();
  const int64_t now = now_ms();
  // Cached statements: a paste makes hundreds of packages in one transaction.
  auto next = c.cached("SELECT coalesce(max(sort_order), 0) + 1 FROM packages WHERE stage = ?1");
  if (!next) return fail(next.error());
  if (auto b = next->bind_all(kPackageStages.text(p.stage)); !b) return fail(b.error());
  auto row = next->step();
  if (!row) return fail(row.error());
  // An aggregate without GROUP BY yields a row even for an empty table, so the 1 is merely a
  // fallback.
  const int64_t order = *row ? next->i64(0) : 1;
  auto r = c.run_cached(
      "INSERT INTO packages (id, name, save_dir, source, stage, auto_folder, category_id, "
      "sort_order, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9)",
      id, p.name, p.save_dir, kLinkSources.text(p.source), kPackageStages.text(p.stage),
      p.auto_folder, p.category_id, order, now);
  if (!r) return fail(r.error());
  return id;
}

// The package and its rows in one transaction, each row pointed at the new package.
template <typename Row, typename Insert>
Result<std::string> create_package_holding(Db& db, const NewPackage& p, std::vector<Row> rows,
                                           Insert insert) {
  return db.transaction([&](Conn& c) -> Result<std::string> {
    auto id = create_package_in(c, p);
    if (!id) return id;
    // Overwrites whatever package_id the caller set. The id does not exist before this
    // transaction, so rows cannot arrive with the right one.
    for (auto& row : rows) row.package_id = *id;
    if (auto s = insert(c, rows, now_ms()); !s) return fail(s.error());
    return id;
  });
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Package& p) {
  write_package(j, p);
}
void to_json(nlohmann::json& j, const Package& p) {
  write_package(j, p);
}

Result<std::string> create_package(Db& db, const NewPackage& p) {
  return db.with([&](Conn& c) { return create_package_in(c, p); });
}

Result<std::string> create_package_with_downloads(Db& db, const NewPackage& p,
                                                  std::vector<NewDownloadRow> rows) {
  // insert_download_in takes a single row, so the lambda gives it the whole-batch shape that
  // create_package_holding calls. The first row that fails ends the loop, and its error undoes the
  // package as well.
  return create_package_holding(
      db, p, std::move(rows),
      [](Conn& c, const std::vector<NewDownloadRow>& rows, int64_t now) -> Status {
        for (const auto& row : rows)
          if (auto s = insert_download_in(c, row, now); !s) return s;
        return {};
      });
}

Result<std::string> create_package_with_links(Db& db, const NewPackage& p,
                                              std::vector<NewGrabbedLink> links) {
  return create_package_holding(db, p, std::move(links), insert_grabbed_links_in);
}

Result<std::vector<std::string>> create_packages_with_links(Db& db,
                                                            std::vector<NewPackageWithLinks> all) {
  return db.transaction([&](Conn& c) -> Result<std::vector<std::string>> {
    // Read once, so the links of all the packages share one time; each package row still takes its
    // own time in create_package_in.
    const int64_t now = now_ms();
    std::vector<std::string> ids;
    ids.reserve(all.size());
    for (auto& [package, links] : all) {
      // Each insert is visible to the next max(sort_order) in the same transaction, so packages of
      // one stage keep the given order: after a highest order of 4, three new ones get 5, 6 and 7.
      auto id = create_package_in(c, package);
      if (!id) return fail(id.error());
      for (auto& link : links) link.package_id = *id;
      if (auto s = insert_grabbed_links_in(c, links, now); !s) return fail(s.error());
      ids.push_back(std::move(*id));
    }
    return ids;
  });
}

Status update_package(Db& db, std::string_view id, const std::optional<std::string>& name,
                      const std::optional<std::string>& save_dir,
                      const std::optional<std::string>& comment, std::optional<int64_t> priority) {
  // An absent optional is bound as NULL, and coalesce then keeps the old value. An empty string is
  // not NULL, so passing one as the comment clears it. Any given folder sets auto_folder to 0,
  // even one equal to the present folder; nothing here turns it on again.
  return run_statement(db,
                       "UPDATE packages SET name = coalesce(?2, name), "
                       "save_dir = coalesce(?3, save_dir), "
                       "auto_folder = CASE WHEN ?3 IS NULL THEN auto_folder ELSE 0 END, "
                       "comment = coalesce(?4, comment), priority = coalesce(?5, priority), "
                       "updated_at = ?6 WHERE id = ?1",
                       id, name, save_dir, comment, priority, now_ms());
}

Result<std::vector<Package>> list_packages(Db& db, PackageStage stage) {
  return db.read([&](Conn& c) -> Result<std::vector<Package>> {
    auto st = c.prepare(
        "SELECT id, name, save_dir, comment, priority, auto_folder, source, stage, sort_order, "
        "created_at FROM packages WHERE stage = ?1 ORDER BY sort_order");
    if (!st) return fail(st.error());
    if (auto b = st->bind(1, kPackageStages.text(stage)); !b) return fail(b.error());
    std::vector<Package> out;
    for (;;) {
      auto more = st->step();
      if (!more) return fail(more.error());
      if (!*more) return out;
      StrictRow r(*st);
      // The values follow the field order of Package, and the indexes follow the SELECT list. A
      // new column or field has to be added at the matching place in all three.
      Package p{r.text(0),
                r.text(1),
                r.text(2),
                r.text(3),
                r.integer(4),
                r.integer(5) != 0,
                r.word(6, kLinkSources),
                r.word(7, kPackageStages),
                r.integer(8),
                r.integer(9)};
      // Checked once after all ten reads and before the row is kept, so one unreadable row fails
      // the whole list instead of being left out of it.
      if (r.error()) return fail(*r.error());
      out.push_back(std::move(p));
    }
  });
}

// Finds the package's stage first, then lists that stage and picks the package out of it, so the
// mapping of columns to fields stays in list_packages alone. The cost grows with the number of
// packages in the stage, and an unreadable neighbour in the same stage fails this call too.
Result<Package> get_package(Db& db, std::string_view id) {
  // The row callback returns a plain stage and has no way to return a failure, so a bad word is
  // carried out through this variable. It must be looked at before the stage is used.
  std::optional<AppError> unreadable;
  auto stage = db.with([&](Conn& c) {
    return c.query_one(
        "SELECT stage FROM packages WHERE id = ?1",
        [&](Statement& s) {
          StrictRow r(s);
          const auto stage = r.word(0, kPackageStages);
          if (r.error()) unreadable = *r.error();
          return stage;
        },
        id);
  });
  if (!stage) return fail(stage.error());
  if (unreadable) return fail(*unreadable);
  auto all = list_packages(db, *stage);
  if (!all) return fail(all.error());
  for (auto& p : *all)
    if (p.id == id) return std::move(p);
  return fail(AppError::not_found());
}

Result<std::vector<Download>> list_package_downloads(Db& db, std::string_view package_id) {
  return db.with([&](Conn& c) {
    // The text starts at FROM because query_downloads supplies the column list that its row reader
    // expects.
    return query_downloads(c, "FROM downloads WHERE package_id = ?1 ORDER BY sort_order",
                           package_id);
  });
}

Result<bool> package_has_unfinished_download(Db& db, std::string_view package_id) {
  // Two ranges rather than "<>": each one is a seek in downloads_package_status that stops at
  // its first entry, where "<>" would walk every complete entry of the package.
  return db.with([&](Conn& c) {
    // Any status other than 'complete' sorts either before or after it, so the two ranges together
    // cover what "<>" would. Without a matching row both EXISTS give 0, and the query still
    // returns one row, which is why an unknown id reads as false.
    return c.query_one(
        "SELECT EXISTS (SELECT 1 FROM downloads WHERE package_id = ?1 AND status < 'complete') "
        "OR EXISTS (SELECT 1 FROM downloads WHERE package_id = ?1 AND status > 'complete')",
        [](Statement& s) { return s.boolean(0); }, package_id);
  });
}

Result<std::optional<bool>> get_package_extract(Db& db, std::string_view id) {
  auto v = db.with([&](Conn& c) {
    return c.query_opt(
        "SELECT extract FROM packages WHERE id = ?1", [](Statement& s) { return s.opt_i64(0); },
        id);
  });
  if (!v) return fail(v.error());
  // Two different absences end here as "unset": no row for the id, and a row whose extract is
  // NULL.
  if (!*v || !**v) return std::optional<bool>();
  // The three stars pass through the Result, the row and the column. A stored 0 gives off, any
  // other number on.
  return std::optional<bool>(***v != 0);
}

Status set_package_extract(Db& db, std::string_view id, std::optional<bool> extract) {
  // An absent choice is written as NULL, which returns the package to unset. updated_at keeps its
  // value.
  return run_statement(db, "UPDATE packages SET extract = ?2 WHERE id = ?1", id, extract);
}

Result<std::optional<std::vector<uint8_t>>> get_package_password(Db& db, std::string_view id) {
  using Sealed = std::optional<std::vector<uint8_t>>;
  return db.with([&](Conn& c) -> Result<Sealed> {
    auto st = c.prepare("SELECT password_enc FROM packages WHERE id = ?1");
    if (!st) return fail(st.error());
    if (auto b = st->bind(1, id); !b) return fail(b.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    // No such package gives the same answer as a package whose column is NULL; a failed read stays
    // an error.
    if (!*row) return Sealed();
    StrictRow r(*st);
    auto sealed = r.opt_blob(0);
    if (r.error()) return fail(*r.error());
    return sealed;
  });
}

Status set_package_password(Db& db, std::string_view id,
                            const std::optional<std::vector<uint8_t>>& sealed) {
  // An absent value stores NULL and so removes the password.
  return run_statement(db, "UPDATE packages SET password_enc = ?2, updated_at = ?3 WHERE id = ?1",
                       id, sealed, now_ms());
}

Status refresh_various_package_names(Db& db) {
  // One UPDATE, with the count taken afresh for each matching row: a grabber package called
  // "Various files (3)" that now holds two links becomes "Various files (2)", and an empty one
  // gets "(0)". The new name matches the pattern again, so the statement can be repeated at will.
  // The % accepts any text between the brackets, so a name typed by hand in this form is rewritten
  // as well.
  return run_statement(
      db,
      "UPDATE packages SET name = 'Various files (' || CASE WHEN stage = 'grabber' "
      "THEN (SELECT count(*) FROM grabbed_links g WHERE g.package_id = packages.id) "
      "ELSE (SELECT count(*) FROM downloads d WHERE d.package_id = packages.id) END || ')' "
      "WHERE name LIKE 'Various files (%)'");
}

}  // namespace ovik
