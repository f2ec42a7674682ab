/*
 * Each starter hands the application handle a lambda that builds its watcher and clock inside the
 * new thread and then runs the loop, so both last exactly as long as the loop. Links take the
 * intake passed as `add`, and the loop ends through the thread's stop token.
 */
#include "app/link_sources.hpp"

#include <pthread.h>

#include "grabber/clipboard.hpp"
#include "grabber/grabber.hpp"
#include "grabber/watch.hpp"

namespace ovik::app {

GrabberIntake grabber_intake(const EnginePtr& engine) {
  return [engine](const GrabberAddInput& in) { return add_to_grabber(*engine, in); };
}

Status start_clipboard_watch(AppHandle& app, const EnginePtr& engine, GrabberIntake add) {
  AppHandle* shell = &app;
  return app.start_background_work(
      *engine, [shell, engine, add = std::move(add)](std::stop_token stop) {
        // Linux takes thread names of at most 15 characters; this one is exactly 15, and a longer
        // one would be refused.
        pthread_setname_np(pthread_self(), "clipboard-watch");
        ClipboardAccess access{[shell] { return shell->clipboard_text(); },
                               [shell] { return shell->window_has_focus("main"); }};
        ClipboardWatcher watcher(*engine->db(), engine->events(), std::move(access), add);
        auto clock = steady_clock();
        clipboard_watch_loop(watcher, *clock, stop);
      });
}

Status start_folder_watch(AppHandle& app, const EnginePtr& engine, GrabberIntake add) {
  return app.start_background_work(*engine, [engine, add = std::move(add)](std::stop_token stop) {
    pthread_setname_np(pthread_self(), "folder-watch");
    FolderWatcher watcher(*engine->db(), engine->events(), add);
    auto clock = steady_clock();
    folder_watch_loop(watcher, *clock, stop);
  });
}

}  // namespace ovik::app
