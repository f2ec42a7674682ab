// The tray: an icon whose tooltip shows how many downloads run and how fast, a left click that
// brings the main window back, and the menu "Show OVIK", "Start queue", "Pause all", "Quit OVIK".
// The desktop shows it only while its panel is there; the pages follow that ("tray:changed",
// tray_status) to tell the person what closing the window does.
// The speeds (the handle's TraySpeeds) come from the event sink (track_tray_speed, on the raising
// thread); the tooltip is rebuilt every 2 s by the refresh task and handed to the icon only when
// its text changed. The menu and the click run on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_handle.hpp"
#include "app/args.hpp"
#include "app/tray_speeds.hpp"
#include "core/error.hpp"
#include "engine/engine.hpp"
#include "platform/tray.hpp"

namespace ovik::app {

// The "app:toast" payload: a sentence the window shows for a moment; the core's tone is
// "warning".
struct Toast {
  std::string tone;
  std::string message;
};

template <>
struct Record<Toast> {
  static constexpr std::string_view name = "Toast";
  static constexpr auto fields =
      std::make_tuple(field("tone", &Toast::tone), field("message", &Toast::message));
};

// download:progress stores the payload's speedBps (0 when missing or not a number) under its
// id; download:state with any status but "downloading" removes the id; other events are left.
void track_tray_speed(std::string_view name, const nlohmann::json& payload, TraySpeeds& speeds);

// "OVIK" with nothing running; else "OVIK · {count} downloading · {speed}", the speed as
// "{:.1f} MB/s" from 1 MiB/s up, else "{:.0f} KB/s".
std::string tray_tooltip(size_t running, const TraySpeeds& speeds);

// Restores, shows and focuses the main window; nothing when there is none.
void show_main_window(AppHandle& app);

// A chosen menu item: "show", "start_queue" (run on one of the engine's tasks, so the calling
// main thread returns at once; a failure raises "app:toast" with the tone "warning"),
// "pause_all" (running jobs only: queued downloads stay queued), "quit" (exit 0).
void handle_tray_menu(const EnginePtr& engine, AppHandle& app, std::string_view item);

// Every 2 s (the engine's clock): the tooltip for the number of running jobs, handed to
// `set_tooltip` when it differs from the one set last. Ends when `stop` is requested.
void tray_refresh_task(const std::function<void(const std::string&)>& set_tooltip,
                       const EnginePtr& engine, std::stop_token stop, const TraySpeeds& speeds);

using TrayFactory =
    std::function<Result<std::unique_ptr<platform::TrayIcon>>(platform::TrayIconSpec)>;

// Builds the icon with its menu and handlers and starts the refresh task on a thread the handle
// owns (it keeps the icon). The handle learns whether the desktop shows the icon as that changes
// (tray_shown_changed). The error is the platform's, or the refresh thread's that could not
// start (then there is no icon and no tray).
Status build_tray(const std::shared_ptr<AppHandle>& app, const EnginePtr& engine,
                  const TrayFactory& factory = platform::create_tray_icon);

// The desktop started or stopped showing the icon: the handle's has_tray follows, the pages hear
// "tray:changed" with {"shown"} (when there is an Engine), and an icon that is not shown says why
// on standard error ("tray icon: ...") and brings a main window hidden to it back, minimised.
// Main thread.
void tray_shown_changed(AppHandle& app, Engine* engine, bool shown, std::string_view why);

}  // namespace ovik::app
