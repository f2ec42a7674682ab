// Confirmed grabbed links becoming downloads: the whole change in one transaction. Each link's
// package gets its place in the downloads list (the row itself when every one of its links
// goes, a copy otherwise), each link becomes one paused download, the links are deleted and
// empty grabber packages go. Which links go, and their folders and names, are the caller's
// choice: every item given becomes a download. Holds the store lock for its whole run; never
// touches the network or the disk beyond the store file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "store/db.hpp"
#include "store/grabber.hpp"

namespace ovik {

struct ConfirmedLink {
  GrabbedLink link;  // as listed; id, package_id, url, size_bytes, resumable, host, sort_order used
  std::string save_dir;
  std::string file_name;  // already safe and unique
  std::optional<std::string> category_id;
};

// Returns the new download ids, one per item in input order. A package whose links are all
// among the items (counted in the input, an item given twice twice) moves whole and keeps its
// id, extract choice, start flag and password; otherwise a copy without those takes the items
// and the grabber package keeps the rest. Packages take consecutive places at the end of the
// downloads list in the order of their first items. Any refused row (a taken folder and name,
// an unknown category) rolls everything back ("db").
Result<std::vector<std::string>> move_links_to_downloads(Db& db,
                                                         const std::vector<ConfirmedLink>& items);

}  // namespace ovik
