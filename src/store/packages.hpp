// Packages: named groups of grabbed links (stage "grabber") or of downloads (stage "downloads"),
// with their folder, priority, note, source, category, extract choice and sealed archive
// password. The clear password never passes through here: callers seal before storing and open
// after reading. Every operation holds the store lock for its statements; none touches the disk
// beyond the store file.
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
#include "store/downloads.hpp"
#include "store/grabber.hpp"
#include "store/package_words.hpp"

namespace ovik {

struct Package {
  std::string id;
  std::string name;
  std::string save_dir;
  std::string comment;
  int64_t priority = 0;
  bool auto_folder = true;  // true: each file to its category's folder; false: all to save_dir
  LinkSource source = LinkSource::Manual;
  PackageStage stage = PackageStage::Grabber;
  int64_t sort_order = 0;
  int64_t created_at = 0;

  bool operator==(const Package&) const = default;
};

// {"id", "name", "saveDir", "comment", "priority", "autoFolder", "source", "stage",
//  "sortOrder", "createdAt"}, in this order for replies.
void to_json(nlohmann::ordered_json& j, const Package& p);
void to_json(nlohmann::json& j, const Package& p);

struct NewPackage {
  std::string name;
  std::string save_dir;
  PackageStage stage = PackageStage::Grabber;
  LinkSource source = LinkSource::Manual;
  std::optional<std::string> category_id;
  bool auto_folder = true;
};

// Creates the package last in its stage; returns its id.
Result<std::string> create_package(Db& db, const NewPackage& p);

// Creates the package and inserts its downloads (each with its link history entry, package_id
// set to the new package) in one transaction: either the package and every row exist, or none
// of them. Returns the package id. This is how a package is made for the downloads it holds.
Result<std::string> create_package_with_downloads(Db& db, const NewPackage& p,
                                                  std::vector<NewDownloadRow> rows);

// The same for grabbed links: the package and its links (package_id set to the new package,
// one created_at) in one transaction. A grabber package made on its own is empty until its
// links follow, and any removal in between purges it with the other empty grabber packages;
// this is how a package is made for the links it holds.
Result<std::string> create_package_with_links(Db& db, const NewPackage& p,
                                              std::vector<NewGrabbedLink> links);

struct NewPackageWithLinks {
  NewPackage package;
  std::vector<NewGrabbedLink> links;
};

// Several packages, each with its links, in one transaction: every package and link exists
// afterwards, or none does. One commit for a whole paste instead of one per package (each
// commit waits for the disk). Returns the new ids in the given order.
Result<std::vector<std::string>> create_packages_with_links(Db& db,
                                                            std::vector<NewPackageWithLinks> all);

// Changes the given fields and stamps updated_at; a folder also turns auto_folder off.
Status update_package(Db& db, std::string_view id, const std::optional<std::string>& name,
                      const std::optional<std::string>& save_dir,
                      const std::optional<std::string>& comment, std::optional<int64_t> priority);

// The package; "not_found" when there is none.
Result<Package> get_package(Db& db, std::string_view id);
// The packages of one stage by sort order. A stage or source outside its vocabulary (only a
// damaged file holds one: the schema refuses it) fails the list as "db".
Result<std::vector<Package>> list_packages(Db& db, PackageStage stage);
// The package's downloads by their sort order.
Result<std::vector<Download>> list_package_downloads(Db& db, std::string_view package_id);
// Whether any download of the package is not "complete" (false for an unknown id). Two seeks in
// the package's status index, however many downloads the package holds.
Result<bool> package_has_unfinished_download(Db& db, std::string_view package_id);

// The extract choice: unset (the setting decides), on or off. Unset for an unknown id.
Result<std::optional<bool>> get_package_extract(Db& db, std::string_view id);
Status set_package_extract(Db& db, std::string_view id, std::optional<bool> extract);

// The sealed archive password; none for an unknown id or when no password is set.
Result<std::optional<std::vector<uint8_t>>> get_package_password(Db& db, std::string_view id);
Status set_package_password(Db& db, std::string_view id,
                            const std::optional<std::vector<uint8_t>>& sealed);

// Renames every package called "Various files (...)" to carry its current count of links
// (grabber) or downloads (other stages).
Status refresh_various_package_names(Db& db);

}  // namespace ovik
