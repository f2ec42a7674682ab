#include "app/power_action.hpp"

#include <fstream>

namespace ovik::app {

void run_power_action(AppHandle& app, platform::PowerControl& power, const platform::EnvLookup& env,
                      const std::string& action) {
  using namespace std::chrono_literals;
  if (auto path = env("DOWNLOADER_POWER_DRYRUN")) {
    std::ofstream out(*path, std::ios::binary | std::ios::trunc);
    out << action;
    return;
  }
  if (action == "sleep") {
    power.suspend();
  } else if (action == "hibernate") {
    power.hibernate();
  } else if (action == "shutdown") {
    power.power_off_after(30s, "OVIK finished downloading.");
  } else if (action == "exit_app") {
    app.exit_app(0);
  }
}

}  // namespace ovik::app
