/*
 * Picks a category for a file by its extension, ignoring ASCII case. An extension that no category
 * lists is checked for the naming of split archive parts, and the archive type found is looked up
 * in the same way. A file that still has no match gets none; the default category is a separate
 * call.
 */
#include "grabber/category_choice.hpp"

#include "net/file_names.hpp"

namespace ovik {

namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

// The first category in list order wins when several list the same type.
std::optional<Category> claiming(const std::vector<Category>& categories, std::string_view type) {
  for (const auto& c : categories) {
    for (const auto& t : c.file_types) {
      if (ascii_iequal(t, type)) return c;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> split_part_archive_type(std::string_view file_name) {
  auto ext = file_extension(file_name);
  if (!ext || ext->empty()) return std::nullopt;
  const std::string_view e = *ext;
  const std::string_view digits = e.substr(1);
  if (lower(e[0]) == 'r' && (digits.size() == 2 || digits.size() == 3) && all_digits(digits))
    return "rar";
  if (lower(e[0]) == 'z' && digits.size() == 2 && all_digits(digits)) return "zip";
  if (e.size() != 3 || !all_digits(e)) return std::nullopt;
  // A numbered part needs the archive type in front: "a.7z.001" leaves "a.7z" and gives 7z, while
  // "a.mkv.001" gives nothing.
  const std::string_view before = file_name.substr(0, file_name.size() - e.size() - 1);
  auto type = file_extension(before);
  if (!type) return std::nullopt;
  for (std::string_view t : {"7z", "zip", "rar"})
    if (ascii_iequal(*type, t)) return std::string(t);
  return std::nullopt;
}

std::optional<Category> category_for_file(const std::vector<Category>& categories,
                                          std::string_view file_name) {
  auto ext = file_extension(file_name);
  if (!ext) return std::nullopt;
  // The file's own extension goes first, so a category that lists "r00" itself beats the one for
  // "rar".
  if (auto own = claiming(categories, *ext)) return own;
  if (auto type = split_part_archive_type(file_name)) return claiming(categories, *type);
  return std::nullopt;
}

Result<Category> default_category(const std::vector<Category>& categories) {
  if (categories.empty()) return fail(AppError::other("No categories set up."));
  for (const auto& c : categories) {
    // The name must match exactly, case included; without it the first category stands in.
    if (c.name == "General") return c;
  }
  return categories.front();
}

}  // namespace ovik
