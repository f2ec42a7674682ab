/*
 * Turns a when-done action into a call on the power control or the application handle. The dry run
 * is looked up first and returns before the switch, so no action is carried out while its variable
 * is set.
 */
#include "app/power_action.hpp"

#include <fstream>

namespace ovik::app {

void run_power_action(AppHandle& app, platform::PowerControl& power, const platform::EnvLookup& env,
                      WhenDoneAction action) {
  using namespace std::chrono_literals;
  if (auto path = env("DOWNLOADER_POWER_DRYRUN")) {
    std::ofstream out(*path, std::ios::binary | std::ios::trunc);
    out << kWhenDoneActions.text(action);
    return;
  }
  switch (action) {
    case WhenDoneAction::Sleep:
      power.suspend();
      break;
    case WhenDoneAction::Hibernate:
      power.hibernate();
      break;
    case WhenDoneAction::Shutdown:
      power.power_off_after(30s, "OVIK finished downloading.");
      break;
    case WhenDoneAction::ExitApp:
      app.exit_app(0);
      break;
    case WhenDoneAction::None:
      break;
  }
}

}  // namespace ovik::app
