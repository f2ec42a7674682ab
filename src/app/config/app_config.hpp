// The application configuration compiled into the program: who the application is, the window
// it opens at start, where the front end comes from, the page policy and the updater's trust.
// Read-only, built once, safe to read from any thread.
#pragma once

#include <string_view>
#include <vector>

namespace ovik::config {

struct WindowConfig {
  std::string_view label;
  std::string_view title;
  std::string_view page;  // path of the embedded page it loads
  int width = 0;          // inner size, logical pixels
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool visible = true;
  bool focused = true;
  bool decorations = true;
};

struct PackageInfo {
  std::string_view name;         // "ovik"
  std::string_view description;  // "OVIK (Ovik Downloader)"
  std::string_view version;      // "0.1.0"
  int major = 0, minor = 0, patch = 0;
};

struct UpdaterConfig {
  std::vector<std::string_view> endpoints;  // none: the update check supplies the address
  std::string_view pubkey;                  // minisign public key, base64 of the key file
};

struct AppConfig {
  std::string_view identifier;    // also the data folder's name
  std::string_view product_name;  // shown by the shell
  std::string_view main_binary;
  PackageInfo package;
  std::vector<WindowConfig> windows;  // exactly one: "main"
  std::string_view security_policy;
  std::string_view frontend_dist;  // relative to this folder; packed at build time
  std::string_view dev_url;        // development server of the front end's tooling
  std::vector<std::string_view> icons;
  std::string_view side_program;
  UpdaterConfig updater;
};

const AppConfig& app_config();

// The pop-out progress windows, created at run time.
inline constexpr int kProgressWidth = 460;
inline constexpr int kProgressHeight = 440;
inline constexpr int kProgressMinWidth = 380;
inline constexpr int kProgressMinHeight = 320;

}  // namespace ovik::config
