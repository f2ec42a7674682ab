/*
 * Registers the update commands: checking and installing run as Network tasks, while update_status
 * is answered at once on the main thread.
 */
#include "app/commands/updates.hpp"

#include "app/update.hpp"

namespace ovik::app {

void register_update_commands(CommandTable& t) {
  t.add("update_check", Runs::Network, {}, [](App a) { return check_for_update(*a.handle); });
  t.add("update_status", Runs::Main, {}, [](App) { return update_status(); });
  t.add("update_install", Runs::Network, {},
        [](App a, Managed<Engine> e) { return install_update(*a.handle, e.ptr); });
}

}  // namespace ovik::app
