// Which category a file belongs to: pure choices over a list of categories already read from the
// store. Shared by the new-download dialog's probe result, the grabber's intake and confirmation.
// Safe from any thread; never touches the store.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "store/categories.hpp"

namespace ovik {

// The first category, in list order, one of whose file types equals the name's extension
// (ASCII case ignored); none for a name without extension.
std::optional<Category> category_for_file(const std::vector<Category>& categories,
                                          std::string_view file_name);
// The category named exactly "General", else the first; "No categories set up." for none.
Result<Category> default_category(const std::vector<Category>& categories);

}  // namespace ovik
