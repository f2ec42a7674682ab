// Queue and retry queries: which downloads start next, which a queue run may start, which failed
// downloads qualify for another try, and the retry counter. Only enabled downloads are listed.
// Each query holds the store lock for its own statement (download_statuses: its whole list).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "store/db.hpp"
#include "store/download.hpp"

namespace ovik {

// "queued" downloads in start order: package priority (none: 0), download priority, package
// order (none: 0), download order, oldest first; the first `limit` of them when one is given.
Result<std::vector<std::string>> list_queued_download_ids(Db& db,
                                                          std::optional<int64_t> limit = {});

// The first of list_queued_download_ids, if any. Its cost follows the number of packages that
// hold queued downloads, never the number of queued downloads: a seek per such package.
Result<std::optional<std::string>> first_queued_download_id(Db& db);

// "queued", "paused" and "error" downloads by priority, order, age; packages play no part.
Result<std::vector<std::string>> list_startable_download_ids(Db& db);

// "error" downloads whose failure is transient (a network failure, or an answer of 5xx, 429 or
// 408), whose counter is below `retry_limit` and whose last try is before `before_ms` or after
// `after_ms` (a try stamped later than now: the clock was set back since); oldest try first,
// never tried first.
Result<std::vector<std::string>> list_retryable_download_ids(Db& db, int64_t retry_limit,
                                                             int64_t before_ms,
                                                             int64_t after_ms = INT64_MAX);

// retry_count + 1, and back to 0. Nothing else changes, not even updated_at.
Status increment_retry_count(Db& db, std::string_view id);
Status reset_retry_count(Db& db, std::string_view id);

// What change_download_statuses did: the ids whose status it changed, in the given order, and
// the position of the first id that has no row (the ids after it were not looked at).
struct StatusChanges {
  std::vector<std::string> changed;
  std::optional<size_t> missing;
};

// For many downloads at once, in one transaction: each id in order whose status is one of
// `from` and that is not in `skip` gets `to`, its error cleared and updated_at stamped, as
// set_download_status does for a status other than "downloading" and "complete". Stops at the
// first id without a row unless `past_missing`; what was changed before it stays.
Result<StatusChanges> change_download_statuses(Db& db, const std::vector<std::string>& ids,
                                               const std::set<std::string>& skip,
                                               std::span<const DownloadStatus> from,
                                               DownloadStatus to, bool past_missing = false);

// retry_count + 1 for every listed download, in one transaction.
Status increment_retry_counts(Db& db, const std::vector<std::string>& ids);

// retry_count back to 0 for every listed download, in one transaction.
Status reset_retry_counts(Db& db, const std::vector<std::string>& ids);

// (id, status) for each given id that has a row, in the given order; repeats stay. A status the
// vocabulary does not hold fails the list as "db".
Result<std::vector<std::pair<std::string, DownloadStatus>>> download_statuses(
    Db& db, const std::vector<std::string>& ids);

}  // namespace ovik
