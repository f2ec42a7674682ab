#include "grabber/category_choice.hpp"

#include "net/file_names.hpp"

namespace ovik {

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<Category> category_for_file(const std::vector<Category>& categories,
                                          std::string_view file_name) {
  auto ext = file_extension(file_name);
  if (!ext) return std::nullopt;
  for (const auto& c : categories) {
    for (const auto& t : c.file_types) {
      if (ascii_iequal(t, *ext)) return c;
    }
  }
  return std::nullopt;
}

Result<Category> default_category(const std::vector<Category>& categories) {
  if (categories.empty()) return fail(AppError::other("No categories set up."));
  for (const auto& c : categories) {
    if (c.name == "General") return c;
  }
  return categories.front();
}

}  // namespace ovik
