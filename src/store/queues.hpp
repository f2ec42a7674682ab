// Queue and retry queries: which downloads start next, which a queue run may start, which failed
// downloads qualify for another try, and the retry counter. Only enabled downloads are listed.
// Each query holds the store lock for its own statement (download_statuses: its whole list).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "store/db.hpp"
#include "store/download.hpp"

namespace ovik {

// "queued" downloads in start order: package priority (none: 0), download priority, package
// order (none: 0), download order, oldest first.
Result<std::vector<std::string>> list_queued_download_ids(Db& db);

// "queued", "paused" and "error" downloads by priority, order, age; packages play no part.
Result<std::vector<std::string>> list_startable_download_ids(Db& db);

// "error" downloads whose failure is transient (a network failure, or an answer of 5xx, 429 or
// 408), whose counter is below `retry_limit` and whose last try is before `before_ms`; oldest
// try first, never tried first.
Result<std::vector<std::string>> list_retryable_download_ids(Db& db, int64_t retry_limit,
                                                             int64_t before_ms);

// retry_count + 1, and back to 0. Nothing else changes, not even updated_at.
Status increment_retry_count(Db& db, std::string_view id);
Status reset_retry_count(Db& db, std::string_view id);

// (id, status) for each given id that has a row, in the given order; repeats stay. A status the
// vocabulary does not hold fails the list as "db".
Result<std::vector<std::pair<std::string, DownloadStatus>>> download_statuses(
    Db& db, const std::vector<std::string>& ids);

}  // namespace ovik
