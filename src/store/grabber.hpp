// The link grabber's table: links collected from pastes, the clipboard, watched folders, page
// scans and the phone, waiting in grabber packages until they are confirmed into downloads
// (grabber_move.hpp) or removed. Here are the GrabbedLink record, inserting, listing, the
// duplicate keys, claiming links for online checks and storing their results, filter and on-disk
// marks, removal and restoring from filters. Every operation holds the store lock for its whole
// run and may be called from any thread; none touches the network or the disk beyond the store
// file. An id that names no row is never an error: the update or delete matches nothing.
//
// Availability of a link:
//   unknown --claim_links_to_check--> checking --set_link_check_result--> online | offline |
//   temp_unavailable; set_link_check_result may also store "unknown" again (a login was saved),
//   and opening the store turns "checking" back into "unknown" (crash recovery).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "store/db.hpp"
#include "store/vocabulary.hpp"

namespace ovik {

enum class LinkAvailability { Unknown, Checking, Online, Offline, TempUnavailable };

inline constexpr Vocabulary<LinkAvailability, 5> kLinkAvailabilities{{{
    {LinkAvailability::Unknown, "unknown"},
    {LinkAvailability::Checking, "checking"},
    {LinkAvailability::Online, "online"},
    {LinkAvailability::Offline, "offline"},
    {LinkAvailability::TempUnavailable, "temp_unavailable"},
}}};

// JSON carries the word, never the enum's number.
template <typename J>
void to_json(J& j, LinkAvailability a) {
  j = std::string(kLinkAvailabilities.text(a));
}

struct GrabbedLink {
  std::string id;
  std::string package_id;
  std::string url;
  std::string name;
  std::optional<int64_t> size_bytes;
  std::string host;  // lower case; empty when the link has none
  LinkAvailability availability = LinkAvailability::Unknown;
  std::optional<bool> resumable;
  std::optional<std::string> error;
  std::optional<std::string> dup_of_download_id;
  bool enabled = true;
  int64_t sort_order = 0;
  int64_t created_at = 0;
  std::optional<std::string> page_url;
  std::optional<std::string> hidden_by;  // the filter rule that hides the link
  bool filter_exempt = false;            // brought back from a filter; filters pass it by for good
  std::optional<std::string> on_disk;    // an existing file this link would produce
  std::vector<std::string> view_ids;     // never stored: empty as read, the grabber fills it in

  bool operator==(const GrabbedLink&) const = default;
};

// {"id", "packageId", "url", "name", "sizeBytes", "host", "availability", "resumable", "error",
//  "dupOfDownloadId", "enabled", "sortOrder", "createdAt", "pageUrl", "hiddenBy",
//  "filterExempt", "onDisk", "viewIds"}: every key present, null for an absent value. In this
// order for replies (ordered_json), sorted inside event payloads (json).
void to_json(nlohmann::ordered_json& j, const GrabbedLink& l);
void to_json(nlohmann::json& j, const GrabbedLink& l);

// One link to insert; id, url_key, host and created_at are made by the insert.
struct NewGrabbedLink {
  std::string package_id;
  std::string url;
  std::string name;
  std::optional<std::string> page_url;
  std::optional<std::string> referrer;
  std::optional<std::string> dup_of_download_id;
  int64_t sort_order = 0;
};

// What load_url_keys finds: the keys of waiting links, and each download's key with its id.
struct UrlKeys {
  std::unordered_set<std::string> waiting;
  std::unordered_map<std::string, std::string> downloaded;  // key -> a download with that key
};

// Every grabbed link by its package's sort order, then its own. Whole or not at all: a row that
// does not read (NULL or a wrong type in a required column, an availability outside its words)
// fails the list.
Result<std::vector<GrabbedLink>> list_grabbed_links(Db& db);

// Inserts the links in one transaction, all sharing one created_at; the first refused row (an
// unknown package or download id) rolls the whole call back. The packages must exist: links for
// a new package go in with it through create_package_with_links (packages.hpp), since a removal
// purges every empty grabber package and would take one created on its own.
Status insert_grabbed_links(Db& db, const std::vector<NewGrabbedLink>& links);

// insert_grabbed_links' inserts on a connection the caller holds inside its own transaction.
Status insert_grabbed_links_in(Conn& c, const std::vector<NewGrabbedLink>& links, int64_t now);

// The duplicate keys of every waiting link and of every download (complete ones too), read
// under one hold of the lock. Of downloads sharing a key, one id is kept.
Result<UrlKeys> load_url_keys(Db& db);

// Of `keys`, those some download has, each with one such download's id: a seek of the key's
// index each, on the read connection.
Result<std::unordered_map<std::string, std::string>> downloads_with_keys(
    Db& db, const std::vector<std::string>& keys);

// Takes up to `limit` links in "unknown" (oldest insert first, then sort order) and marks them
// "checking", in one transaction that holds the file's write lock from its start: two claimers,
// on one handle or on two connections to the file, never get the same link.
Result<std::vector<std::pair<std::string, std::string>>> claim_links_to_check(Db& db,
                                                                              int64_t limit);

// Stores a check's outcome: name, size and resumability only when given (else kept), the error
// always (absent clears it), checked_at now.
Status set_link_check_result(Db& db, std::string_view id, LinkAvailability availability,
                             const std::optional<std::string>& name,
                             std::optional<int64_t> size_bytes, std::optional<bool> resumable,
                             const std::optional<std::string>& error);

// One check's outcome for set_link_check_results; the fields as set_link_check_result takes them.
struct LinkCheckResult {
  std::string id;
  LinkAvailability availability = LinkAvailability::Unknown;
  std::optional<std::string> name;
  std::optional<int64_t> size_bytes;
  std::optional<bool> resumable;
  std::optional<std::string> error;
};

// Stores several outcomes in one transaction (one commit: each commit waits for the disk).
Status set_link_check_results(Db& db, const std::vector<LinkCheckResult>& results);

// One grabbed link by id; none when no row has it.
Result<std::optional<GrabbedLink>> get_grabbed_link(Db& db, std::string_view id);
// The grabbed links of `ids` that exist, in list_grabbed_links' order (each once).
Result<std::vector<GrabbedLink>> list_grabbed_links_by_ids(Db& db,
                                                           const std::vector<std::string>& ids);

// The ids of the links of the packages of `package_ids`, in list_grabbed_links' order.
Result<std::vector<std::string>> grabbed_link_ids_in_packages(
    Db& db, const std::vector<std::string>& package_ids);

// The filter rule that hides the link, or none. A rule id that names no rule fails ("db").
Status set_link_hidden_by(Db& db, std::string_view id, const std::optional<std::string>& rule_id);
// Several marks in one transaction, in order. The first that fails ends it with its failure;
// those stored before it stay (they are committed).
Status set_links_hidden_by(
    Db& db, const std::vector<std::pair<std::string, std::optional<std::string>>>& marks);
// The existing file this link would produce, or none.
Status set_link_on_disk(Db& db, std::string_view id, const std::optional<std::string>& path);

// Deletes the links, then the listed packages of stage "grabber" (others are left alone) with
// their links, then every grabber package left without links: one transaction.
Status delete_grabber_items(Db& db, const std::vector<std::string>& link_ids,
                            const std::vector<std::string>& package_ids);

// Deletes every grabber package without a link, on a connection the caller holds.
Status delete_empty_grabber_packages_in(Conn& c);

// Brings links back from filters for good (hidden_by cleared, filter_exempt set), in one
// transaction: with no ids every hidden link, else each given link whether hidden or not.
// Returns the rows changed; an id given twice counts twice, an unknown id adds nothing.
Result<uint64_t> restore_hidden_links(Db& db, const std::vector<std::string>& link_ids);

}  // namespace ovik
