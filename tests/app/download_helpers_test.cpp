/*
 * Checks two list helpers on hand-made input: one picks the package ids not known yet, the other
 * the file paths of finished downloads.
 */
#include "app/commands/download_helpers.hpp"

#include <gtest/gtest.h>

namespace ovik::app {
namespace {

struct Pkg {
  std::string id;
};

TEST(DownloadHelpers, NewPackageIdsKeepsOrderAndSkipsKnownOnes) {
  // Not in alphabetical order, so a helper that sorted its result would fail.
  std::vector<Pkg> pkgs = {{"c"}, {"a"}, {"b"}};
  EXPECT_EQ(new_package_ids(pkgs, {}), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(new_package_ids(pkgs, {"a"}), (std::vector<std::string>{"c", "b"}));
  EXPECT_TRUE(new_package_ids(pkgs, {"a", "b", "c"}).empty());
}

TEST(DownloadHelpers, CompletePathsOnlyForCompleteDownloads) {
  std::vector<Download> list;
  for (auto status : {DownloadStatus::Complete, DownloadStatus::Paused, DownloadStatus::Error,
                      DownloadStatus::Merging, DownloadStatus::Complete}) {
    Download d;
    d.save_dir = "/dl";
    // Status text plus position keeps the two complete entries apart: complete0 and complete4.
    d.file_name = std::string(download_status_text(status)) + std::to_string(list.size());
    d.status = status;
    list.push_back(d);
  }
  EXPECT_EQ(complete_download_paths(list),
            (std::vector<std::string>{"/dl/complete0", "/dl/complete4"}));
  // Entries 1 and 2 are the paused and the failed one.
  EXPECT_TRUE(complete_download_paths({list[1], list[2]}).empty());
}

}  // namespace
}  // namespace ovik::app
