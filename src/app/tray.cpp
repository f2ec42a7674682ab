/*
 * Puts the tray icon up, keeps its tooltip current and carries its menu choices to the engine and
 * the window. Speeds arrive as events through track_tray_speed and wait in TraySpeeds;
 * tray_refresh_task reads them on its own thread and lets tray_tooltip word them. build_tray joins
 * the parts: it gives the icon handlers that hold weak references and hands the icon to the
 * refresh thread. When the desktop shows or drops the icon, tray_shown_changed tells the handle
 * first and the pages last.
 */
#include "app/tray.hpp"

#include <fmt/format.h>

#include "app/commands/tray.hpp"
#include "engine/queue.hpp"
#include "engine/schedule.hpp"

namespace ovik::app {

void track_tray_speed(std::string_view name, const nlohmann::json& payload, TraySpeeds& speeds) {
  if (name != "download:state" && name != "download:progress") return;
  std::string id;
  if (payload.is_object())
    if (auto it = payload.find("id"); it != payload.end() && it->is_string())
      id = it->get<std::string>();
  // Null stands for a missing key and for a payload that isn't an object, so the code below
  // handles both alike. The pointer leads into `payload` and is good for this call only.
  auto field = [&](const char* key) -> const nlohmann::json* {
    if (!payload.is_object()) return nullptr;
    auto it = payload.find(key);
    return it == payload.end() ? nullptr : &*it;
  };
  if (name == "download:state") {
    // A missing or non-text status counts as "not downloading" and drops the entry. The status
    // "downloading" itself stores nothing: the speed comes with the progress events.
    const auto* status = field("status");
    if (!status || !status->is_string() ||
        parse_download_status(status->get<std::string>()) != DownloadStatus::Downloading)
      speeds.remove(id);
    return;
  }
  const auto* bps = field("speedBps");
  speeds.set(id, bps && bps->is_number() ? bps->get<double>() : 0.0);
}

std::string tray_tooltip(size_t running, const TraySpeeds& speeds) {
  if (running == 0) return "OVIK";
  // The unit is chosen before rounding: 1572864 B/s reads "1.5 MB/s", while 1048575 B/s is still
  // under the limit and reads "1024 KB/s".
  const double sum = speeds.total();
  std::string speed = sum >= 1048576.0 ? fmt::format("{:.1f} MB/s", sum / 1048576.0)
                                       : fmt::format("{:.0f} KB/s", sum / 1024.0);
  return fmt::format("OVIK \u00b7 {} downloading \u00b7 {}", running, speed);
}

void show_main_window(AppHandle& app) {
  app.raise_window("main");
}

void handle_tray_menu(const EnginePtr& engine, AppHandle& app, std::string_view item) {
  if (item == "show") {
    show_main_window(app);
  } else if (item == "start_queue") {
    // Starting a long queue changes thousands of rows: on a task of the engine's, never on the
    // main thread that called, which runs the window's commands.
    auto toast = [engine](const AppError& e) {
      engine->events().emit("app:toast", event_payload(Toast{"warning", e.message()}));
    };
    auto spawned = engine->spawn([engine, toast] {
      if (auto started = start_queue_run(engine); !started) toast(started.error());
    });
    // Covers a task that couldn't be started at all; a failure inside the run is reported by the
    // task itself.
    if (!spawned) toast(spawned.error());
  } else if (item == "pause_all") {
    stop_all_downloads(engine);
  } else if (item == "quit") {
    app.exit_app(0);
  }
}

void tray_refresh_task(const std::function<void(const std::string&)>& set_tooltip,
                       const EnginePtr& engine, std::stop_token stop, const TraySpeeds& speeds) {
  std::string last;
  // A stop request ends the sleep with false and so the loop. The first text comes after 2 s;
  // until then the icon shows the tooltip of its spec.
  while (engine->clock()->sleep_for(std::chrono::seconds(2), stop)) {
    std::string text = tray_tooltip(engine->running_jobs(), speeds);
    if (text == last) continue;
    set_tooltip(text);
    last = std::move(text);
  }
}

Status build_tray(const std::shared_ptr<AppHandle>& app, const EnginePtr& engine,
                  const TrayFactory& factory) {
  platform::TrayIconSpec spec;
  spec.id = "ovq";
  spec.title = "OVIK";
  spec.tooltip = "OVIK";
  spec.icon_name = "folder-download";
  // The first text of each pair is the `item` that handle_tray_menu compares, so the two must
  // change together; an id it doesn't know does nothing.
  spec.menu = {{"show", "Show OVIK"},      {"", ""}, {"start_queue", "Start queue"},
               {"pause_all", "Pause all"}, {"", ""}, {"quit", "Quit OVIK"}};
  // Weak: the handle owns the thread that keeps the icon and its handlers.
  std::weak_ptr<AppHandle> weak_app = app;
  std::weak_ptr<Engine> weak_engine = engine;
  spec.on_menu = [weak_app, weak_engine](const std::string& item) {
    // Both stay locked until the choice has been handled, so neither can go away in the middle of
    // it.
    auto a = weak_app.lock();
    auto e = weak_engine.lock();
    if (a && e) handle_tray_menu(e, *a, item);
  };
  spec.on_activate = [weak_app] {
    if (auto a = weak_app.lock()) show_main_window(*a);
  };
  spec.on_shown = [weak_app, weak_engine](bool shown, const std::string& why) {
    if (auto a = weak_app.lock()) tray_shown_changed(*a, weak_engine.lock().get(), shown, why);
  };
  auto icon = factory(std::move(spec));
  if (!icon) return fail(icon.error());
  std::shared_ptr<platform::TrayIcon> tray = std::move(*icon);
  // Without its thread the icon goes again: a tray that can't be kept up to date is no tray.
  // The handle joins the thread before its speeds go.
  const TraySpeeds* speeds = &app->tray_speeds();
  auto started =
      app->start_background_work(*engine, [tray, weak_engine, speeds](std::stop_token stop) {
        // The strong reference lasts as long as the refresh loop, which therefore has an engine
        // until it is told to stop.
        if (auto e = weak_engine.lock())
          tray_refresh_task([&](const std::string& text) { tray->set_tooltip(text); }, e, stop,
                            *speeds);
      });
  if (!started) return fail(started.error());
  return {};
}

void tray_shown_changed(AppHandle& app, Engine* engine, bool shown, std::string_view why) {
  // Recorded before the event goes out, so a page that asks for the state on hearing it gets the
  // new answer.
  app.set_tray_present(shown);
  if (!shown) {
    fmt::print(stderr, "tray icon: {}\n", why);
    // Hidden to a tray that has gone, the window would be out of reach.
    app.minimize_hidden_window("main");
  }
  if (engine) engine->events().emit("tray:changed", event_payload(TrayStatus{shown}));
}

}  // namespace ovik::app
