// Download status, progress and segments: what the download engine records while it runs a
// download, and the per-host connection cap it reads when a job starts.
//
// Segment rows are the engine's saved image, not its live state:
//   insert_segments / split_segment   create rows ("pending", 0 bytes)
//   save_download_progress            rewrites bytes and status of rows, and the download total
//   reset_download_progress           deletes them all (start over)
//   mark_download_complete            deletes them all (finished)
// Each of those runs in one transaction: a failure (a violated check, a busy store) leaves the
// store exactly as it was. The schema guards the invariants: a segment's bytes never pass its
// length, a download's bytes never pass its known size, one start per download.
// Every operation takes the store lock for its whole run; none touches the network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "store/db.hpp"
#include "store/download.hpp"
#include "store/vocabulary.hpp"

namespace ovik {

enum class SegmentStatus { Pending, Active, Done, Error };

inline constexpr Vocabulary<SegmentStatus, 4> kSegmentStatuses{{{
    {SegmentStatus::Pending, "pending"},
    {SegmentStatus::Active, "active"},
    {SegmentStatus::Done, "done"},
    {SegmentStatus::Error, "error"},
}}};

std::string_view segment_status_text(SegmentStatus s);
std::optional<SegmentStatus> parse_segment_status(std::string_view text);

// JSON carries the word, never the enum's number.
template <typename J>
void to_json(J& j, SegmentStatus s) {
  j = std::string(segment_status_text(s));
}

struct SegmentRow {
  int64_t id = 0;
  int64_t start_byte = 0;
  std::optional<int64_t> end_byte;  // inclusive; absent for the one open-ended range
  int64_t downloaded_bytes = 0;
  SegmentStatus status = SegmentStatus::Pending;

  bool operator==(const SegmentRow&) const = default;
};

// {"id", "startByte", "endByte", "downloadedBytes", "status"}, in this order for replies.
void to_json(nlohmann::ordered_json& j, const SegmentRow& s);
void to_json(nlohmann::json& j, const SegmentRow& s);

struct PlannedRange {
  int64_t start = 0;
  std::optional<int64_t> end;  // inclusive; absent when the size is unknown
};

struct SegmentProgress {
  int64_t segment_id = 0;
  int64_t downloaded_bytes = 0;
  SegmentStatus status = SegmentStatus::Pending;
};

// Sets the status and rewrites both error columns (the error's code and message, or NULL).
// "downloading" stamps last_try_at, and started_at when it was never set; "complete" stamps
// completed_at. An id without a row changes nothing.
Status set_download_status(Db& db, std::string_view download_id, DownloadStatus status,
                           const std::optional<AppError>& error = std::nullopt);

// Stores the ranges as "pending" rows; returns their ids in the order of the ranges.
Result<std::vector<int64_t>> insert_segments(Db& db, std::string_view download_id,
                                             const std::vector<PlannedRange>& ranges);

// The download's segments by start_byte; empty for an unknown id. A status outside the
// vocabulary (only a damaged file holds one: the schema refuses it) fails the list as "db".
Result<std::vector<SegmentRow>> list_segments(Db& db, std::string_view download_id);

// Rewrites each listed segment and sets the download's bytes to the sum of the entries given.
// Runs about once a second per running download, on cached statements.
Status save_download_progress(Db& db, std::string_view download_id,
                              const std::vector<SegmentProgress>& entries);

// Shortens segment `segment_id` to end at `new_end` and adds the range
// [`new_start`, `new_segment_end`]; returns the new segment's id. The caller picks the split
// point; the store only refuses what the schema refuses.
Result<int64_t> split_segment(Db& db, std::string_view download_id, int64_t segment_id,
                              int64_t new_end, int64_t new_start, int64_t new_segment_end);

// Deletes every segment and sets the download's bytes to 0; nothing else changes.
Status reset_download_progress(Db& db, std::string_view download_id);

// Marks the download complete under its final name and size, clears the partial path, the
// error and the retry counter, and deletes its segments.
Status mark_download_complete(Db& db, std::string_view download_id, std::string_view file_name,
                              int64_t size_bytes);

// The smallest connection cap among the server limits whose pattern matches `host`; none when
// no limit matches or the limits cannot be read. Never fails.
std::optional<int64_t> server_connection_cap(Db& db, std::string_view host);

}  // namespace ovik
