// Download: one row of the downloads table as the engine, the commands, the front end, the
// extraction step and remote control see it. This file fixes the select list every download query
// reads with, the strict conversion of one result row, and the record's two JSON forms. It runs no
// query of its own and never touches the network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "store/db.hpp"
#include "store/vocabulary.hpp"

namespace ovik {

// The status vocabulary of the whole system. Its lower-case text exists only in the store and in
// JSON. "probing" and "merging" are accepted (and treated as active work by crash recovery) but
// no operation sets them.
enum class DownloadStatus {
  Queued,
  Probing,
  Downloading,
  Paused,
  Error,
  NeedsRefresh,
  Merging,
  Complete
};

inline constexpr Vocabulary<DownloadStatus, 8> kDownloadStatuses{{{
    {DownloadStatus::Queued, "queued"},
    {DownloadStatus::Probing, "probing"},
    {DownloadStatus::Downloading, "downloading"},
    {DownloadStatus::Paused, "paused"},
    {DownloadStatus::Error, "error"},
    {DownloadStatus::NeedsRefresh, "needs_refresh"},
    {DownloadStatus::Merging, "merging"},
    {DownloadStatus::Complete, "complete"},
}}};

std::string_view download_status_text(DownloadStatus s);
std::optional<DownloadStatus> parse_download_status(std::string_view text);

// JSON carries the word, never the enum's number (json and ordered_json alike).
template <typename J>
void to_json(J& j, DownloadStatus s) {
  j = std::string(download_status_text(s));
}

// From when the schedule step's retry delay counts for a download the step may retry at all
// (enabled, "error", and failed in a way that may pass: a network failure, or an answer of 5xx,
// 429 or 408): its last try, else its last update. NULL for every other download. The step's
// query and every Download read take it from this one text.
#define OVIK_RETRY_FROM_SQL                                                                \
  "(CASE WHEN status = 'error' AND enabled = 1 AND (error_code = 'network' OR "            \
  "(error_code = 'http' AND (error_message LIKE '%answered 5%' OR error_message LIKE "     \
  "'%answered 429%' OR error_message LIKE '%answered 408%'))) THEN coalesce(last_try_at, " \
  "updated_at) END)"

// Every query that returns Download records is "SELECT " + this list + the rest of the query.
// Rows are converted by position, so the order is binding.
inline constexpr std::string_view DOWNLOAD_COLUMNS =
    "id, url, final_url, referrer, page_url, file_name, save_dir, temp_path, category_id, "
    "queue_id, size_bytes, downloaded_bytes, status, resumable, etag, last_modified, mime_type, "
    "description, max_connections, error_code, error_message, created_at, started_at, "
    "completed_at, user_agent, package_id, priority, host, retry_count, " OVIK_RETRY_FROM_SQL;

// The columns a list of them selects: commas outside parentheses and quotes, plus one.
constexpr int sql_column_count(std::string_view columns) {
  int count = 1, depth = 0;
  bool quoted = false;
  for (char c : columns) {
    if (c == '\'') quoted = !quoted;
    if (quoted) continue;
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == ',' && depth == 0) ++count;
  }
  return count;
}
// A query that selects more columns after DOWNLOAD_COLUMNS finds the first of them here.
inline constexpr int kDownloadColumnCount = sql_column_count(DOWNLOAD_COLUMNS);

// Fields in record order, which is also the order of the JSON keys (it differs from the column
// order for user_agent, package_id, priority and host).
struct Download {
  std::string id;
  std::string url;
  std::optional<std::string> final_url;
  std::optional<std::string> referrer;
  std::optional<std::string> page_url;
  std::string file_name;
  std::string save_dir;
  std::optional<std::string> temp_path;
  std::optional<std::string> category_id;
  std::optional<std::string> queue_id;
  std::optional<int64_t> size_bytes;
  int64_t downloaded_bytes = 0;
  DownloadStatus status = DownloadStatus::Queued;
  std::optional<bool> resumable;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  std::optional<std::string> mime_type;
  std::optional<std::string> user_agent;
  std::optional<std::string> package_id;
  int64_t priority = 0;
  std::optional<std::string> host;  // host of the first link; not recomputed when it changes
  std::string description;
  std::optional<int64_t> max_connections;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
  int64_t created_at = 0;
  std::optional<int64_t> started_at;
  std::optional<int64_t> completed_at;
  int64_t retry_count = 0;  // automatic retries used since the last queue start or completion
  // When the schedule step will start the download again (epoch ms), or none when it never
  // will. Not a column: the engine works it out from `retry_from` and the schedule before the
  // record leaves for the page (set_next_retries, engine/schedule.hpp).
  std::optional<int64_t> next_retry_at_ms;
  std::optional<int64_t> retry_from;  // OVIK_RETRY_FROM_SQL of the row; not in the JSON form

  bool operator==(const Download&) const = default;
};

// Calls f(key, value) for every field of the JSON form, in its order: the one list both JSON
// forms and the command layer's list writer are made from.
template <typename F>
void visit_download_fields(const Download& d, F&& f) {
  f("id", d.id);
  f("url", d.url);
  f("finalUrl", d.final_url);
  f("referrer", d.referrer);
  f("pageUrl", d.page_url);
  f("fileName", d.file_name);
  f("saveDir", d.save_dir);
  f("tempPath", d.temp_path);
  f("categoryId", d.category_id);
  f("queueId", d.queue_id);
  f("sizeBytes", d.size_bytes);
  f("downloadedBytes", d.downloaded_bytes);
  f("status", d.status);
  f("resumable", d.resumable);
  f("etag", d.etag);
  f("lastModified", d.last_modified);
  f("mimeType", d.mime_type);
  f("userAgent", d.user_agent);
  f("packageId", d.package_id);
  f("priority", d.priority);
  f("host", d.host);
  f("description", d.description);
  f("maxConnections", d.max_connections);
  f("errorCode", d.error_code);
  f("errorMessage", d.error_message);
  f("createdAt", d.created_at);
  f("startedAt", d.started_at);
  f("completedAt", d.completed_at);
  f("retryCount", d.retry_count);
  f("nextRetryAtMs", d.next_retry_at_ms);
}

// Reads the current row of a statement that selected DOWNLOAD_COLUMNS. Storage classes are
// checked strictly: a required column that is NULL or of another class, or an optional one of
// the wrong class, is a "db" failure naming the column; so is a status that is not one of the
// words above. Nothing is trimmed or defaulted.
Result<Download> read_download(const Statement& st);

// Runs "SELECT DOWNLOAD_COLUMNS <tail>" with `args` and appends every row to `out`; the first
// row that fails to convert fails the whole query. Caller holds the store lock.
template <typename... A>
Status append_downloads(Conn& c, std::vector<Download>& out, std::string_view tail,
                        const A&... args) {
  std::string sql = "SELECT ";
  sql.append(DOWNLOAD_COLUMNS).append(" ").append(tail);
  auto st = c.prepare(sql);
  if (!st) return fail(st.error());
  if (auto b = st->bind_all(args...); !b) return b;
  for (;;) {
    auto more = st->step();
    if (!more) return fail(more.error());
    if (!*more) return {};
    auto d = read_download(*st);
    if (!d) return fail(d.error());
    out.push_back(std::move(*d));
  }
}

// The same as a list: whole, or the failure and no rows.
template <typename... A>
Result<std::vector<Download>> query_downloads(Conn& c, std::string_view tail, const A&... args) {
  std::vector<Download> out;
  if (auto s = append_downloads(c, out, tail, args...); !s) return fail(s.error());
  return out;
}

// JSON with camelCase keys, every key present, null for absent values. Assigned to an
// ordered_json (command replies) the keys keep record order; to a json (event payloads) they
// come sorted.
void to_json(nlohmann::ordered_json& j, const Download& d);
void to_json(nlohmann::json& j, const Download& d);

}  // namespace ovik
