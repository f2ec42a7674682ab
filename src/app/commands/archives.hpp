// The archive and saved-password commands of the front end: the list of archive sets, unpacking
// a package now, a retry with a typed password, and the saved passwords (list, add, remove,
// reveal). Lists of saved passwords never carry a password's text; only reveal does.
#pragma once

#include "app/dispatcher.hpp"

namespace ovik::app {

void register_archive_commands(CommandTable& table);

}  // namespace ovik::app
