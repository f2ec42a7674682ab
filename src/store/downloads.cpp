/*
 * Reads and changes download rows and keeps the tables tied to them in step. Reads hand the end of
 * a query to query_downloads or append_downloads, which supply the column list and convert the
 * rows. Edits of one row are single UPDATE statements that decide from the old column values,
 * while work on several rows or tables runs in a transaction. Deletion also feeds the file removal
 * list through list_removal_of_row_in and clears emptied packages before it commits.
 */
#include "store/downloads.hpp"

#include <algorithm>
#include <filesystem>

#include "core/ids.hpp"
#include "core/url_key.hpp"
#include "store/download_files.hpp"
#include "store/run_statement.hpp"

namespace ovik {

Result<Download> get_download(Db& db, std::string_view id) {
  auto rows =
      db.read([&](Conn& c) { return query_downloads(c, "FROM downloads WHERE id = ?1", id); });
  if (!rows) return fail(rows.error());
  if (rows->empty()) return fail(AppError::not_found());
  return std::move(rows->front());
}

Result<std::vector<Download>> list_downloads(Db& db) {
  return db.read([](Conn& c) -> Result<std::vector<Download>> {
    // Sized up front: a record is large, and growing the list would move every one of them.
    auto n = c.query_one("SELECT count(*) FROM downloads", [](Statement& s) { return s.i64(0); });
    if (!n) return fail(n.error());
    std::vector<Download> out;
    out.reserve(static_cast<size_t>(*n));
    // append_downloads may have added rows before it fails; returning the error discards that
    // partial list.
    if (auto s = append_downloads(c, out, "FROM downloads ORDER BY created_at DESC, id DESC"); !s)
      return fail(s.error());
    return out;
  });
}

Result<std::vector<Download>> list_downloads_page(Db& db, const std::optional<ListCursor>& after,
                                                  int64_t limit) {
  // SQLite takes a negative LIMIT as no limit, so -1 becomes 0 and gives an empty page instead of
  // the whole table.
  limit = std::max<int64_t>(limit, 0);
  return db.read([&](Conn& c) {
    if (!after)
      return query_downloads(c, "FROM downloads ORDER BY created_at DESC, id DESC LIMIT ?1", limit);
    // The cursor is a position in the sort order, not an offset, and its own row need not exist
    // any more. With rows (200, b), (200, a), (100, z) and a cursor at (200, b), the first fails
    // both tests, the second passes on its id and the third on its time.
    return query_downloads(c,
                           "FROM downloads WHERE created_at < ?1 OR (created_at = ?1 AND id < ?2) "
                           "ORDER BY created_at DESC, id DESC LIMIT ?3",
                           after->created_at, after->id, limit);
  });
}

// One statement serves however many ids are given, and IN matches a repeated id once. Invalid
// UTF-8 in an id is replaced while the JSON is written, where the default handler would throw.
Result<std::vector<Download>> list_downloads_by_ids(Db& db, const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<Download>();
  // The ids travel as one JSON array bound as a parameter; the primary key finds each one.
  const std::string list =
      nlohmann::json(ids).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return db.read([&](Conn& c) {
    return query_downloads(c,
                           "FROM downloads WHERE id IN (SELECT value FROM json_each(?1)) "
                           "ORDER BY created_at DESC, id DESC",
                           list);
  });
}

// The caller must hold a transaction: the row and its history entry are two statements, and
// nothing here undoes the first if the second fails.
Status insert_download_in(Conn& c, const NewDownloadRow& r, int64_t now) {
  const std::string host = url_host(r.url);
  const std::string key = url_key(r.url);
  {
    auto st = c.cached(
        "INSERT INTO downloads (id, url, final_url, file_name, save_dir, category_id, "
        "description, size_bytes, resumable, etag, last_modified, mime_type, referrer, page_url, "
        "user_agent, package_id, sort_order, host, url_key, status, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, "
        "?18, ?19, ?21, ?20, ?20)");
    if (!st) return fail(st.error());
    // Keeps three states apart: true is stored as 1, false as 0, and unknown as NULL.
    std::optional<int64_t> resumable;
    if (r.resumable) resumable = *r.resumable ? 1 : 0;
    // Values bind by position, not in column order: now is the 20th and fills both created_at and
    // updated_at, and the status text is the 21st. A new column needs its number and its place in
    // this list changed together.
    if (auto b = st->bind_all(r.id, r.url, r.final_url, r.file_name, r.save_dir, r.category_id,
                              r.description, r.size_bytes, resumable, r.etag, r.last_modified,
                              r.mime_type, r.referrer, r.page_url, r.user_agent, r.package_id,
                              r.sort_order, host, key, now, download_status_text(r.status));
        !b)
      return b;
    if (auto s = st->run(); !s) return s;
  }
  // A link already in the history keeps its one row and only its used_at changes; excluded.used_at
  // is the value this insert offered.
  auto h = c.run_cached(
      "INSERT INTO url_history (url, used_at) VALUES (?1, ?2) "
      "ON CONFLICT(url) DO UPDATE SET used_at = excluded.used_at",
      r.url, now);
  if (!h) return fail(h.error());
  return {};
}

Status insert_download(Db& db, const NewDownloadRow& r) {
  // Read once, so created_at, updated_at and the link's used_at carry the same time.
  const int64_t now = now_ms();
  return db.transaction([&](Conn& c) { return insert_download_in(c, r, now); });
}

Status update_download(Db& db, std::string_view id, const DownloadPatch& p) {
  const int64_t now = now_ms();
  // An absent field binds as NULL and coalesce keeps the column, so a patch cannot clear a column
  // to NULL, though an empty string does overwrite. The status test sees the status from before
  // the update: with a new url "needs_refresh" becomes "paused", while "error" stays "error".
  return run_statement(
      db,
      "UPDATE downloads SET file_name = coalesce(?2, file_name), "
      "save_dir = coalesce(?3, save_dir), url = coalesce(?4, url), "
      "description = coalesce(?5, description), category_id = coalesce(?6, category_id), "
      "final_url = CASE WHEN ?4 IS NULL THEN final_url ELSE NULL END, "
      "status = CASE WHEN ?4 IS NOT NULL AND status = 'needs_refresh' THEN 'paused' "
      "ELSE status END, updated_at = ?7 WHERE id = ?1",
      id, p.file_name, p.save_dir, p.url, p.description, p.category_id, now);
}

Status refresh_download_url(Db& db, std::string_view id, std::string_view url,
                            const std::optional<std::string>& referrer,
                            const std::optional<std::string>& page_url,
                            const std::optional<std::string>& user_agent) {
  const int64_t now = now_ms();
  // Size, downloaded bytes and temp_path are not touched, so the progress made with the old link
  // stays on the row.
  return run_statement(
      db,
      "UPDATE downloads SET url = ?2, final_url = NULL, referrer = coalesce(?3, referrer), "
      "page_url = coalesce(?4, page_url), user_agent = coalesce(?5, user_agent), "
      "status = CASE WHEN status IN ('needs_refresh', 'error') THEN 'paused' ELSE status END, "
      "error_code = NULL, error_message = NULL, updated_at = ?6 "
      "WHERE id = ?1 AND status <> 'complete'",
      id, url, referrer, page_url, user_agent, now);
}

Status set_download_probe_info(Db& db, std::string_view id, std::string_view final_url,
                               std::optional<int64_t> size_bytes, bool resumable,
                               const std::optional<std::string>& etag,
                               const std::optional<std::string>& last_modified,
                               const std::optional<std::string>& mime_type) {
  const int64_t now = now_ms();
  // Only mime_type falls back to its old value. An absent size, etag or last_modified overwrites
  // the column with NULL, so validators from an earlier answer do not outlive this probe.
  return run_statement(
      db,
      "UPDATE downloads SET final_url = ?2, size_bytes = ?3, resumable = ?4, etag = ?5, "
      "last_modified = ?6, mime_type = coalesce(?7, mime_type), updated_at = ?8 WHERE id = ?1",
      id, final_url, size_bytes, resumable, etag, last_modified, mime_type, now);
}

Status set_download_temp_path(Db& db, std::string_view id, std::string_view temp_path) {
  // Writes the path alone and leaves the identity columns as they were; set_download_part_file
  // writes both together.
  return run_statement(db, "UPDATE downloads SET temp_path = ?2 WHERE id = ?1", id, temp_path);
}

Status set_download_file_name(Db& db, std::string_view id, std::string_view file_name) {
  return run_statement(db, "UPDATE downloads SET file_name = ?2 WHERE id = ?1", id, file_name);
}

Status forget_download_partial(Db& db, std::string_view id) {
  return db.transaction([&](Conn& c) -> Status {
    if (auto r = c.run("DELETE FROM segments WHERE download_id = ?1", id); !r)
      return fail(r.error());
    // Clearing the identity along with the path means a later delete of this row lists no file.
    // Status, size and error columns stay.
    if (auto r = c.run("UPDATE downloads SET temp_path = NULL, file_dev = NULL, file_ino = NULL, "
                       "file_born = NULL, file_gen = NULL, downloaded_bytes = 0, updated_at = ?2 "
                       "WHERE id = ?1",
                       id, now_ms());
        !r)
      return fail(r.error());
    return {};
  });
}

Result<DeletedDownloads> delete_downloads(Db& db, const std::vector<std::string>& ids,
                                          bool with_files) {
  const int64_t now = now_ms();
  return db.transaction([&](Conn& c) -> Result<DeletedDownloads> {
    DeletedDownloads out;
    out.rows.reserve(ids.size());
    for (const auto& id : ids) {
      // The row is read before its delete because the removal list needs its status, paths and
      // identity afterwards.
      auto row = query_noted_downloads(c, "FROM downloads WHERE id = ?1", id);
      // This also covers an id given twice: the second time its row is already gone.
      if (row && row->empty()) continue;
      // A failed read is turned into a failed delete, so both leave through the check below.
      auto gone = row ? c.run_cached("DELETE FROM downloads WHERE id = ?1", id)
                      : Result<int64_t>(fail(row.error()));
      if (!gone) {
        // Breaking instead of returning lets the earlier deletes commit. For ids a, b, c with b
        // failing, a is deleted, c is not tried and stopped holds b's error.
        out.stopped = gone.error();
        break;
      }
      // The row's files are listed with its delete: both happen, or neither does.
      if (auto listed = list_removal_of_row_in(c, row->front(), with_files, now); !listed)
        return fail(listed.error());
      // Moved out only after the listing above has used the row.
      out.rows.push_back(std::move(row->front().row));
    }
    // Any emptied package goes, not only these downloads' own: an earlier failed clean-up
    // must not leave one behind for good.
    auto r = c.run(
        "DELETE FROM packages WHERE stage = 'downloads' AND NOT EXISTS "
        "(SELECT 1 FROM downloads d WHERE d.package_id = packages.id)");
    // Unlike a stop in the loop, a failure here is returned as such and undoes the deletes. The
    // clean-up runs even when the loop stopped early or ids was empty.
    if (!r) return fail(r.error());
    return out;
  });
}

Status delete_download(Db& db, std::string_view id) {
  // with_files keeps its default of false, so a complete download's finished file is not listed
  // for removal. An id without a row counts as success.
  auto r = delete_downloads(db, {std::string(id)});
  if (!r) return fail(r.error());
  if (r->stopped) return fail(*r->stopped);
  return {};
}

std::string normalized_folder(std::string_view dir) {
  // Works on the text alone: links are not resolved and a relative path stays relative.
  // "/a/./b/../c/" becomes "/a/c/", then loses its slash; the size test in the loop keeps "/" from
  // becoming empty.
  std::string out = std::filesystem::path(dir).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

Result<bool> download_target_taken(Db& db, std::string_view save_dir, std::string_view file_name,
                                   const std::optional<std::string>& except_id) {
  const std::string wanted = normalized_folder(save_dir);
  // Without the "?2 IS NULL" branch an absent except_id would match no row, since comparing an id
  // with NULL is never true in SQL.
  return db.with([&](Conn& c) -> Result<bool> {
    // Few rows share a name, so the folders are compared here rather than in SQL.
    auto dirs = c.query(
        "SELECT save_dir FROM downloads WHERE file_name = ?1 COLLATE NOCASE "
        "AND status <> 'complete' AND (?2 IS NULL OR id <> ?2)",
        [](Statement& s) { return s.text(0); }, file_name, except_id);
    if (!dirs) return fail(dirs.error());
    // Folder text compares with case, although the file name was matched without it.
    return std::ranges::any_of(
        *dirs, [&](const std::string& d) { return normalized_folder(d) == wanted; });
  });
}

Result<std::optional<Download>> find_resumable_download(Db& db, std::string_view file_name,
                                                        std::optional<int64_t> size_bytes) {
  if (!size_bytes) return std::optional<Download>();
  auto rows = db.with([&](Conn& c) {
    // The comparison in ORDER BY yields 1 or 0, so descending order puts "needs_refresh" first:
    // one updated at 500 wins over a "paused" one updated at 900.
    return query_downloads(
        c,
        "FROM downloads WHERE file_name = ?1 COLLATE NOCASE AND size_bytes = ?2 "
        "AND downloaded_bytes > 0 AND status IN ('needs_refresh', 'paused', 'error') "
        "ORDER BY (status = 'needs_refresh') DESC, updated_at DESC LIMIT 1",
        file_name, *size_bytes);
  });
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<Download>();
  return std::optional<Download>(std::move(rows->front()));
}

Status set_downloads_priority(Db& db, const std::vector<std::string>& ids, int64_t priority) {
  return db.transaction([&](Conn& c) -> Status {
    for (const auto& id : ids) {
      // The time is read for each row, so updated_at may differ slightly within one call.
      auto r = c.run("UPDATE downloads SET priority = ?2, updated_at = ?3 WHERE id = ?1", id,
                     priority, now_ms());
      if (!r) return fail(r.error());
    }
    return {};
  });
}

Result<std::vector<std::string>> list_url_history(Db& db, int64_t limit) {
  return db.with([&](Conn& c) {
    // A link used several times appears once, at its latest use, because inserts update its
    // existing history row.
    return c.query(
        "SELECT url FROM url_history ORDER BY used_at DESC LIMIT ?1",
        [](Statement& s) { return s.text(0); }, limit);
  });
}

}  // namespace ovik
