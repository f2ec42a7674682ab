// The application handle: what the core holds of the running application. It owns the
// managed-state registry and the set of windows; the desktop shell derives from it to add what
// needs the GUI toolkit. Shared by reference counting; its members are safe from any thread.
#pragma once

#include <atomic>
#include <memory>

#include "app/state.hpp"
#include "app/windows.hpp"
#include "core/event_sink.hpp"

namespace ovik::app {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  StateRegistry& state() { return state_; }
  WindowSet& windows() { return windows_; }
  const WindowSet& windows() const { return windows_; }

  // Whether a tray icon exists; closing the main window hides it only then.
  bool has_tray() const { return tray_.load(); }
  void set_tray_present(bool present) { tray_.store(present); }

  // The event sink lives as long as the handle; the Engine keeps a reference to it.
  EventSink& install_event_sink(std::unique_ptr<EventSink> sink) {
    sink_ = std::move(sink);
    return *sink_;
  }

 private:
  // Declared first so it is destroyed last: the Engine in state_ refers to it.
  std::unique_ptr<EventSink> sink_;
  StateRegistry state_;
  WindowSet windows_;
  std::atomic<bool> tray_{false};
};

}  // namespace ovik::app
