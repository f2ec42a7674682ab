// Which window may call which of the shell's own operations (the folder picker, the opener,
// notifications). Commands of the core are not in this table: every window of the application
// may call them. A call is allowed only from one of the application's own pages, in a window
// whose whole label matches "main" or "progress-*"; an operation not in the table is refused.
#pragma once

#include <string_view>
#include <vector>

namespace ovik::config {

struct Grant {
  bool local_only = true;                         // the application's own pages
  std::vector<std::string_view> window_patterns;  // globs matched against the whole label
};

struct PermissionEntry {
  std::string_view operation;  // "plugin:dialog|open"
  Grant grant;
};

// Sorted by operation key.
const std::vector<PermissionEntry>& window_permissions();

// '*' stands for any run of characters (none included); everything else matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

bool window_may_call(std::string_view operation, std::string_view window_label, bool app_page);

}  // namespace ovik::config
