// EventSink: the one path for events of the core (name "area:change" + JSON payload) towards
// remote control, the tray and every window of the front end. Callable from any thread; a refused
// name or a failure to deliver is dropped and never reaches the caller. Lower layers take it by
// reference; the application supplies the implementation.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace ovik {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Payloads are free-form values: nlohmann::json keeps their keys sorted.
  virtual void emit(std::string_view name, const nlohmann::json& payload) = 0;
};

}  // namespace ovik
