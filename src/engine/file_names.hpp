// Free file names beside existing files: report.pdf, then report (2).pdf, report (3).pdf ...
// The three operations differ only in what counts as taken. They run on the caller's thread,
// hold no lock of their own and touch the disk only to look (never create anything).
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "core/error.hpp"
#include "store/db.hpp"

namespace ovik {

// (normalized_folder() of the folder, file name in full Unicode lower case) of names chosen
// earlier in one batch.
using NameBatch = std::set<std::pair<std::string, std::string>>;

// Stem and extension with its dot: "a.tar.gz" -> ("a.tar", ".gz"), ".profile" -> (".profile",
// ""), "notes." -> ("notes", ".").
std::pair<std::string, std::string> split_file_name(const std::string& name);
// "{stem} ({n}){ext}".
std::string numbered_file_name(const std::string& name, int64_t n);
// Full Unicode lower case of UTF-8 text.
std::string lower_file_name(const std::string& name);

// Taken: an entry of that name exists in the folder (a link counts, even a dangling one).
std::string unique_name_in_folder(const std::string& name, const std::filesystem::path& folder);

// Taken: the entry exists, its ".part" file exists, or another unfinished download in that
// folder (however its text is written) has the name (ASCII case ignored). A failed store check
// counts as taken; after kMaxStoreFailures failed checks the search gives up with the store's
// failure instead of numbering for ever.
inline constexpr int kMaxStoreFailures = 8;
Result<std::string> unique_target_name(const std::string& name, const std::string& folder, Db& db);
// Where the numbering of each name got to in one batch: (normalized_folder() of the folder,
// lower-cased name) -> the next number to try. A thousand links of one name then cost one look
// each, not a walk past every number the batch gave out before.
using NameNumbers = std::map<std::pair<std::string, std::string>, int64_t>;

// As unique_target_name, and the (folder, lower-cased name) pair must not be in `batch`. The
// caller adds what it chooses to the batch. With `numbers` the numbered names of a name start
// where the batch's last one for it ended (the numbers below are the batch's own).
Result<std::string> unique_target_name_in_batch(const std::string& name, const NameBatch& batch,
                                                const std::string& folder, Db& db,
                                                NameNumbers* numbers = nullptr);

}  // namespace ovik
