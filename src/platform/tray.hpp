// The tray icon of the desktop: an icon with a tooltip, a primary click and a small menu that
// the desktop's notification area shows. The Linux layer is a StatusNotifierItem with its menu
// over D-Bus (status_notifier.cpp). The icon is shown only while a StatusNotifier watcher with a
// host takes it; a panel can come and go, so the icon waits for one and says when it is shown.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace ovik::platform {

struct TrayMenuItem {
  std::string id;     // empty: a separator
  std::string label;  // shown as it is (no mnemonics)
};

struct TrayIconSpec {
  std::string id;       // the item's identifier
  std::string title;    // the application's name
  std::string tooltip;  // the first tooltip
  std::string icon_name;
  std::vector<TrayMenuItem> menu;
  // Both run on the thread whose main loop created the icon (the main thread).
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void()> on_activate;  // a primary (left) click, acted on when released
  // Whether the desktop shows the icon: once with the first state the icon learns, then on every
  // change. `why` says why it isn't shown (empty when it is).
  std::function<void(bool shown, const std::string& why)> on_shown;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Replaces the tooltip and tells the host. Callable from any thread.
  virtual void set_tooltip(const std::string& text) = 0;
};

// Creates the icon on the session bus; it registers with every StatusNotifier watcher that
// appears and follows its host. Call on the main thread: its main loop delivers the clicks and
// the reports of on_shown. The error (Other) says why there can be no tray at all (no session
// bus, the item's objects or name refused).
Result<std::unique_ptr<TrayIcon>> create_tray_icon(TrayIconSpec spec);

}  // namespace ovik::platform
