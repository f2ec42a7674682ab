// The when-done actions carried out: the runner that setup_app installs into the engine calls
// run_power_action with the application handle. Failures are silent by design: a finished
// queue has nobody to tell, and the countdown has already been shown.
#pragma once

#include <string>

#include "app/app_handle.hpp"
#include "platform/desktop.hpp"
#include "platform/power.hpp"

namespace ovik::app {

// DOWNLOADER_POWER_DRYRUN set: `action` (nothing more) goes into the file it names, created or
// truncated, and nothing else happens. Otherwise "sleep", "hibernate", "shutdown" (power off
// after 30 s with a message) through `power`, "exit_app" through the application's exit with
// code 0; any other name does nothing.
void run_power_action(AppHandle& app, platform::PowerControl& power, const platform::EnvLookup& env,
                      const std::string& action);

}  // namespace ovik::app
