// The application's EventSink: every event of the core, from any thread, goes to every window
// of the front end. A name outside the shell's rule never reaches a window; a failure to deliver
// is dropped. The payload is written out once, with its object keys sorted, and the same text
// goes to every window.
#pragma once

#include <memory>
#include <string_view>

#include "app/app_handle.hpp"
#include "core/event_sink.hpp"

namespace ovik::app {

// Letters, digits, '-', '/', ':' and '_', at least one of them.
bool is_deliverable_event_name(std::string_view name);

// The body of the sink. "download:states" (several "download:state" payloads under "states")
// reaches the observers as each of its states and the windows as one event.
void forward_engine_event(AppHandle& app, std::string_view name, const nlohmann::json& payload);

class AppEventSink final : public EventSink {
 public:
  // The handle owns its sink, so the sink refers back to it without keeping it alive.
  explicit AppEventSink(std::weak_ptr<AppHandle> app) : app_(std::move(app)) {}
  void emit(std::string_view name, const nlohmann::json& payload) override;

 private:
  std::weak_ptr<AppHandle> app_;
};

enum class CloseAction { Close, Hide, Minimize };

// What a close request of a window does. Only the main window can be kept, when the setting
// close_to_tray says so: it is hidden while the desktop shows the tray icon that brings it back,
// and minimised otherwise, so that its downloads go on and the desktop still lists it.
// `close_to_tray` gives the setting, or nullopt while no Engine is registered (then the close
// goes ahead).
CloseAction handle_close_request(std::string_view label, const AppHandle& app,
                                 const std::function<std::optional<bool>()>& close_to_tray);

// The setting close_to_tray (default true) as the registered Engine's store holds it; nullopt
// while no Engine is registered.
std::optional<bool> read_close_to_tray(AppHandle& app);

}  // namespace ovik::app
