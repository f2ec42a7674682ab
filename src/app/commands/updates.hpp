// The update commands: update_check answers what the update address offers; update_install
// stops every download job, installs a newer release and restarts (it answers only a failure).
#pragma once

#include "app/dispatcher.hpp"

namespace ovik::app {

void register_update_commands(CommandTable& table);

}  // namespace ovik::app
