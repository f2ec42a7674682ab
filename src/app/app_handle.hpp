// The application handle: what the core holds of the running application. It owns the
// managed-state registry (the Engine, remote control), the set of windows, the background work,
// remote control's state (RemoteShared: its connection, sessions and the phone's live progress)
// and the tray's speeds; the desktop shell derives from it to add what needs the GUI toolkit.
// Shared by reference counting; its members are safe from any thread. The desktop operations below
// answer "not available" here; the shell overrides them and moves each one to its own main thread.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/state.hpp"
#include "app/tray_speeds.hpp"
#include "app/windows.hpp"
#include "core/error.hpp"
#include "core/event_sink.hpp"
#include "core/lock_rank.hpp"
#include "engine/engine.hpp"
#include "platform/folder_lock.hpp"
#include "remote/shared.hpp"

namespace ovik::app {

// A window the core asks the shell to open: its label, the page below the app origin and its
// inner size and smallest inner size in the shell's logical units.
struct WindowRequest {
  std::string label;
  std::string page;  // e.g. "index.html?window=progress&id=..."
  int width = 0, height = 0, min_width = 0, min_height = 0;
  // The window's title until its page names itself; the product's name when empty.
  std::string title = {};
};

// The failure of a desktop operation: the shell's own error text.
using DesktopResult = std::expected<void, std::string>;

class AppHandle {
 public:
  virtual ~AppHandle() { stop_background_work(); }

  // Whether a window with this label is open.
  virtual bool has_window(std::string_view label) { return windows_.find(label) != nullptr; }
  // Restores the window if minimised, shows it and gives it the focus; failures are dropped.
  virtual void raise_window(std::string_view /*label*/) {}
  // Creates and shows a new window.
  virtual DesktopResult open_window(const WindowRequest& /*request*/) {
    return std::unexpected("no window system");
  }
  // Closes the window for good, without the close-to-tray rule; nothing when there is none.
  virtual void close_window(std::string_view /*label*/) {}
  // Shows the window minimised when it is hidden, so that the desktop lists it again; a window
  // that is shown or minimised is left as it is.
  virtual void minimize_hidden_window(std::string_view /*label*/) {}
  // The system's default application for a file; the file manager showing a file selected in
  // its folder (or showing a folder).
  virtual DesktopResult open_path(const std::string& /*path*/) {
    return std::unexpected("no desktop opener");
  }
  virtual DesktopResult reveal_path(const std::string& /*path*/) {
    return std::unexpected("no desktop opener");
  }

  // The clipboard's text; none when it holds no text or cannot be read in time. Blocks the
  // calling thread (never the main one) while the window system answers.
  virtual std::optional<std::string> clipboard_text() { return std::nullopt; }
  // Whether the window with this label has the keyboard focus; false when it does not exist or
  // the window system does not answer in time.
  virtual bool window_has_focus(std::string_view /*label*/) { return false; }
  // Ends the application with `code` once its event loop can stop; callable from any thread.
  virtual void exit_app(int /*code*/) {}
  // Replaces this process with `program` (an installed update), given the same arguments. Comes
  // back only on failure.
  virtual DesktopResult restart_app(const std::filesystem::path& /*program*/) {
    return std::unexpected("no window system");
  }
  // The running program's file; an update is installed into its folder.
  virtual std::optional<std::filesystem::path> program_file();

  StateRegistry& state() { return state_; }
  // Remote control's state, there before the Engine is registered (a pairing can be cancelled
  // at any time) and after the relay task has stopped.
  remote::RemoteShared& remote_shared() { return remote_shared_; }
  TraySpeeds& tray_speeds() { return tray_speeds_; }
  WindowSet& windows() { return windows_; }
  const WindowSet& windows() const { return windows_; }

  // Whether the desktop shows the tray icon now; closing the main window hides it only then.
  // The icon comes and goes with the desktop's panel.
  bool has_tray() const { return tray_.load(); }
  void set_tray_present(bool present) { tray_.store(present); }

  // The data folder's lock, taken at start-up before the store opens: the store is this
  // process's alone for as long as the handle lives.
  void hold_data_folder(platform::FolderLock lock) { data_folder_lock_ = std::move(lock); }

  // The event sink lives as long as the handle; the Engine keeps a reference to it.
  EventSink& install_event_sink(std::unique_ptr<EventSink> sink) {
    sink_ = std::move(sink);
    return *sink_;
  }

  // Background work that runs until the application ends, on a thread of its own that watches
  // its stop token. The thread starts through the Engine's starter; when it cannot start, the
  // work never runs and the failure is answered ("Couldn't start a thread: ...").
  Status start_background_work(const Engine& engine, std::function<void(std::stop_token)> work) {
    std::stop_source stop;
    auto started =
        engine.start_thread([work = std::move(work), token = stop.get_token()] { work(token); });
    if (!started) return fail(started.error());
    std::lock_guard lock(background_mu_);
    background_.push_back({std::move(stop), std::move(*started), {}});
    return {};
  }
  // Background work that runs on threads of its own making (remote control's relay
  // connection): `stop` ends it and returns once its threads are gone. It runs with the stops
  // of the background threads, in the order the work was added.
  void add_background_stop(std::function<void()> stop) {
    Background b;
    b.on_stop = std::move(stop);
    std::lock_guard lock(background_mu_);
    background_.push_back(std::move(b));
  }
  // Asks every background thread to stop and runs every added stop, then waits for all of the
  // threads, then stops every download job and joins the Engine's threads. The shell calls it
  // when its event loop has ended; the handle does it at the latest when it goes, so no thread
  // outlives the Engine and the sink it uses. Safe to call more than once.
  void stop_background_work() {
    std::vector<Background> workers;
    {
      std::lock_guard lock(background_mu_);
      workers.swap(background_);
    }
    for (auto& w : workers) {
      w.stop.request_stop();
      if (w.on_stop) w.on_stop();
    }
    for (auto& w : workers)
      if (w.thread.joinable()) w.thread.join();
    if (auto engine = state_.get<Engine>()) engine->shutdown();
  }

 private:
  // First, so it goes last: the folder is let go only once the store's handle is gone.
  platform::FolderLock data_folder_lock_;
  // Declared before the state so it is destroyed after it: the Engine in state_ refers to it.
  std::unique_ptr<EventSink> sink_;
  // Before the registry: remote control in it refers to them.
  remote::RemoteShared remote_shared_;
  TraySpeeds tray_speeds_;
  StateRegistry state_;
  WindowSet windows_;
  std::atomic<bool> tray_{false};
  struct Background {
    std::stop_source stop;
    std::jthread thread;
    std::function<void()> on_stop;
  };
  LeafMutex background_mu_;
  std::vector<Background> background_;
};

}  // namespace ovik::app
