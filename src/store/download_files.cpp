/*
 * Stores which file each download made and which files deleted downloads leave to be removed. An
 * identity is written together with a path or in bulk, and is read back alone or from the columns
 * that follow a full download row. When a row is deleted, its path and identity are copied into
 * file_removals on the deleting caller's connection. That list is then read in id order and
 * entries leave it only when their ids are dropped.
 */
#include "store/download_files.hpp"

#include <filesystem>

#include "store/run_statement.hpp"
#include "store/strict_row.hpp"

namespace ovik {

namespace {

// The identity read from four columns starting at `at`: all four integers, or none.
std::optional<FileIdentity> read_identity(const Statement& st, int at) {
  // One NULL or non-integer column makes the whole identity absent, so a half-filled one never
  // reaches a comparison.
  for (int i = at; i < at + 4; ++i)
    if (st.type(i) != SQLITE_INTEGER) return std::nullopt;
  return FileIdentity{st.i64(at), st.i64(at + 1), st.i64(at + 2), st.i64(at + 3)};
}

// Inode 0 marks a noted identity with no file behind it, which differs from an absent identity,
// where nothing has been noted. Birth time and generation are not tested because either may be 0
// for a real file.
bool names_a_file(const FileIdentity& f) {
  return f.ino != 0;
}

}  // namespace

Result<NotedDownload> read_noted_download(const Statement& st) {
  auto d = read_download(st);
  if (!d) return fail(d.error());
  // DOWNLOAD_COLUMNS selects 30 columns at positions 0 to 29, so the identity is read from 30 to
  // 33.
  return NotedDownload{std::move(*d), read_identity(st, kDownloadColumnCount)};
}

Status set_download_part_file(Db& db, std::string_view id, std::string_view temp_path,
                              const FileIdentity& file) {
  return run_statement(
      db,
      "UPDATE downloads SET temp_path = ?2, file_dev = ?3, file_ino = ?4, file_born = ?5, "
      "file_gen = ?6 WHERE id = ?1",
      id, temp_path, file.dev, file.ino, file.born, file.gen);
}

Result<std::optional<FileIdentity>> download_file_identity(Db& db, std::string_view id) {
  auto rows = db.with([&](Conn& c) {
    return c.query(
        "SELECT file_dev, file_ino, file_born, file_gen FROM downloads WHERE id = ?1",
        [](Statement& s) { return read_identity(s, 0); }, id);
  });
  if (!rows) return fail(rows.error());
  // No row is a failure, while a row whose identity columns are NULL succeeds with an empty
  // optional.
  if (rows->empty()) return fail(AppError::not_found());
  return rows->front();
}

Result<std::vector<NotedDownload>> list_unfinished_with_partial(Db& db) {
  return db.with([](Conn& c) {
    return query_noted_downloads(c,
                                 "FROM downloads WHERE status <> 'complete' AND temp_path IS NOT "
                                 "NULL AND size_bytes IS NOT NULL");
  });
}

Result<std::vector<Download>> list_unnoted_downloads(Db& db) {
  // The terms of the partial index downloads_unnoted, word for word, so that it is used.
  return db.with([](Conn& c) {
    return query_downloads(c,
                           "FROM downloads WHERE file_ino IS NULL AND (status = 'complete' OR "
                           "temp_path IS NOT NULL)");
  });
}

Status note_download_files(Db& db, const std::vector<std::pair<std::string, FileIdentity>>& files) {
  if (files.empty()) return {};
  return db.transaction([&](Conn& c) -> Status {
    for (const auto& [id, f] : files) {
      // An id without a row updates nothing and does not stop the batch; only a statement failure
      // does.
      auto r = c.run_cached(
          "UPDATE downloads SET file_dev = ?2, file_ino = ?3, file_born = ?4, file_gen = ?5 "
          "WHERE id = ?1",
          id, f.dev, f.ino, f.born, f.gen);
      if (!r) return fail(r.error());
    }
    return {};
  });
}

Result<bool> list_removal_of_row_in(Conn& c, const NotedDownload& d, bool with_files, int64_t now) {
  // Without a noted file the path alone cannot show whose file lies there, so nothing is listed.
  if (!d.file || !names_a_file(*d.file)) return false;
  std::string path;
  if (d.row.status == DownloadStatus::Complete) {
    if (!with_files) return false;
    path = (std::filesystem::path(d.row.save_dir) / d.row.file_name).string();
  } else if (d.row.temp_path) {
    // An unfinished download's partial file is listed whatever with_files says.
    path = *d.row.temp_path;
  } else {
    return false;
  }
  auto r = c.run_cached(
      "INSERT INTO file_removals (path, file_dev, file_ino, file_born, file_gen, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      path, d.file->dev, d.file->ino, d.file->born, d.file->gen, now);
  if (!r) return fail(r.error());
  return true;
}

Result<std::vector<FileRemoval>> list_file_removals(Db& db, int64_t limit) {
  return db.with([&](Conn& c) {
    return c.query(
        "SELECT id, path, file_dev, file_ino, file_born, file_gen FROM file_removals "
        "ORDER BY id LIMIT ?1",
        [](Statement& s) {
          return FileRemoval{s.i64(0), s.text(1),
                             FileIdentity{s.i64(2), s.i64(3), s.i64(4), s.i64(5)}};
        },
        limit);
  });
}

Status drop_file_removals(Db& db, const std::vector<int64_t>& ids) {
  if (ids.empty()) return {};
  return db.transaction([&](Conn& c) -> Status {
    for (const int64_t id : ids) {
      // These are file_removals ids, not download ids.
      auto r = c.run_cached("DELETE FROM file_removals WHERE id = ?1", id);
      if (!r) return fail(r.error());
    }
    return {};
  });
}

}  // namespace ovik
