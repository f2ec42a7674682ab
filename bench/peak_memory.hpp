// The process's resident memory as /proc/self/status tells it, for benches that print how much a
// command held above what the process held before it.
#pragma once

#include <cstring>
#include <fstream>
#include <string>

namespace ovik::bench {

// kB of a "Vm...:" line of /proc/self/status ("VmRSS:", "VmHWM:"); -1 when it has none.
inline long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return -1;
}

// Resets the peak resident size to the current one, so VmHWM then tells the next command's peak.
inline void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace ovik::bench
