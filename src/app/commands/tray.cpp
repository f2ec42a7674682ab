/*
 * Answers whether the tray icon is shown; a call without an application handle answers false.
 */
#include "app/commands/tray.hpp"

namespace ovik::app {

void register_tray_commands(CommandTable& table) {
  table.add("tray_status", Runs::Main, {},
            [](App app) { return TrayStatus{app.handle && app.handle->has_tray()}; });
}

}  // namespace ovik::app
