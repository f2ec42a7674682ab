// Power control through systemd-logind's Manager on the system bus, else systemctl (sleep,
// hibernation) or shutdown (a delayed power-off with its message). logind
// applies the user's polkit rights itself; interactive authorisation is never asked for, so no
// prompt can appear behind an unattended download. The bus is the one GIO finds for
// G_BUS_TYPE_SYSTEM (DBUS_SYSTEM_BUS_ADDRESS when set, which tests use for a fake logind).
#include <fcntl.h>
#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "platform/power.hpp"

extern char** environ;

namespace ovik::platform {

namespace {

constexpr int kCallTimeoutMs = 10000;

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};

// One Manager method call; true when logind answered without an error.
bool call_logind(const char* method, GVariant* args) {
  GError* err = nullptr;
  std::unique_ptr<GDBusConnection, Unref> bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err));
  if (!bus) {
    if (args) g_variant_unref(g_variant_ref_sink(args));
    g_clear_error(&err);
    return false;
  }
  GVariant* reply =
      g_dbus_connection_call_sync(bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                                  "org.freedesktop.login1.Manager", method, args, nullptr,
                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &err);
  if (!reply) {
    g_clear_error(&err);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

class LogindPower final : public PowerControl {
 public:
  bool suspend() override {
    return call_logind("Suspend", g_variant_new("(b)", FALSE)) ||
           spawn_detached({"systemctl", "suspend"});
  }
  bool hibernate() override {
    return call_logind("Hibernate", g_variant_new("(b)", FALSE)) ||
           spawn_detached({"systemctl", "hibernate"});
  }
  bool power_off_after(std::chrono::seconds delay, const std::string& message) override {
    // The wall message is a courtesy: a refusal of it does not stop the shutdown.
    call_logind("SetWallMessage", g_variant_new("(sb)", message.c_str(), TRUE));
    const auto at = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch() + delay)
                        .count();
    return call_logind("ScheduleShutdown",
                       g_variant_new("(st)", "poweroff", static_cast<guint64>(at))) ||
           spawn_detached(shutdown_fallback_argv(delay, message));
  }
};

}  // namespace

std::vector<std::string> shutdown_fallback_argv(std::chrono::seconds delay,
                                                const std::string& message) {
  using namespace std::chrono_literals;
  if (delay <= 0s) return {"shutdown", "-P", "now", message};
  const auto minutes = (delay + 59s) / 60s;
  return {"shutdown", "-P", "+" + std::to_string(minutes), message};
}

bool spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  for (int fd : {0, 1, 2})
    posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // A middle process starts the program and ends at once, so the program is adopted by init:
  // nothing of ours waits for it or has to reap it later. Between fork and _exit the middle
  // process only spawns from what was prepared here (no allocation, no locks).
  const pid_t middle = fork();
  if (middle == 0) {
    pid_t pid = 0;
    _exit(posix_spawnp(&pid, args[0], &files, nullptr, args.data(), environ) == 0 ? 0 : 1);
  }
  posix_spawn_file_actions_destroy(&files);
  if (middle < 0) return false;
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

PowerControl& system_power_control() {
  static LogindPower power;
  return power;
}

}  // namespace ovik::platform
