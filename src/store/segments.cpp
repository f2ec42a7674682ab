/*
 * Keeps a download's status, byte counts and segment rows in the store and turns the rows into
 * typed values or JSON. Rows start in insert_segments, come back through list_segments, change in
 * save_download_progress and split_segment, and go away in reset_download_progress or
 * mark_download_complete. Writers with more than one statement run in db.transaction, so a failure
 * returned from the lambda undoes the steps before it.
 */
#include "store/segments.hpp"

#include "core/host_pattern.hpp"
#include "core/ids.hpp"
#include "store/record_json.hpp"
#include "store/server_limits.hpp"
#include "store/strict_row.hpp"

namespace ovik {

namespace {

template <typename J>
void write_segment(J& j, const SegmentRow& s) {
  // Starting from an empty object drops whatever j held, and in ordered_json the assignments below
  // fix the key order.
  j = J::object();
  j["id"] = s.id;
  j["startByte"] = s.start_byte;
  j["endByte"] = or_null<J>(s.end_byte);
  j["downloadedBytes"] = s.downloaded_bytes;
  j["status"] = s.status;
}

}  // namespace

std::string_view segment_status_text(SegmentStatus s) {
  return kSegmentStatuses.text(s);
}

std::optional<SegmentStatus> parse_segment_status(std::string_view text) {
  return kSegmentStatuses.parse(text);
}

void to_json(nlohmann::ordered_json& j, const SegmentRow& s) {
  write_segment(j, s);
}
void to_json(nlohmann::json& j, const SegmentRow& s) {
  write_segment(j, s);
}

Status set_download_status(Db& db, std::string_view download_id, DownloadStatus status,
                           const std::optional<AppError>& error) {
  const int64_t now = now_ms();
  std::optional<std::string> code, message;
  if (error) {
    code = std::string(error->code());
    message = error->message();
  }
  std::optional<int64_t> completed_at;
  // For another status this stays empty, and the coalesce in the statement keeps the completion
  // time already stored.
  if (status == DownloadStatus::Complete) completed_at = now;
  // Empty code and message clear an earlier error. The coalesce on started_at keeps the first
  // start: begun at 100 and resumed at 250 gives started_at 100 and last_try_at 250.
  auto r = db.with([&](Conn& c) {
    return c.run_cached(
        "UPDATE downloads SET status = ?2, error_code = ?3, error_message = ?4, updated_at = ?5, "
        "last_try_at = CASE WHEN ?2 = 'downloading' THEN ?5 ELSE last_try_at END, "
        "started_at = CASE WHEN ?2 = 'downloading' THEN coalesce(started_at, ?5) "
        "ELSE started_at END, completed_at = coalesce(?6, completed_at) WHERE id = ?1",
        download_id, download_status_text(status), code, message, now, completed_at);
  });
  if (!r) return fail(r.error());
  return {};
}

Result<std::vector<int64_t>> insert_segments(Db& db, std::string_view download_id,
                                             const std::vector<PlannedRange>& ranges) {
  const int64_t now = now_ms();
  return db.transaction([&](Conn& c) -> Result<std::vector<int64_t>> {
    std::vector<int64_t> ids;
    ids.reserve(ranges.size());
    for (const auto& range : ranges) {
      auto r = c.run_cached(
          "INSERT INTO segments (download_id, start_byte, end_byte, downloaded_bytes, status, "
          "updated_at) VALUES (?1, ?2, ?3, 0, 'pending', ?4)",
          download_id, range.start, range.end, now);
      if (!r) return fail(r.error());
      // The row id must be read before the next insert on this connection replaces it; one push
      // per range pairs ids[i] with ranges[i].
      ids.push_back(c.last_insert_rowid());
    }
    return ids;
  });
}

Result<std::vector<SegmentRow>> list_segments(Db& db, std::string_view download_id) {
  return all_rows(db.with([&](Conn& c) {
    return c.query(
        "SELECT id, start_byte, end_byte, downloaded_bytes, status FROM segments "
        "WHERE download_id = ?1 ORDER BY start_byte",
        [](Statement& s) -> Result<SegmentRow> {
          StrictRow r(s);
          const auto status = r.word(4, kSegmentStatuses);
          // Check the error before building the row: on a mismatch word returns the first
          // vocabulary entry, which here would pass for "pending".
          if (r.error()) return fail(*r.error());
          return SegmentRow{s.i64(0), s.i64(1), s.opt_i64(2), s.i64(3), status};
        },
        download_id);
  }));
}

Status save_download_progress(Db& db, std::string_view download_id,
                              const std::vector<SegmentProgress>& entries) {
  const int64_t now = now_ms();
  return db.transaction([&](Conn& c) -> Status {
    // The total covers just the entries passed in, so the caller must list every segment: with 100
    // and 50 bytes stored, passing only the second sets the download to 50. An empty list sets it
    // to 0.
    int64_t total = 0;
    for (const auto& e : entries) {
      auto r = c.run_cached(
          "UPDATE segments SET downloaded_bytes = ?2, status = ?3, updated_at = ?4 WHERE id = ?1",
          e.segment_id, e.downloaded_bytes, segment_status_text(e.status), now);
      if (!r) return fail(r.error());
      total += e.downloaded_bytes;
    }
    auto r =
        c.run_cached("UPDATE downloads SET downloaded_bytes = ?2, updated_at = ?3 WHERE id = ?1",
                     download_id, total, now);
    if (!r) return fail(r.error());
    return {};
  });
}

Result<int64_t> split_segment(Db& db, std::string_view download_id, int64_t segment_id,
                              int64_t new_end, int64_t new_start, int64_t new_segment_end) {
  const int64_t now = now_ms();
  return db.transaction([&](Conn& c) -> Result<int64_t> {
    // Both ends are inclusive: halving 0..999 takes new_end 499, new_start 500 and new_segment_end
    // 999. If the segment already holds 600 bytes, the schema refuses the 500-byte remainder and
    // nothing is split.
    auto a = c.run_cached("UPDATE segments SET end_byte = ?2, updated_at = ?3 WHERE id = ?1",
                          segment_id, new_end, now);
    if (!a) return fail(a.error());
    auto b = c.run_cached(
        "INSERT INTO segments (download_id, start_byte, end_byte, downloaded_bytes, status, "
        "updated_at) VALUES (?1, ?2, ?3, 0, 'pending', ?4)",
        download_id, new_start, new_segment_end, now);
    if (!b) return fail(b.error());
    return c.last_insert_rowid();
  });
}

Status reset_download_progress(Db& db, std::string_view download_id) {
  return db.transaction([&](Conn& c) -> Status {
    if (auto r = c.run("DELETE FROM segments WHERE download_id = ?1", download_id); !r)
      return fail(r.error());
    auto r = c.run("UPDATE downloads SET downloaded_bytes = 0, updated_at = ?2 WHERE id = ?1",
                   download_id, now_ms());
    if (!r) return fail(r.error());
    return {};
  });
}

Status mark_download_complete(Db& db, std::string_view download_id, std::string_view file_name,
                              int64_t size_bytes) {
  const int64_t now = now_ms();
  return db.transaction([&](Conn& c) -> Status {
    // One bound size fills both size_bytes and downloaded_bytes, so a finished download counts as
    // full even if the last saved progress lagged behind.
    auto r = c.run(
        "UPDATE downloads SET status = 'complete', file_name = ?2, size_bytes = ?3, "
        "downloaded_bytes = ?3, temp_path = NULL, error_code = NULL, error_message = NULL, "
        "retry_count = 0, completed_at = ?4, updated_at = ?4 WHERE id = ?1",
        download_id, file_name, size_bytes, now);
    if (!r) return fail(r.error());
    if (auto d = c.run("DELETE FROM segments WHERE download_id = ?1", download_id); !d)
      return fail(d.error());
    return {};
  });
}

std::optional<int64_t> server_connection_cap(Db& db, std::string_view host) {
  auto limits = list_server_limits(db);
  if (!limits) return std::nullopt;
  // Matching patterns may overlap, and list order does not matter: matching caps of 8 and 4 give
  // 4.
  std::optional<int64_t> cap;
  for (const auto& l : *limits)
    if (host_matches(host, l.host) && (!cap || l.max_connections < *cap)) cap = l.max_connections;
  return cap;
}

}  // namespace ovik
