#include "app/event_sink.hpp"

#include <algorithm>

#include "app/tray.hpp"
#include "engine/engine.hpp"
#include "remote/snapshot.hpp"
#include "store/settings.hpp"

namespace ovik::app {

bool is_deliverable_event_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

namespace {

// The phone's list and the tray keep live progress from the same events, before any window
// sees them. A batch of state events is one event for the windows but each of its states for
// them.
void observe(AppHandle& app, std::string_view name, const nlohmann::json& payload) {
  if (name == "download:states") {
    auto states = payload.find("states");
    if (states == payload.end() || !states->is_array()) return;
    for (const auto& state : *states) observe(app, "download:state", state);
    return;
  }
  remote::track_download_event(app.remote_shared(), name, payload);
  track_tray_speed(name, payload, app.tray_speeds());
}

}  // namespace

void forward_engine_event(AppHandle& app, std::string_view name, const nlohmann::json& payload) {
  observe(app, name, payload);
  if (!is_deliverable_event_name(name)) return;
  std::string text;
  try {
    // nlohmann::json keeps object keys sorted; invalid UTF-8 is replaced, never thrown.
    text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    return;
  }
  app.windows().deliver_to_all(name, text);
}

void AppEventSink::emit(std::string_view name, const nlohmann::json& payload) {
  if (auto app = app_.lock()) forward_engine_event(*app, name, payload);
}

CloseAction handle_close_request(std::string_view label, const AppHandle& app,
                                 const std::function<std::optional<bool>()>& close_to_tray) {
  if (label != "main") return CloseAction::Close;
  auto keep = close_to_tray ? close_to_tray() : std::nullopt;
  if (!keep.value_or(false)) return CloseAction::Close;
  return app.has_tray() ? CloseAction::Hide : CloseAction::Minimize;
}

}  // namespace ovik::app

namespace ovik::app {

std::optional<bool> read_close_to_tray(AppHandle& app) {
  auto engine = app.state().get<Engine>();
  if (!engine) return std::nullopt;
  return setting_bool(*engine->db(), "close_to_tray", true);
}

}  // namespace ovik::app
