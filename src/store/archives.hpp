// Archive sets and saved archive passwords: the rows the extraction works from. A set is one
// archive (a single file or a run of parts) found among a package's files; the extraction task
// claims the oldest waiting set, unpacks it and reports the outcome here. Saved passwords pass
// through as sealed bytes: this file never seals or opens them, except to tell the front end a
// password's length (SavedPassword). Every operation holds the store lock for its statements;
// none touches the files of the sets.
//
// Set statuses and who moves them:
//   waiting    --claim_next_archive_set-->  extracting
//   extracting --set_archive_status------>  done | failed | needs_password (and progress between)
//   any        --requeue_archive_set----->  waiting
//   extracting --opening the store-------->  waiting (a crash left it)
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "store/db.hpp"
#include "store/vocabulary.hpp"

namespace ovik {

enum class ArchiveSetStatus { Waiting, Extracting, Done, Failed, NeedsPassword };

inline constexpr Vocabulary<ArchiveSetStatus, 5> kArchiveSetStatuses{{{
    {ArchiveSetStatus::Waiting, "waiting"},
    {ArchiveSetStatus::Extracting, "extracting"},
    {ArchiveSetStatus::Done, "done"},
    {ArchiveSetStatus::Failed, "failed"},
    {ArchiveSetStatus::NeedsPassword, "needs_password"},
}}};

// JSON carries the word, never the enum's number.
template <typename J>
void to_json(J& j, ArchiveSetStatus s) {
  j = std::string(kArchiveSetStatuses.text(s));
}

// What a set's first part is. A compressed tar and the plain stream of the same compressor share
// one kind (Bz2, Xz), except gzip (Tgz against Gz).
enum class ArchiveSetKind { Zip, SevenZip, Rar, Tar, Tgz, Gz, Bz2, Xz };

inline constexpr Vocabulary<ArchiveSetKind, 8> kArchiveSetKinds{{{
    {ArchiveSetKind::Zip, "zip"},
    {ArchiveSetKind::SevenZip, "7z"},
    {ArchiveSetKind::Rar, "rar"},
    {ArchiveSetKind::Tar, "tar"},
    {ArchiveSetKind::Tgz, "tgz"},
    {ArchiveSetKind::Gz, "gz"},
    {ArchiveSetKind::Bz2, "bz2"},
    {ArchiveSetKind::Xz, "xz"},
}}};

// JSON carries the word, never the enum's number.
template <typename J>
void to_json(J& j, ArchiveSetKind k) {
  j = std::string(kArchiveSetKinds.text(k));
}

struct ArchiveSet {
  std::string id;
  std::string package_id;
  ArchiveSetKind kind = ArchiveSetKind::Zip;
  std::string name;
  std::string first_part;          // the file extraction starts from
  std::vector<std::string> parts;  // every part, in the order they were recorded
  ArchiveSetStatus status = ArchiveSetStatus::Waiting;
  std::optional<std::string> error;  // the last attempt's failure word
  double progress = 0;               // 0 to 1
  std::optional<std::string> extracted_to;
  int64_t created_at = 0;  // the claim order

  bool operator==(const ArchiveSet&) const = default;
};

// {"id", "packageId", "kind", "name", "firstPart", "parts", "status", "error", "progress",
//  "extractedTo", "createdAt"}, in this order for replies; every key present, null when absent.
void to_json(nlohmann::ordered_json& j, const ArchiveSet& s);
void to_json(nlohmann::json& j, const ArchiveSet& s);

// Records a waiting set and returns its id, or none when the package already has a set with this
// first part (exact text, any status: a finished package looked at again adds only new sets).
// The check and the insert are one statement, so two callers never both record the same set.
Result<std::optional<std::string>> insert_archive_set(Db& db, std::string_view package_id,
                                                      ArchiveSetKind kind, std::string_view name,
                                                      std::string_view first_part,
                                                      const std::vector<std::string>& parts);

// Takes the waiting set recorded first (a requeued set keeps its place) and marks it
// "extracting" with no error and progress 0; none when nothing waits. The pick and the mark are
// one statement: no two claimers, in this process or another on the same file, get the same set.
// The set is read back after the lock is released; a set gone by then fails with "not_found".
Result<std::optional<ArchiveSet>> claim_next_archive_set(Db& db);

// The set; "not_found" when there is none.
Result<ArchiveSet> get_archive_set(Db& db, std::string_view id);
// Every set of every package and status, oldest first. A row that cannot be read (a kind or
// status outside its words among them) fails the list.
Result<std::vector<ArchiveSet>> list_archive_sets(Db& db);

// Writes status, error (cleared when absent) and progress; the folder and the password are
// written only when given (the password only while it is still saved: it may have been removed
// or folded into an equal one meanwhile), so a later failure keeps what an earlier success
// recorded. An error word or a progress outside the table's lists fails with "db" and changes
// nothing; an unknown id changes nothing.
Status set_archive_status(Db& db, std::string_view id, ArchiveSetStatus status,
                          const std::optional<std::string>& error, double progress,
                          const std::optional<std::string>& extracted_to,
                          const std::optional<std::string>& password_id);

// Puts the set back to "waiting" with no error and progress 0, whatever its status; it keeps its
// recording time, folder and password. An unknown id changes nothing.
Status requeue_archive_set(Db& db, std::string_view id);

struct ArchivePasswordRow {
  std::string id;
  std::vector<uint8_t> value_enc;  // sealed by the vault; never leaves the core
  int64_t hits = 0;                // times it opened an archive; only grows
  std::optional<int64_t> last_used_at;

  bool operator==(const ArchivePasswordRow&) const = default;
};

// Stores a sealed password after every other one and returns its id. Equal passwords are not
// looked for: only the caller can compare clear texts.
Result<std::string> insert_archive_password(Db& db, std::span<const uint8_t> sealed);
// Every saved password, the one that worked most often first; among equals, the one added first.
// This is the order the extraction tries them in.
Result<std::vector<ArchivePasswordRow>> list_archive_passwords(Db& db);
// Counts one more success and stamps it now. An unknown id changes nothing.
Status record_archive_password_hit(Db& db, std::string_view id);
// Removes the password; sets it opened keep their rows without it. An unknown id changes nothing.
Status delete_archive_password(Db& db, std::string_view id);
// Folds the rows `drops` into `keep` (the caller found them to hold the same password): their hits
// are added to it, its last use becomes the latest of them, the sets they opened name it, and they
// are removed. One transaction; an id that is gone by then (or equals `keep`) adds nothing.
Status merge_archive_passwords(Db& db, std::string_view keep,
                               const std::vector<std::string>& drops);

// What the front end sees of a saved password: never its text.
struct SavedPassword {
  std::string id;
  int64_t hits = 0;
  int64_t length = 0;  // characters of the opened password; 0 when it cannot be opened
  std::optional<int64_t> last_used_at;

  bool operator==(const SavedPassword&) const = default;
};

// Opens the sealed value (outside the store lock: call it on a row already read) to count its
// characters, then forgets it.
SavedPassword saved_password_view(const ArchivePasswordRow& row);

// {"id", "hits", "length", "lastUsedAt"}, in this order for replies.
void to_json(nlohmann::ordered_json& j, const SavedPassword& p);
void to_json(nlohmann::json& j, const SavedPassword& p);

}  // namespace ovik
