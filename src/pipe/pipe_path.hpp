// Where the application's local pipe lives: the pipe name (DOWNLOADER_IPC_NAME, else the
// built-in name) and the Unix socket path made from it. The application and the browser host
// both link this and nothing else of each other, so they meet exactly when they see the same
// environment. Pure apart from the folder checks (lstat, and mkdir when asked to create).
//
// The socket lives in $XDG_RUNTIME_DIR when that is a folder of ours that no one else may
// enter; otherwise in /tmp/ovik-UID, made 0700 and checked with lstat (a real folder, ours,
// mode 0700), so no other user can reach or replace the socket.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ovik::pipe {

using Env = std::function<std::optional<std::string>(std::string_view)>;

// The process environment.
std::optional<std::string> process_env(std::string_view name);

inline constexpr std::string_view kBuiltInPipeName = "com.brunlax.ipc";

// DOWNLOADER_IPC_NAME when set and valid UTF-8 (the empty value included), else the built-in
// name.
std::string pipe_name(const Env& env = process_env);

struct PathError {
  enum class Kind { BadName, Folder } kind;
  std::string text;  // the system's or our own reason
};

// The socket path for `name`. BadName: empty, ".", "..", holding "/" or NUL, or too long for a
// socket address. Folder: the fallback folder can't be made or fails its checks. With `create`
// the fallback folder is made when missing; without it a missing folder is still a path (a
// client's connect then fails as "no such file").
std::expected<std::string, PathError> socket_path(std::string_view name, bool create,
                                                  const Env& env = process_env);

}  // namespace ovik::pipe
