// setup_app: run once on the main thread while the application is built. Settles the data
// folder and the download root, opens the store, builds the one Engine around the event sink,
// starts the background work and registers the Engine last. An error stops start-up.
#pragma once

#include <filesystem>
#include <memory>

#include "app/app_handle.hpp"
#include "core/error.hpp"
#include "platform/desktop.hpp"

namespace ovik::app {

struct StartupPaths {
  std::filesystem::path data_dir;       // created with its parents
  std::filesystem::path download_root;  // neither created nor checked
};

// DOWNLOADER_DATA_DIR (present with any value, the empty one included) else the per-user
// application-data folder of the identifier; DOWNLOADER_DOWNLOADS_DIR else the Downloads folder
// else the profile folder joined with "Downloads". Creates the data folder.
Result<StartupPaths> settle_startup_paths(const platform::EnvLookup& env);

// Whether start-up writes the browser host's registration again: unless DOWNLOADER_NO_REGISTER
// is present, whatever its value.
bool should_register_browser_host(const platform::EnvLookup& env);

Status setup_app(const std::shared_ptr<AppHandle>& app, const platform::EnvLookup& env);

}  // namespace ovik::app
