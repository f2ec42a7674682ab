// setup_app: run once on the main thread while the application is built, in phases:
//
//   settle_startup_paths   the data folder (created) and the download root
//   lock_data_folder       the data folder for this process alone, for the handle's life; a
//                          folder another copy of OVIK holds stops start-up with a sentence
//   open_store             the one store in the data folder (open_store_for_startup: the wait on
//                          another process, the way out of a damaged store)
//   build_engine           the one Engine around the handle's event sink, with its hooks
//   start_background       the table of background tasks, started in order; one that cannot
//                          start stops what already runs and the Engine
//   tray, register_browser_host   failures only written to standard error
//   manage(engine)         last: from here on commands reach the Engine
//
// An error in any phase but the last two stops start-up; its message is the sentence for the
// person. The background work ends with the handle's stop_background_work, the application with
// finish_app.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "app/app_handle.hpp"
#include "app/setup_store.hpp"
#include "core/error.hpp"
#include "core/thread_start.hpp"
#include "platform/desktop.hpp"

namespace ovik::app {

struct StartupPaths {
  std::filesystem::path data_dir;       // created with its parents; the person's alone (0700)
  std::filesystem::path download_root;  // neither created nor checked
};

// DOWNLOADER_DATA_DIR (present with any value, the empty one included) else the per-user
// application-data folder of the identifier; DOWNLOADER_DOWNLOADS_DIR else the Downloads folder
// else the profile folder joined with "Downloads". Creates the data folder and takes any access
// of group and others away from it (it holds the download history and the accounts).
Result<StartupPaths> settle_startup_paths(const platform::EnvLookup& env);

// Whether start-up writes the browser host's registration again: unless DOWNLOADER_NO_REGISTER
// is present, whatever its value.
bool should_register_browser_host(const platform::EnvLookup& env);

// The data folder of the registration flags: DOWNLOADER_DATA_DIR when present, else the
// per-user application-data folder of the identifier (the bare identifier when even that is
// unknown).
std::filesystem::path default_data_dir(const platform::EnvLookup& env);

// The registration flags: "--register-browser-host" anywhere among the arguments (the program
// path included) registers and gives the exit code; only without it, "--unregister-browser-host"
// unregisters. Nothing when neither is there: the application starts. Failures are written to
// standard error.
std::optional<int> run_registration_flags(int argc, char** argv, const platform::EnvLookup& env);

// Every thread of the application starts through `start_thread` (tests make it fail). A thread
// that cannot start fails start-up with "Couldn't start a thread: ...", after the work already
// started has stopped again and the Engine has shut down; no Engine is registered then.
// `store_startup` carries the desktop's windows for a store in trouble (setup_store.hpp).
Status setup_app(const std::shared_ptr<AppHandle>& app, const platform::EnvLookup& env,
                 ThreadStarter start_thread, StoreStartup& store_startup);
Status setup_app(const std::shared_ptr<AppHandle>& app, const platform::EnvLookup& env,
                 ThreadStarter start_thread = start_system_thread);

// The normal end of the application, after its event loop: stops the background work (the
// handle's stop_background_work), then folds the store's log back into the file, so the file
// alone holds every write of the run. Safe to call more than once.
void finish_app(AppHandle& app);
// The fold alone, for the end by an installed update's restart: the store stays usable, since
// the replacement of the process can still fail and the application then goes on. Callable
// from any thread. A failure is written to standard error.
void fold_store_log(AppHandle& app);

}  // namespace ovik::app
