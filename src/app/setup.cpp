#include "app/setup.hpp"

#include <functional>
#include <system_error>
#include <vector>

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
#include "platform/folder_lock.hpp"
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
  // A folder we may not change is left as it is: the store's own files are tightened apart.
  const auto status = fs::status(paths.data_dir, ec);
  constexpr auto others = fs::perms::group_all | fs::perms::others_all;
  if (!ec && (status.permissions() & others) != fs::perms::none)
    fs::permissions(paths.data_dir, others, fs::perm_options::remove, ec);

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

namespace {

// The phases of setup_app, in their order.

// The data folder for this process alone. Held by another: the person is told, and start-up
// stops before the store is touched. A folder whose lock can't be taken at all (a file system
// without locks) is said on standard error and start-up goes on, as it did before the lock.
Status lock_data_folder(AppHandle& app, const StartupPaths& paths, StoreStartup& startup) {
  auto lock = platform::lock_folder(paths.data_dir);
  if (lock) {
    app.hold_data_folder(std::move(*lock));
    return {};
  }
  if (!lock.error().held_elsewhere) {
    fmt::print(stderr, "start-up: the data folder {} can't be locked: {}\n",
               paths.data_dir.string(), lock.error().text);
    return {};
  }
  const std::string sentence = already_running_sentence(paths.data_dir / "downloads.db");
  if (startup.already_running) {
    startup.already_running(sentence);
    startup.told = true;
  }
  return fail(AppError::other(sentence));
}

Result<DbPtr> open_store(const StartupPaths& paths, StoreStartup& startup) {
  return open_store_for_startup(paths.data_dir / "downloads.db", paths.download_root, startup);
}

// The Engine around the handle's event sink, with the hooks that reach past it: a finished
// package hands its archives to the extraction queue, a download refused with the login of a
// site account marks that account.
Result<std::shared_ptr<Engine>> build_engine(const std::shared_ptr<AppHandle>& app, const DbPtr& db,
                                             const platform::EnvLookup& env,
                                             ThreadStarter start_thread) {
  EventSink& sink = app->install_event_sink(std::make_unique<AppEventSink>(app));
  auto created =
      Engine::create(sink, db, EngineOptions{.start_thread = std::move(start_thread), .env = env});
  if (!created) return fail(created.error());
  std::shared_ptr<Engine> engine = std::move(*created);
  EngineHooks hooks;
  hooks.after_download_complete = [weak = std::weak_ptr<Engine>(engine)](const std::string& id) {
    if (auto e = weak.lock()) after_download_complete(*e, id);
  };
  hooks.login_refused = [db = engine->db(), events = &sink](const std::string& account_id) {
    mark_login_refused(*db, *events, account_id);
  };
  engine->set_hooks(std::move(hooks));
  return engine;
}

bridge::BridgeHooks browser_bridge_hooks(const std::shared_ptr<AppHandle>& app,
                                         const std::shared_ptr<Engine>& engine) {
  bridge::BridgeHooks hooks;
  // Weak: the handle owns this thread, which must not keep the handle alive.
  hooks.raise_main_window = [weak = std::weak_ptr<AppHandle>(app)] {
    if (auto a = weak.lock()) a->raise_window("main");
  };
  // Cookies imported from the browser are a login: that site's failed links are checked again.
  hooks.recheck_links_for_host = [weak = std::weak_ptr<Engine>(engine)](const std::string& host) {
    if (auto e = weak.lock()) recheck_links_for_host(*e, host);
  };
  hooks.catch_payload = [](Engine& e, const bridge::CatchMsg& m, const std::string& id,
                           const Result<ProbeInfo>& outcome) -> std::optional<nlohmann::json> {
    return probe_result_to_value(build_probe_result(e, m.url, outcome, &m, id));
  };
  return hooks;
}

// One piece of the work that runs until the application quits. `start` starts it; the
// handle's stop_background_work ends it.
struct BackgroundTask {
  std::string_view name;
  std::function<Status()> start;
};

// Starts the tasks in their order. When one cannot start, what already runs stops and the
// Engine shuts down before the failure is answered.
Status start_background(AppHandle& app, Engine& engine, const std::vector<BackgroundTask>& tasks) {
  for (const BackgroundTask& task : tasks) {
    if (auto s = task.start(); !s) {
      fmt::print(stderr, "start-up: the {} couldn't start\n", task.name);
      app.stop_background_work();
      engine.shutdown();
      return s;
    }
  }
  return {};
}

std::vector<BackgroundTask> background_tasks(const std::shared_ptr<AppHandle>& app,
                                             const std::shared_ptr<Engine>& engine,
                                             const platform::EnvLookup& env) {
  auto thread = [app, engine](std::function<void(std::stop_token)> work) {
    return
        [app, engine, work = std::move(work)] { return app->start_background_work(*engine, work); };
  };
  return {
      {"pipe server",
       thread([engine, hooks = browser_bridge_hooks(app, engine), env](std::stop_token stop) {
         bridge::pipe_server_task(stop, env, [engine, hooks](const bridge::Request& r) {
           return bridge::handle_pipe_request(r, hooks, engine);
         });
       })},
      // The automatic confirmations the checks arm are the Engine's tasks, stopped by its
      // shutdown.
      {"grabber's online checks",
       thread([engine](std::stop_token stop) { online_check_loop(*engine, stop); })},
      {"clipboard watcher",
       [app, engine] { return start_clipboard_watch(*app, engine, grabber_intake(engine)); }},
      {"extraction queue",
       thread([engine](std::stop_token stop) { extractor_task(*engine, stop); })},
      {"folder watcher",
       [app, engine] { return start_folder_watch(*app, engine, grabber_intake(engine)); }},
      {"account re-checks", thread([engine](std::stop_token stop) {
         const AccountCheckEnv check{
             .db = *engine->db(),
             .events = engine->events(),
             .http_client = [engine] { return engine->current_http_client(); },
             .clock = engine->clock(),
             .start_thread = engine->thread_starter(),
             .wall_clock = engine->scheduler().wall_clock};
         account_recheck_task(check, *engine->clock(), stop);
       })},
      // The relay connection runs only while remote control is switched on and usable. Its stop
      // is added first, so a started relay always has one.
      {"remote control",
       [app, engine] {
         auto remote_control = make_remote_control(engine, app->remote_shared());
         app->state().manage(remote_control);
         app->add_background_stop([remote_control] { remote_control->stop(); });
         remote_control->start();
         return Status{};
       }},
      {"schedule", thread([engine](std::stop_token stop) { schedule_tick_task(engine, stop); })},
      {"update checks", [app, engine] { return start_update_checks(app, engine); }},
  };
}

void register_browser_host(const StartupPaths& paths, const platform::EnvLookup& env) {
  if (!should_register_browser_host(env)) return;
  if (auto s = register_here(paths.data_dir, env); !s)
    fmt::print(stderr, "browser integration: couldn't register the native host: {}\n",
               s.error().message());
}

}  // namespace

Status setup_app(const std::shared_ptr<AppHandle>& app, const platform::EnvLookup& env,
                 ThreadStarter start_thread) {
  StoreStartup no_windows;
  return setup_app(app, env, std::move(start_thread), no_windows);
}

void fold_store_log(AppHandle& app) {
  if (auto engine = app.state().get<Engine>()) {
    if (auto folded = ovik::fold_store_log(*engine->db()); !folded)
      fmt::print(stderr, "store: {}\n", folded.error().message());
  }
}

void finish_app(AppHandle& app) {
  app.stop_background_work();
  fold_store_log(app);
}

Status setup_app(const std::shared_ptr<AppHandle>& app, const platform::EnvLookup& env,
                 ThreadStarter start_thread, StoreStartup& store_startup) {
  auto paths = settle_startup_paths(env);
  if (!paths) return fail(paths.error());
  if (auto locked = lock_data_folder(*app, *paths, store_startup); !locked) return locked;
  auto db = open_store(*paths, store_startup);
  if (!db) return fail(db.error());
  auto engine = build_engine(app, *db, env, std::move(start_thread));
  if (!engine) return fail(engine.error());

  // The runner holds the handle weakly: the handle owns the Engine that holds the runner. It is
  // in place before the schedule, which may run it, starts.
  set_power_action_runner(
      **engine, [weak = std::weak_ptr<AppHandle>(app), env](WhenDoneAction action) {
        if (auto handle = weak.lock())
          run_power_action(*handle, platform::system_power_control(), env, action);
      });
  if (auto s = start_background(*app, **engine, background_tasks(app, *engine, env)); !s) return s;
  if (auto tray = build_tray(app, *engine); !tray)
    fmt::print(stderr, "tray icon: {}\n", tray.error().message());
  register_browser_host(*paths, env);

  // Last: from here on every command can reach the Engine.
  app->state().manage(std::move(*engine));
  return {};
}

}  // namespace ovik::app
