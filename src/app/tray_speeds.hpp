// TraySpeeds: the latest speed of every download seen running, by id, for the tray's tooltip. The
// application handle keeps the one the running application uses (AppHandle::tray_speeds); the
// event sink fills it on the raising thread and the tray's refresh task reads it. Thread-safe;
// its lock is a leaf (core/lock_rank.hpp).
#pragma once

#include <map>
#include <string>

#include "core/lock_rank.hpp"

namespace ovik::app {

class TraySpeeds {
 public:
  void set(const std::string& id, double bps);
  void remove(const std::string& id);
  double total() const;

 private:
  mutable LeafMutex mu_;
  std::map<std::string, double> speeds_;
};

}  // namespace ovik::app
