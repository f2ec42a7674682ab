// Which category a file belongs to: pure choices over a list of categories already read from the
// store. Shared by the new-download dialog's probe result, the grabber's intake and confirmation.
// Safe from any thread; never touches the store.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "store/categories.hpp"

namespace ovik {

// The first category, in list order, one of whose file types equals the name's extension
// (ASCII case ignored); none for a name without extension. A part of a split archive that no
// category claims by its own extension (name.7z.001, name.z01, name.r00) goes with the archive
// it belongs to, so all the parts of a set land in one folder.
std::optional<Category> category_for_file(const std::vector<Category>& categories,
                                          std::string_view file_name);
// The archive type a split part belongs to: "rar" for name.r00 to name.r999, "zip" for name.z01
// to name.z99, and for name.7z.001, name.zip.001 and name.rar.001 the type before the number
// (lower case). None for any other name.
std::optional<std::string> split_part_archive_type(std::string_view file_name);
// The category named exactly "General", else the first; "No categories set up." for none.
Result<Category> default_category(const std::vector<Category>& categories);

}  // namespace ovik
