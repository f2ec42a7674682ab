// Whether the desktop shows the tray icon, for the page that tells the person what closing the
// main window does. The page follows changes through the event "tray:changed". Main thread.
#pragma once

#include "app/dispatcher.hpp"

namespace ovik::app {

struct TrayStatus {
  bool shown = false;
};

void register_tray_commands(CommandTable& table);

template <>
struct Record<TrayStatus> {
  static constexpr std::string_view name = "TrayStatus";
  static constexpr auto fields = std::make_tuple(field("shown", &TrayStatus::shown));
};

}  // namespace ovik::app
