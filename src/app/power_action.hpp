// The when-done actions carried out: the runner that setup_app installs into the engine calls
// run_power_action with the application handle. Failures are silent by design: a finished
// queue has nobody to tell, and the countdown has already been shown.
#pragma once

#include "app/app_handle.hpp"
#include "engine/scheduler.hpp"
#include "platform/desktop.hpp"
#include "platform/power.hpp"

namespace ovik::app {

// DOWNLOADER_POWER_DRYRUN set: the action's word (nothing more) goes into the file it names,
// created or truncated, and nothing else happens. Otherwise Sleep, Hibernate, Shutdown (power
// off after 30 s with a message) through `power`, ExitApp through the application's exit with
// code 0; None does nothing.
void run_power_action(AppHandle& app, platform::PowerControl& power, const platform::EnvLookup& env,
                      WhenDoneAction action);

}  // namespace ovik::app
