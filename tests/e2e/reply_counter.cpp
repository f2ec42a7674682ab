// Preloaded into ovik by replies_e2e.py: counts the script replies released through
// webkit_script_message_reply_unref, on the main thread and on any other, and keeps the two
// counts in the file that OVIK_E2E_REPLY_COUNTS names ("main N other M", rewritten in place
// after each release), so the test reads them while ovik runs.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

std::mutex mu;
long on_main = 0, elsewhere = 0;
int out_fd = -2;  // -2: not opened yet, -1: no file asked for

void note(bool main) {
  std::lock_guard lock(mu);
  (main ? on_main : elsewhere) += 1;
  if (out_fd == -2) {
    const char* path = std::getenv("OVIK_E2E_REPLY_COUNTS");
    out_fd = path && *path ? open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
  }
  if (out_fd < 0) return;
  char line[64];
  const int n = std::snprintf(line, sizeof line, "main %12ld other %12ld\n", on_main, elsewhere);
  if (n > 0) (void)pwrite(out_fd, line, static_cast<size_t>(n), 0);
}

}  // namespace

extern "C" void webkit_script_message_reply_unref(void* reply) {
  using Unref = void (*)(void*);
  static const auto next = reinterpret_cast<Unref>(dlsym(RTLD_NEXT, __func__));
  // The main thread is the process's first: its thread id is the process id.
  note(syscall(SYS_gettid) == getpid());
  if (next) next(reply);
}
