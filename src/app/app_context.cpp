/*
 * Gathers pointers to the shared configuration and permissions with a copy of the assets, either
 * directly or on a thread with a larger stack, which the caller waits for.
 */
#include "app/app_context.hpp"

#include <pthread.h>

#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace ovik::app {

AppContext build_app_context(const EmbeddedAssets& assets) {
  AppContext ctx;
  ctx.config = &config::app_config();
  ctx.permissions = &config::window_permissions();
  ctx.assets = assets;
  return ctx;
}

namespace {
struct ThreadJob {
  const EmbeddedAssets* assets;
  std::optional<AppContext> result;
};

void* context_thread_main(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  pthread_setname_np(pthread_self(), "app-context");
  // An exception leaving a thread's start function would end the process, so it becomes an empty
  // result, answered as ContextFailed.
  try {
    job->result = build_app_context(*job->assets);
  } catch (...) {
    job->result.reset();
  }
  return nullptr;
}
}  // namespace

std::variant<AppContext, std::string, ContextFailed> build_app_context_on_thread(
    const EmbeddedAssets& assets) {
  ThreadJob job{&assets, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread_main, &job);
  pthread_attr_destroy(&attr);
  // The pthread calls return their error number instead of setting errno.
  if (rc != 0) {
    return fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc));
  }
  // The job lives on this stack frame, so the join must come before its result is read or the
  // function returns.
  pthread_join(thread, nullptr);
  if (!job.result) return ContextFailed{};
  return *job.result;
}

}  // namespace ovik::app
