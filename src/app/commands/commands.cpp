// The command table. Each area of commands lives in a file of its own beside this one and is
// added here once its bodies exist; a command without a body is absent, so the shell refuses it
// as unknown instead of answering something made up.
#include "app/commands/accounts.hpp"
#include "app/commands/archives.hpp"
#include "app/commands/categories.hpp"
#include "app/commands/downloads.hpp"
#include "app/commands/grabber.hpp"
#include "app/commands/limits.hpp"
#include "app/commands/probe.hpp"
#include "app/commands/progress_window.hpp"
#include "app/commands/proxy.hpp"
#include "app/commands/remote.hpp"
#include "app/commands/rules.hpp"
#include "app/commands/scan.hpp"
#include "app/commands/schedule.hpp"
#include "app/commands/settings.hpp"
#include "app/commands/tray.hpp"
#include "app/commands/updates.hpp"
#include "app/commands/watch_folders.hpp"
#include "app/dispatcher.hpp"

namespace ovik::app {

void register_commands(CommandTable& table) {
  register_probe_commands(table);
  register_download_commands(table);
  register_progress_window_commands(table);
  register_archive_commands(table);
  register_grabber_commands(table);
  register_settings_commands(table);
  register_limits_commands(table);
  register_proxy_commands(table);
  register_category_commands(table);
  register_account_commands(table);
  register_rule_commands(table);
  register_scan_commands(table);
  register_watch_folder_commands(table);
  register_schedule_commands(table);
  register_remote_commands(table);
  register_update_commands(table);
  register_tray_commands(table);
}

}  // namespace ovik::app
