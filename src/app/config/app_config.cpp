/*
 * Builds the application's configuration as one constant object on the first call of app_config
 * and hands out a reference to it from then on.
 */
#include "app/config/app_config.hpp"

#include "app/assets.hpp"

#ifndef OVIK_UPDATER_PUBKEY
#define OVIK_UPDATER_PUBKEY ""
#endif

namespace ovik::config {

const AppConfig& app_config() {
  // Initialising a local static is thread-safe, so racing first callers get the same object. The
  // text fields are views and need text that outlives them, as literals do. Window fields not
  // named here, such as resizable, keep their defaults.
  static const AppConfig config{
      .identifier = "com.brunlax.desktop",
      .product_name = "OVIK",
      .main_binary = "ovik",
      .package = {.name = "ovik",
                  .description = "OVIK (Ovik Downloader)",
                  .version = "0.1.0",
                  .major = 0,
                  .minor = 1,
                  .patch = 0},
      .windows = {{.label = "main",
                   .title = "OVIK",
                   .page = "index.html",
                   .width = 1100,
                   .height = 680,
                   .min_width = 760,
                   .min_height = 480}},
      .security_policy = app::kBasePolicy,
      .frontend_dist = "../frontend/dist",
      .dev_url = "http://localhost:1420/",
      .icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                "icons/icon.ico"},
      .side_program = "binaries/ovik-host",
      .updater = {.endpoints = {}, .pubkey = OVIK_UPDATER_PUBKEY},
  };
  return config;
}

}  // namespace ovik::config
