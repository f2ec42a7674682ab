// The application context: the compiled configuration, the embedded front end and the window
// permissions, bundled once at start-up on a short-lived thread of its own (8 MiB stack) and
// read by the shell for the life of the process.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "app/assets.hpp"
#include "app/config/app_config.hpp"
#include "app/config/permissions.hpp"

namespace ovik::app {

struct AppContext {
  const config::AppConfig* config = nullptr;
  const std::vector<config::PermissionEntry>* permissions = nullptr;
  EmbeddedAssets assets;
};

AppContext build_app_context(const EmbeddedAssets& assets);

inline constexpr size_t kContextStackBytes = 8u << 20;

// The context could not be built on its thread (it threw).
struct ContextFailed {};

// Runs build_app_context on a new thread with an 8 MiB stack and waits for it. A thread that
// cannot be created gives "unable to create thread with 8MiB stack: {reason}".
std::variant<AppContext, std::string, ContextFailed> build_app_context_on_thread(
    const EmbeddedAssets& assets);

}  // namespace ovik::app
