/*
 * Answers the running program's own path, or nothing when the bridge gives none.
 */
#include "app/app_handle.hpp"

#include "bridge/native_reg.hpp"

namespace ovik::app {

std::optional<std::filesystem::path> AppHandle::program_file() {
  auto own = bridge::own_program_path();
  if (!own) return std::nullopt;
  return *own;
}

}  // namespace ovik::app
