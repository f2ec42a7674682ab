// The process entry of the desktop application: builds the application context on its own
// thread, sets the GTK toolkit and the shell's facilities up, runs setup_app and then the event
// loop on the main thread until the last window has closed.
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <signal.h>

#include <fmt/format.h>

#include "app/setup.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/main_loop.hpp"
#include "shell/shell_app.hpp"
#include "shell/shell_window.hpp"
#include "shell/smoke.hpp"
#include "shell/startup_windows.hpp"
#include "store/vault.hpp"

namespace ovik::shell {

int run(int argc, char** argv) {
  // Before any thread or child: the data key is for this process alone.
  take_data_key_from_environment();
  // The registration flags do only that and end the process.
  if (auto code = app::run_registration_flags(argc, argv, platform::process_env)) return *code;
  // A client of ours gone before its reply must not end the application.
  signal(SIGPIPE, SIG_IGN);

  auto built = app::build_app_context_on_thread(embedded_assets());
  if (auto* text = std::get_if<std::string>(&built)) {
    fmt::print(stderr, "{}\n", *text);
    return 1;
  }
  if (std::holds_alternative<app::ContextFailed>(built)) {
    fmt::print(stderr, "the generated application context failed during its creation\n");
    return 101;
  }
  app::AppContext context = std::get<app::AppContext>(std::move(built));

  mark_main_thread();
  if (!gtk_init_check(&argc, &argv)) {
    fmt::print(stderr, "error while running the app: no display to show the window on\n");
    return 1;
  }
  g_set_prgname(context.config->package.name.data());
  g_set_application_name(context.config->product_name.data());
  // Facilities: folder picker and opener are GTK's and GIO's; notifications need libnotify.
  notify_init(context.config->product_name.data());

  auto shell = std::make_shared<ShellApp>(std::move(context));
  shell->install_scheme();
  if (automation_requested(argc, argv)) shell->allow_automation();
  // A start from the desktop has no terminal: a failure is said in a window as well.
  app::StoreStartup store_startup;
  auto store_windows = install_store_windows(store_startup);
  if (auto status =
          app::setup_app(shell, platform::process_env, ovik::start_system_thread, store_startup);
      !status) {
    fmt::print(stderr, "error while running the app: {}\n", status.error().message());
    if (!store_startup.told) show_startup_failure(status.error().message());
    return 1;
  }
  store_windows.reset();

  const config::WindowConfig& main = shell->context().config->windows.front();
  auto window = shell->open_window(WindowSpec{.label = std::string(main.label),
                                              .title = std::string(main.title),
                                              .page = std::string(main.page),
                                              .width = main.width,
                                              .height = main.height,
                                              .min_width = main.min_width,
                                              .min_height = main.min_height});
  if (auto report = platform::process_env("DOWNLOADER_SMOKE_REPORT"); report && !report->empty())
    arm_smoke_report(*window, *report);

  gtk_main();
  // Every normal end comes here (the tray's quit, the last window's close, a when-done exit).
  app::finish_app(*shell);
  notify_uninit();
  return shell->exit_code();
}

}  // namespace ovik::shell

int main(int argc, char** argv) {
  return ovik::shell::run(argc, argv);
}
