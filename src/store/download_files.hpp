// The files downloads make, as the store knows them: which file each download made (its
// FileIdentity, in the row's file_dev, file_ino, file_born and file_gen), and the files that
// deleted downloads still have to remove (file_removals), listed in the transaction that deletes
// their rows. The engine notes identities and compares them with what it finds on disk; nothing
// here touches a file beyond the store's own. Every operation takes the store lock for its run and
// may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "store/db.hpp"
#include "store/download.hpp"
#include "store/strict_row.hpp"

namespace ovik {

// Which file a download made: the device, inode, birth time (nanoseconds since the epoch) and
// inode generation of its partial file when the engine made it; 0 for a birth time or a
// generation the file system keeps none of. A rename keeps them all, so they name the finished
// file as well. All zeros: nothing on disk is the download's (noted for a row of an earlier
// release whose file was not there).
struct FileIdentity {
  int64_t dev = 0, ino = 0, born = 0, gen = 0;
  bool operator==(const FileIdentity&) const = default;
};

// A download row with the identity of its file; none while it has made no file, and for a row
// of an earlier release until the engine's first start notes it.
struct NotedDownload {
  Download row;
  std::optional<FileIdentity> file;
};

// Reads the current row of a statement that selected DOWNLOAD_COLUMNS, then file_dev, file_ino,
// file_born and file_gen: as read_download, and the identity when all four are there.
Result<NotedDownload> read_noted_download(const Statement& st);

// "SELECT DOWNLOAD_COLUMNS, file_dev, file_ino, file_born, file_gen <tail>" with `args`: every row,
// or the first failure and none. Caller holds the store lock.
template <typename... A>
Result<std::vector<NotedDownload>> query_noted_downloads(Conn& c, std::string_view tail,
                                                         const A&... args) {
  std::string sql = "SELECT ";
  sql.append(DOWNLOAD_COLUMNS).append(", file_dev, file_ino, file_born, file_gen ").append(tail);
  return all_rows(c.query(sql, read_noted_download, args...));
}

// Where the partial file lies and which file it is, in one statement; updated_at is left
// alone.
Status set_download_part_file(Db& db, std::string_view id, std::string_view temp_path,
                              const FileIdentity& file);

// The identity noted for the download's file; none when it has none. "not_found" for an id
// without a row.
Result<std::optional<FileIdentity>> download_file_identity(Db& db, std::string_view id);

// Unfinished downloads of a known size that have a partial file path, with their identities:
// those whose file may have taken its final name without the row being marked complete.
Result<std::vector<NotedDownload>> list_unfinished_with_partial(Db& db);

// Rows of an earlier release that name a file but no identity: complete ones, and unfinished
// ones with a partial file path.
Result<std::vector<Download>> list_unnoted_downloads(Db& db);
// Notes the identities of the given downloads, in one transaction: all or none.
Status note_download_files(Db& db, const std::vector<std::pair<std::string, FileIdentity>>& files);

// One file a deleted download left: its path and the identity of the file its download made.
struct FileRemoval {
  int64_t id = 0;
  std::string path;
  FileIdentity file;
};

// Lists, on the caller's connection inside the delete's transaction, the file a deleted row
// leaves behind: the partial file of an unfinished download, and when `with_files` the
// finished file of a complete one; only where the row noted a file it made. Answers whether it
// listed one.
Result<bool> list_removal_of_row_in(Conn& c, const NotedDownload& d, bool with_files, int64_t now);

// The first `limit` files still to remove, oldest listed first.
Result<std::vector<FileRemoval>> list_file_removals(Db& db, int64_t limit);
// Takes the given files off the list, in one transaction.
Status drop_file_removals(Db& db, const std::vector<int64_t>& ids);

}  // namespace ovik
