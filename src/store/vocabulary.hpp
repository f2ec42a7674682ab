// Vocabulary: a closed set of words (a status, a stage, a source) that the store keeps as text.
// The code carries the enum; the words appear only where a row is read or written and where a
// record becomes JSON. Never touches the store itself.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace ovik {

template <typename E, std::size_t N>
struct Vocabulary {
  std::array<std::pair<E, std::string_view>, N> words;

  // The value's word; the first word for a value outside the list (only a cast makes one).
  constexpr std::string_view text(E value) const {
    for (const auto& [v, t] : words)
      if (v == value) return t;
    return words[0].second;
  }
  // Exact, case-sensitive; none for any other text.
  constexpr std::optional<E> parse(std::string_view text) const {
    for (const auto& [v, t] : words)
      if (t == text) return v;
    return std::nullopt;
  }
};

}  // namespace ovik
