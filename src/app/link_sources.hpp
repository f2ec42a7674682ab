// The two watcher threads of start-up, "clipboard-watch" and "folder-watch", each owned by the
// application handle: asked to stop and joined when the application ends, never detached.
#pragma once

#include "app/app_handle.hpp"
#include "engine/engine.hpp"
#include "grabber/intake.hpp"

namespace ovik::app {

// The grabber's intake for the link sources.
GrabberIntake grabber_intake(const EnginePtr& engine);

// The clipboard and the main window's focus are read through `app`, which outlives the thread
// (its destructor joins it). Both fail when their thread cannot start.
Status start_clipboard_watch(AppHandle& app, const EnginePtr& engine, GrabberIntake add);
Status start_folder_watch(AppHandle& app, const EnginePtr& engine, GrabberIntake add);

}  // namespace ovik::app
