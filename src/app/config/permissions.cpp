/*
 * Decides whether a window may call one of the shell's operations. window_may_call looks the
 * operation up in a table built once and sorted by name, then checks the page, and last tries the
 * window's label against the grant's patterns with glob_match.
 */
#include "app/config/permissions.hpp"

#include <algorithm>

namespace ovik::config {

const std::vector<PermissionEntry>& window_permissions() {
  // The operations this shell offers to pages. Every grant is the same.
  static const std::vector<PermissionEntry> table = [] {
    const Grant grant{.local_only = true, .window_patterns = {"main", "progress-*"}};
    std::vector<PermissionEntry> t;
    for (std::string_view op : {
             "plugin:dialog|open",
             "plugin:notification|is_permission_granted",
             "plugin:notification|notify",
             "plugin:notification|request_permission",
             "plugin:opener|open_url",
         })
      t.push_back({op, grant});
    // window_may_call finds entries by binary search, which needs this order.
    std::sort(t.begin(), t.end(),
              [](const auto& a, const auto& b) { return a.operation < b.operation; });
    return t;
  }();
  return table;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point: linear enough for labels.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and matching resumes after it. With
      // "progress-*" and "progress-7" the star first takes nothing, the pattern runs out at "7",
      // and this step moves t from 9 to 10, the end.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool window_may_call(std::string_view operation, std::string_view window_label, bool app_page) {
  const auto& table = window_permissions();
  auto it = std::lower_bound(
      table.begin(), table.end(), operation,
      [](const PermissionEntry& e, std::string_view k) { return e.operation < k; });
  // lower_bound gives the first entry not less than the name, which may be a different operation.
  if (it == table.end() || it->operation != operation) return false;
  if (it->grant.local_only && !app_page) return false;
  return std::any_of(it->grant.window_patterns.begin(), it->grant.window_patterns.end(),
                     [&](std::string_view pat) { return glob_match(pat, window_label); });
}

}  // namespace ovik::config
