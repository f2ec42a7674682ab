#include "app/setup.hpp"

#include <system_error>

#include "config/app_config.hpp"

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

Status setup_app(const std::shared_ptr<AppHandle>& app, const platform::EnvLookup& env) {
  (void)app;
  auto paths = settle_startup_paths(env);
  if (!paths) return fail(paths.error());
  // The store, the Engine and the background work join here as their layers land.
  return {};
}

}  // namespace ovik::app
