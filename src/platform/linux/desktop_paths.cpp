// XDG base and user directories. user-dirs.dirs is a shell fragment written by xdg-user-dirs;
// we read only the documented form: XDG_DOWNLOAD_DIR="$HOME/..." or an absolute path.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/desktop.hpp"

namespace ovik::platform {

namespace fs = std::filesystem;

std::optional<std::string> process_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> profile_dir(const EnvLookup& env) {
  if (auto home = env("HOME"); home && !home->empty()) return fs::path(*home);
  // Only consult the password database for the real process environment's user.
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return fs::path(pw->pw_dir);
  return std::nullopt;
}

std::optional<fs::path> app_data_dir(std::string_view identifier, const EnvLookup& env) {
  // XDG says a relative XDG_DATA_HOME is invalid and must be ignored.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/')
    return fs::path(*xdg) / identifier;
  auto home = profile_dir(env);
  if (!home) return std::nullopt;
  return *home / ".local" / "share" / identifier;
}

std::optional<fs::path> downloads_known_dir(const EnvLookup& env) {
  auto home = profile_dir(env);
  fs::path config;
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/')
    config = *xdg;
  else if (home)
    config = *home / ".config";
  else
    return std::nullopt;

  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  std::optional<fs::path> found;
  while (std::getline(in, line)) {
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
    auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
    std::string value = line.substr(start + key.size());
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    if (value.starts_with("$HOME")) {
      if (!home) continue;
      std::string rest = value.substr(5);
      if (!rest.empty() && rest.front() != '/') continue;
      // "$HOME/" alone means the desktop has no separate Downloads folder.
      if (rest.empty() || rest == "/") continue;
      found = *home / rest.substr(1);
    } else if (value.front() == '/') {
      found = fs::path(value);
    }
  }
  return found;
}

}  // namespace ovik::platform
