/*
 * Queues closures as idle sources on GLib's default main context and remembers one thread's id, so
 * that code can ask whether it runs there.
 */
#include "shell/main_loop.hpp"

#include <glib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace ovik::shell {

namespace {
// The default id matches no running thread, so on_main_thread() is false everywhere until a thread
// is marked.
std::atomic<std::thread::id> main_thread{};
}  // namespace

void post_to_main(std::function<void()> fn) {
  // GLib carries only a pointer; the destroy callback frees this copy.
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        // Removes the source, so the closure runs once.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void mark_main_thread() {
  main_thread.store(std::this_thread::get_id());
}

bool on_main_thread() {
  return main_thread.load() == std::this_thread::get_id();
}

void assert_main_thread([[maybe_unused]] const char* what) {
#ifndef NDEBUG
  if (on_main_thread()) return;
  std::fprintf(stderr, "shell: %s off the main thread\n", what);
  std::fflush(stderr);
  std::abort();
#endif
}

}  // namespace ovik::shell
