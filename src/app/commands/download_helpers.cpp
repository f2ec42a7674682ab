/*
 * Turns stored download records into full file paths; the list form filters by status and builds
 * each path with the single-record form.
 */
#include "app/commands/download_helpers.hpp"

#include <filesystem>

namespace ovik::app {

std::string download_file_path(const Download& d) {
  return (std::filesystem::path(d.save_dir) / d.file_name).string();
}

std::vector<std::string> complete_download_paths(std::vector<Download> downloads) {
  std::vector<std::string> out;
  for (const auto& d : downloads) {
    if (d.status == DownloadStatus::Complete) out.push_back(download_file_path(d));
  }
  return out;
}

}  // namespace ovik::app
