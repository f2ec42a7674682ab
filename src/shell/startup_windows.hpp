// The windows of a start-up that cannot go on as usual: a store in trouble or any other failure
// before the main window exists. GTK only; what they say comes from the app layer
// (app/setup_store.hpp). Every function runs on the GTK main thread, after gtk_init and before
// the event loop; each dialog runs its own loop until the person answers.
#pragma once

#include <memory>
#include <string>

#include "app/setup_store.hpp"

namespace ovik::shell {

// The store's questions as windows: another copy of OVIK on the same data folder (a window that
// says so), the wait on a store another process holds (a window that says so and stays drawn
// while the wait lasts), and the offer of a new store in place of a damaged or emptied one. The
// waiting window lives as long as the returned object does.
std::shared_ptr<void> install_store_windows(app::StoreStartup& startup);

// Shows why start-up stopped and returns once the person has closed the window.
void show_startup_failure(const std::string& sentence);

}  // namespace ovik::shell
