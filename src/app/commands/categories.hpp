// The category commands of the Folders tab. Names are trimmed and at most 40 characters,
// folders must not be blank, file types go through the settings' file-type normaliser.
// Main thread; each store call holds the store lock for its own run.
#pragma once

#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "core/error.hpp"
#include "engine/engine.hpp"
#include "store/categories.hpp"

namespace ovik::app {

struct CategoryInput {
  std::string name;
  std::vector<std::string> file_types;
  std::string default_dir;
};

Result<std::vector<Category>> category_create(Db& db, const CategoryInput& input);
Result<std::vector<Category>> category_update(Db& db, const std::string& id,
                                              const CategoryInput& input);
Result<std::vector<Category>> category_delete(Db& db, const std::string& id);

void register_category_commands(CommandTable& table);

template <>
struct Record<CategoryInput> {
  static constexpr std::string_view name = "CategoryInput";
  static constexpr auto fields = std::make_tuple(field("name", &CategoryInput::name),
                                                 field("fileTypes", &CategoryInput::file_types),
                                                 field("defaultDir", &CategoryInput::default_dir));
};

}  // namespace ovik::app
