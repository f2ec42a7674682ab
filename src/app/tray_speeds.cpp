/*
 * Keeps one speed per id under a lock and adds them up afresh on request, so removed entries leave
 * no rounding remainder.
 */
#include "app/tray_speeds.hpp"

#include <mutex>

namespace ovik::app {

void TraySpeeds::set(const std::string& id, double bps) {
  std::lock_guard lock(mu_);
  speeds_[id] = bps;
}

void TraySpeeds::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  speeds_.erase(id);
}

double TraySpeeds::total() const {
  std::lock_guard lock(mu_);
  double sum = 0;
  for (const auto& [id, bps] : speeds_) sum += bps;
  return sum;
}

}  // namespace ovik::app
