// How deep a JSON value nests (a scalar is 0, [] is 1), for the fuzz targets' checks that
// nothing read from outside is deeper than the reader's bound.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ovik::fuzz {

template <class Json>
size_t depth_of(const Json& v) {
  if (!v.is_structured()) return 0;
  size_t deepest = 0;
  for (const auto& child : v) deepest = std::max(deepest, depth_of(child));
  return deepest + 1;
}

// `inner` wrapped in `levels` arrays.
inline std::string wrapped(std::string_view inner, size_t levels) {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

}  // namespace ovik::fuzz
