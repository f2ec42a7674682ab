// Categories: named sets of file types with a default folder. The six built-in ones are seeded
// when the store opens empty and can be changed but never deleted. Every operation holds the
// store lock for its whole run; refusals carry the sentence for the person (code "other").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "store/db.hpp"

namespace ovik {

struct Category {
  std::string id;
  std::string name;
  std::vector<std::string> file_types;  // as entered; stored as a compact JSON array
  std::string default_dir;
  bool is_builtin = false;

  bool operator==(const Category&) const = default;
};

// {"id", "name", "fileTypes", "defaultDir", "isBuiltin"}, in this order for replies.
void to_json(nlohmann::ordered_json& j, const Category& c);
void to_json(nlohmann::json& j, const Category& c);

// Every category by sort order, then name without regard to case. Stored file types that are not
// a JSON list of texts read as an empty list.
Result<std::vector<Category>> list_categories(Db& db);

// Adds a category after all others; returns its id. A name taken in any letter case is refused.
Result<std::string> create_category(Db& db, std::string_view name,
                                    const std::vector<std::string>& file_types,
                                    std::string_view default_dir);

// Renames and retypes a category (built-in ones too); "not_found" for an unknown id.
Status update_category(Db& db, std::string_view id, std::string_view name,
                       const std::vector<std::string>& file_types, std::string_view default_dir);

// Deletes a category that is not built in; its downloads and packages keep no category.
// "not_found" for an unknown id.
Status delete_category(Db& db, std::string_view id);

}  // namespace ovik
