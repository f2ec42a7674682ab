// The category commands: each checks its input, changes the store and answers the whole list,
// so the screen redraws from the answer alone. No event is emitted.
#include "app/commands/categories.hpp"

#include "app/commands/settings.hpp"
#include "core/unicode.hpp"
#include "store/categories.hpp"

namespace ovik::app {

namespace {

// A category's fields after trimming and normalising; create and update store these, not the raw
// input.
struct CheckedCategory {
  std::string name;
  std::vector<std::string> file_types;
  std::string default_dir;
};

// Checks the name, then the folder, then the file types, and returns the first failure, so input
// with several mistakes reports one at a time.
Result<CheckedCategory> check_category(const CategoryInput& in) {
  CheckedCategory c;
  c.name = std::string(trim_unicode_space(in.name));
  // Counted after trimming and in Unicode scalars, not bytes: 40 letters "é" take 80 bytes in
  // UTF-8 and still pass.
  if (c.name.empty() || count_scalars(c.name) > 40)
    return fail(AppError::other("Give the category a name (up to 40 characters)."));
  // Only a blank folder is refused here; whether the path exists is not looked at.
  c.default_dir = std::string(trim_unicode_space(in.default_dir));
  if (c.default_dir.empty()) return fail(AppError::other("Choose a folder for this category."));
  auto types = normalise_pattern_list(in.file_types, normalise_file_type, "file type");
  if (!types) return fail(types.error());
  c.file_types = std::move(*types);
  return c;
}

}  // namespace

// The input is checked before the store is touched, so a refused category leaves the list as it
// was.
Result<std::vector<Category>> category_create(Db& db, const CategoryInput& input) {
  auto c = check_category(input);
  if (!c) return fail(c.error());
  if (auto r = create_category(db, c->name, c->file_types, c->default_dir); !r)
    return fail(r.error());
  return list_categories(db);
}

Result<std::vector<Category>> category_update(Db& db, const std::string& id,
                                              const CategoryInput& input) {
  auto c = check_category(input);
  if (!c) return fail(c.error());
  // An id that no longer exists changes nothing; the list answers what there is.
  if (auto r = update_category(db, id, c->name, c->file_types, c->default_dir);
      !r && r.error().kind() != AppError::Kind::NotFound)
    return fail(r.error());
  return list_categories(db);
}

Result<std::vector<Category>> category_delete(Db& db, const std::string& id) {
  // Every error from the store is passed on, with no exception for a missing id as in
  // category_update.
  if (auto r = delete_category(db, id); !r) return fail(r.error());
  return list_categories(db);
}

void register_category_commands(CommandTable& t) {
  using E = Managed<Engine>;
  t.add("category_list", Runs::Main, {}, [](E e) { return list_categories(*e->db()); });
  t.add("category_create", Runs::Main, {"input"},
        [](CategoryInput input, E e) { return category_create(*e->db(), input); });
  // The id travels beside the input because CategoryInput has no id field, which lets create and
  // update share one type and one check.
  t.add("category_update", Runs::Main, {"id", "input"},
        [](std::string id, CategoryInput input, E e) {
          return category_update(*e->db(), id, input);
        });
  t.add("category_delete", Runs::Main, {"id"},
        [](std::string id, E e) { return category_delete(*e->db(), id); });
}

}  // namespace ovik::app
