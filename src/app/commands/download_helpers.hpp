// Small list operations that other areas need of stored records: the packages that appeared
// since a snapshot, and the full paths of the finished downloads of a list. They keep the input
// order, never fail and never look at the disk.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "store/download.hpp"

namespace ovik::app {

// The ids, in list order, of the packages whose id is not in `before` (exact text). Any record
// with an `id` text member will do.
template <typename P>
std::vector<std::string> new_package_ids(std::vector<P> packages,
                                         const std::unordered_set<std::string>& before) {
  std::vector<std::string> out;
  for (auto& p : packages) {
    if (!before.contains(p.id)) out.push_back(std::move(p.id));
  }
  return out;
}

// save_dir joined with file_name for every download whose status is exactly "complete".
std::vector<std::string> complete_download_paths(std::vector<Download> downloads);

// The file a download writes to in the end: its folder joined with its name.
std::string download_file_path(const Download& d);

}  // namespace ovik::app
