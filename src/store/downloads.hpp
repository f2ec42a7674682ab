// Download rows and the link history: reading, creating, editing, relinking, probing results,
// deleting, target-name and resumable-twin lookups, priorities. Status, progress and segments are
// in segments.hpp; the queue and retry queries in queues.hpp. Every operation takes the store lock
// for its whole run and may be called from any thread; none touches the network or the disk
// beyond the store file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "store/db.hpp"
#include "store/download.hpp"

namespace ovik {

// What the command layer fills in for a new download. host and url_key are derived from url.
struct NewDownloadRow {
  std::string id;  // new_id() made by the caller
  std::string url;
  std::optional<std::string> final_url;
  std::string file_name;
  std::string save_dir;
  std::optional<std::string> category_id;
  std::string description;
  std::optional<int64_t> size_bytes;
  std::optional<bool> resumable;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  std::optional<std::string> mime_type;
  std::optional<std::string> referrer;
  std::optional<std::string> page_url;
  std::optional<std::string> user_agent;
  std::optional<std::string> package_id;
  int64_t sort_order = 0;  // position within its package; orders the package list and the queue
  // A download added without starting is written "paused" at once: a queue refill must never
  // find it "queued" for a moment and start it.
  DownloadStatus status = DownloadStatus::Queued;
};

// An edit of a download; an absent field keeps its column.
struct DownloadPatch {
  std::optional<std::string> file_name;
  std::optional<std::string> save_dir;
  std::optional<std::string> url;
  std::optional<std::string> description;
  std::optional<std::string> category_id;
};

// The download with that id; "not_found" when there is none.
Result<Download> get_download(Db& db, std::string_view id);
// Every download, newest created first (the same time: the greater id first). Whole or not
// at all.
Result<std::vector<Download>> list_downloads(Db& db);
// Where a page of the list ends: the created time and id of its last download.
struct ListCursor {
  int64_t created_at = 0;
  std::string id;
};
// Up to `limit` downloads in the order of list_downloads, from the first one after `after`
// (from the start without it). Pages read one after another leave out or repeat none of the
// downloads that stay in the store meanwhile, whatever is added or removed between them.
Result<std::vector<Download>> list_downloads_page(Db& db, const std::optional<ListCursor>& after,
                                                  int64_t limit);
// The downloads of `ids` that exist, newest created first (each once, however often named).
Result<std::vector<Download>> list_downloads_by_ids(Db& db, const std::vector<std::string>& ids);

// Inserts the row as "queued" and records its link in the history (used_at moved forward when
// the link is already there), both in one transaction: a failure leaves neither behind.
// Fails ("db") on a taken folder + name of an unfinished download, an unknown category or
// package, or a violated check.
Status insert_download(Db& db, const NewDownloadRow& row);

// insert_download's two statements on a connection the caller holds, for operations that add
// downloads inside a transaction of their own.
Status insert_download_in(Conn& c, const NewDownloadRow& row, int64_t now);

// Applies the patch and stamps updated_at. A new url clears final_url and brings a
// "needs_refresh" download back to "paused"; error columns, host and url_key stay.
Status update_download(Db& db, std::string_view id, const DownloadPatch& patch);

// A fresh link for an unfinished download: url replaced, final_url cleared, referrer, page and
// user agent replaced where given, "needs_refresh"/"error" back to "paused", error columns
// cleared. A complete download is left as it is, without a failure.
Status refresh_download_url(Db& db, std::string_view id, std::string_view url,
                            const std::optional<std::string>& referrer,
                            const std::optional<std::string>& page_url,
                            const std::optional<std::string>& user_agent);

// What a probe learned. mime_type is kept when the probe found none. Fails ("db") when the size
// is below the bytes already downloaded.
Status set_download_probe_info(Db& db, std::string_view id, std::string_view final_url,
                               std::optional<int64_t> size_bytes, bool resumable,
                               const std::optional<std::string>& etag,
                               const std::optional<std::string>& last_modified,
                               const std::optional<std::string>& mime_type);

// Where the partial file lies; updated_at is left alone.
Status set_download_temp_path(Db& db, std::string_view id, std::string_view temp_path);

// The name a finishing download is about to give its file, stored before the file takes it so
// that a row left behind by a crash names the file; updated_at is left alone.
Status set_download_file_name(Db& db, std::string_view id, std::string_view file_name);

// The partial file is gone: no temp_path, no identity of a file, no ranges, nothing downloaded,
// in one transaction.
Status forget_download_partial(Db& db, std::string_view id);

// What delete_downloads did: the rows it deleted, in the order given (their files are the
// caller's business), and the failure that stopped it before the last id, if one did.
struct DeletedDownloads {
  std::vector<Download> rows;
  std::optional<AppError> stopped;
};

// Deletes the rows of `ids` in the order given (their segments go with them), then every
// "downloads" package left without a download: one transaction, so one commit however many go.
// The same transaction lists the files the rows leave for removal (list_removal_of_row_in,
// download_files.hpp): each partial file, and with `with_files` each finished file, of a row
// that noted which file it made. An id without a row is skipped. A row that cannot be read or
// deleted stops the work there: the rows before it still go and `stopped` says why. A failing
// clean-up, listing or commit keeps every row, lists no file and is the failure.
Result<DeletedDownloads> delete_downloads(Db& db, const std::vector<std::string>& ids,
                                          bool with_files = false);
// delete_downloads of one id, its `stopped` as the failure.
Status delete_download(Db& db, std::string_view id);

// Whether an unfinished download other than `except_id` already writes `file_name` (ASCII case
// ignored) in the folder `save_dir` names: folders compare as normalized_folder() gives them, so
// "dir", "dir/" and "dir/./" are one folder.
// A folder's text in the form that compares: lexically normal, without a trailing separator
// ("/" stays "/"). Stored folders keep the text as given.
std::string normalized_folder(std::string_view dir);

Result<bool> download_target_taken(Db& db, std::string_view save_dir, std::string_view file_name,
                                   const std::optional<std::string>& except_id = std::nullopt);

// The unfinished download with progress that a freshly probed link of this name and exact size
// could continue: "needs_refresh" first, then the most recently updated. None without a size.
Result<std::optional<Download>> find_resumable_download(Db& db, std::string_view file_name,
                                                        std::optional<int64_t> size_bytes);

// Sets the priority of every listed download in one transaction: all change or none. Unknown
// ids are skipped.
Status set_downloads_priority(Db& db, const std::vector<std::string>& ids, int64_t priority);

// The most recently used links, newest first, at most `limit`.
Result<std::vector<std::string>> list_url_history(Db& db, int64_t limit);

}  // namespace ovik
