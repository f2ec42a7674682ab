// Shared pieces of the records' JSON forms: an optional value as itself or null, written the
// same way into ordered_json (replies) and json (event payloads).
#pragma once

#include <optional>

namespace ovik {

template <typename J, typename T>
J or_null(const std::optional<T>& v) {
  return v ? J(*v) : J(nullptr);
}

}  // namespace ovik
