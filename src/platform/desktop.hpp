// Where the desktop keeps a user's things: the per-user application-data folder, the Downloads
// folder and the profile (home) folder. Reads the environment and the user's folder settings
// only; never creates anything and never touches the GUI toolkit, so it is safe from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ovik::platform {

// Reads one environment variable; absent is nullopt, set to nothing is the empty text.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The process environment.
std::optional<std::string> process_env(std::string_view name);

// The per-user application-data folder for `identifier` ($XDG_DATA_HOME, else ~/.local/share,
// joined with it); nullopt when neither XDG_DATA_HOME nor a home folder is known.
std::optional<std::filesystem::path> app_data_dir(std::string_view identifier,
                                                  const EnvLookup& env = process_env);

// The user's Downloads folder as the desktop names it (XDG_DOWNLOAD_DIR in user-dirs.dirs);
// nullopt when the user has not set one.
std::optional<std::filesystem::path> downloads_known_dir(const EnvLookup& env = process_env);

// The user's profile folder ($HOME, else the password database); nullopt when unknown.
std::optional<std::filesystem::path> profile_dir(const EnvLookup& env = process_env);

}  // namespace ovik::platform
