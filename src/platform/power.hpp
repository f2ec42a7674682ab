// Power control of the computer for the when-done actions: sleep, hibernation and a shutdown
// after a grace period. Each call asks once and returns; the outcome is not waited for beyond
// the request itself, and a failure is only reported, never retried. Safe from any thread; may
// block for the local D-Bus round trip, never on the network.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace ovik::platform {

class PowerControl {
 public:
  virtual ~PowerControl() = default;
  // False when the request could not be made (the system then stays as it is).
  virtual bool suspend() = 0;
  virtual bool hibernate() = 0;
  // Powers off `delay` from now, announcing `message` to logged-in users where the system can.
  virtual bool power_off_after(std::chrono::seconds delay, const std::string& message) = 0;
};

// The system's power control: logind on the system bus (Suspend, Hibernate, ScheduleShutdown),
// falling back to `systemctl suspend|hibernate` and to `shutdown_fallback_argv`, each started
// without a shell.
PowerControl& system_power_control();

// The power-off when logind does not take it: `shutdown -P +MINUTES MESSAGE`, so the grace and
// the announcement stay. shutdown counts in whole minutes, so the delay is rounded up to one
// (30 s becomes +1); no delay is "now".
std::vector<std::string> shutdown_fallback_argv(std::chrono::seconds delay,
                                                const std::string& message);

// Starts `argv` (argv[0] looked up in PATH) without a shell and without waiting for it; its
// output goes nowhere and it is no child of ours, so no zombie stays and no thread waits for
// it. False when it could not be started.
bool spawn_detached(const std::vector<std::string>& argv);

}  // namespace ovik::platform
