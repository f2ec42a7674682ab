#include "app/setup.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include <cstdio>
#include <string_view>

#include "app/commands/probe.hpp"
#include "app/commands/remote.hpp"
#include "app/config/app_config.hpp"
#include "app/event_sink.hpp"
#include "app/link_sources.hpp"
#include "app/power_action.hpp"
#include "app/tray.hpp"
#include "app/update.hpp"
#include "archive/queue.hpp"
#include "bridge/native_reg.hpp"
#include "bridge/requests.hpp"
#include "bridge/server.hpp"
#include "engine/engine.hpp"
#include "engine/schedule.hpp"
#include "engine/when_done.hpp"
#include "grabber/online_check.hpp"
#include "net/account_check.hpp"
#include "net/site_login.hpp"
#include "store/open.hpp"

namespace ovik::app {

namespace fs = std::filesystem;

Result<StartupPaths> settle_startup_paths(const platform::EnvLookup& env) {
  StartupPaths paths;
  if (auto dir = env("DOWNLOADER_DATA_DIR")) {
    paths.data_dir = *dir;
  } else if (auto known = platform::app_data_dir(config::app_config().identifier, env)) {
    paths.data_dir = *known;
  } else {
    return fail(AppError::other("unknown path: no per-user application data folder"));
  }

  std::error_code ec;
  fs::create_directories(paths.data_dir, ec);
  if (ec) return fail(app_error_from_io(ec.value()));

  if (auto dir = env("DOWNLOADER_DOWNLOADS_DIR")) {
    paths.download_root = *dir;
  } else if (auto known = platform::downloads_known_dir(env)) {
    paths.download_root = *known;
  } else if (auto home = platform::profile_dir(env)) {
    paths.download_root = *home / "Downloads";
  } else {
    return fail(AppError::other("unknown path: no Downloads or profile folder"));
  }
  return paths;
}

bool should_register_browser_host(const platform::EnvLookup& env) {
  return !env("DOWNLOADER_NO_REGISTER").has_value();
}

fs::path default_data_dir(const platform::EnvLookup& env) {
  if (auto dir = env("DOWNLOADER_DATA_DIR")) return *dir;
  if (auto known = platform::app_data_dir(config::app_config().identifier, env)) return *known;
  return fs::path(config::app_config().identifier);
}

namespace {

Status register_here(const fs::path& data_dir, const platform::EnvLookup& env) {
  auto program = bridge::own_program_path();
  if (!program) return fail(program.error());
  return bridge::register_native_host(data_dir, *program, env);
}

}  // namespace

std::optional<int> run_registration_flags(int argc, char** argv, const platform::EnvLookup& env) {
  auto given = [&](std::string_view flag) {
    for (int i = 0; i < argc; ++i) {
      if (argv[i] && flag == argv[i]) return true;
    }
    return false;
  };
  if (given("--register-browser-host")) {
    if (auto s = register_here(default_data_dir(env), env); !s) {
      fmt::print(stderr, "{}\n", s.error().message());
      return 1;
    }
    return 0;
  }
  if (given("--unregister-browser-host")) {
    bridge::unregister_native_host(env);
    return 0;
  }
  return std::nullopt;
}

Status setup_app(const std::shared_ptr<AppHandle>& app, const platform::EnvLookup& env,
                 ThreadStarter start_thread) {
  auto paths = settle_startup_paths(env);
  if (!paths) return fail(paths.error());

  auto db = open_database(paths->data_dir / "downloads.db", paths->download_root);
  if (!db) return fail(AppError::other(app_error_display(db.error())));

  EventSink& sink = app->install_event_sink(std::make_unique<AppEventSink>(app));
  auto created =
      Engine::create(sink, *db, EngineOptions{.start_thread = std::move(start_thread), .env = env});
  if (!created) return fail(created.error());
  std::shared_ptr<Engine> engine = std::move(*created);
  // A download refused with the login of a site account marks that account.
  EngineHooks hooks;
  // A finished package hands its archives to the extraction queue.
  hooks.after_download_complete = [weak = std::weak_ptr<Engine>(engine)](const std::string& id) {
    if (auto e = weak.lock()) after_download_complete(*e, id);
  };
  hooks.login_refused = [db = engine->db(), events = &sink](const std::string& account_id) {
    mark_login_refused(*db, *events, account_id);
  };
  engine->set_hooks(std::move(hooks));

  // Background work, in this order: pipe server, grabber checks, clipboard watcher,
  // extraction, folder watcher, account re-checks, remote control, schedule, power actions,
  // update checks, tray. Each joins as its subsystem lands.
  bridge::BridgeHooks bridge_hooks;
  // Weak: the handle owns this thread, which must not keep the handle alive.
  bridge_hooks.raise_main_window = [weak = std::weak_ptr<AppHandle>(app)] {
    if (auto a = weak.lock()) a->raise_window("main");
  };
  // Cookies imported from the browser are a login: that site's failed links are checked again.
  bridge_hooks.recheck_links_for_host =
      [weak = std::weak_ptr<Engine>(engine)](const std::string& host) {
        if (auto e = weak.lock()) recheck_links_for_host(*e, host);
      };
  bridge_hooks.catch_payload =
      [](Engine& e, const bridge::CatchMsg& m, const std::string& id,
         const Result<ProbeInfo>& outcome) -> std::optional<nlohmann::json> {
    return probe_result_to_value(build_probe_result(e, m.url, outcome, &m, id));
  };
  // A background task whose thread cannot start fails start-up; what already runs stops first.
  auto abandon = [&](const AppError& error) -> Status {
    app->stop_background_work();
    engine->shutdown();
    return fail(error);
  };
  auto start = [&](std::function<void(std::stop_token)> work) {
    return app->start_background_work(*engine, std::move(work));
  };
  if (auto s = start([engine, bridge_hooks, env](std::stop_token stop) {
        bridge::pipe_server_task(stop, env, [engine, bridge_hooks](const bridge::Request& r) {
          return bridge::handle_pipe_request(r, bridge_hooks, engine);
        });
      });
      !s)
    return abandon(s.error());
  // The grabber's online checks (the automatic confirmations they arm are the Engine's tasks,
  // stopped by its shutdown).
  if (auto s = start([engine](std::stop_token stop) { online_check_loop(*engine, stop); }); !s)
    return abandon(s.error());
  if (auto s = start_clipboard_watch(*app, engine, grabber_intake(engine)); !s)
    return abandon(s.error());
  if (auto s = start([engine](std::stop_token stop) { extractor_task(*engine, stop); }); !s)
    return abandon(s.error());
  if (auto s = start_folder_watch(*app, engine, grabber_intake(engine)); !s)
    return abandon(s.error());
  if (auto s = start([engine, events = &sink](std::stop_token stop) {
        const AccountCheckEnv env{.db = *engine->db(),
                                  .events = *events,
                                  .http_client = [engine] { return engine->current_http_client(); },
                                  .clock = engine->clock(),
                                  .start_thread = engine->thread_starter()};
        account_recheck_task(env, system_recheck_clock(), stop);
      });
      !s)
    return abandon(s.error());
  // Remote control: the relay connection runs only while it is switched on and usable, and is
  // stopped when the application quits. Its stopper starts first, so a started relay always
  // has one.
  auto remote_control = make_remote_control(engine);
  app->state().manage(remote_control);
  if (auto s = start([remote_control](std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any quit;
        std::unique_lock lock(mu);
        quit.wait(lock, stop, [] { return false; });
        remote_control->stop();
      });
      !s)
    return abandon(s.error());
  remote_control->start();
  if (auto s = start([engine](std::stop_token stop) { schedule_tick_task(engine, stop); }); !s)
    return abandon(s.error());
  // The runner holds the handle weakly: the handle owns the Engine that holds the runner.
  set_power_action_runner(
      *engine, [weak = std::weak_ptr<AppHandle>(app), env](const std::string& action) {
        if (auto handle = weak.lock())
          run_power_action(*handle, platform::system_power_control(), env, action);
      });
  if (auto s = start_update_checks(app, engine); !s) return abandon(s.error());
  if (auto tray = build_tray(app, engine); !tray)
    fmt::print(stderr, "tray icon: {}\n", tray.error().message());
  if (should_register_browser_host(env)) {
    if (auto s = register_here(paths->data_dir, env); !s)
      fmt::print(stderr, "browser integration: couldn't register the native host: {}\n",
                 s.error().message());
  }

  // Last: from here on every command can reach the Engine.
  app->state().manage(std::move(engine));
  return {};
}

}  // namespace ovik::app
