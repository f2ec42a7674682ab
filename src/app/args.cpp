/*
 * Splits a call's argument text into values and repeated keys, and words the type errors the
 * strict decoders return. Bad text is not reported here: it yields no keys.
 */
#include "app/args.hpp"

#include "core/json_reader.hpp"

namespace ovik::app {

namespace {

using json = nlohmann::json;

}  // namespace

// For {"a":{"b":1,"b":2}} the repeated path runs from a to b, so duplicates maps a to b; emplace
// keeps the first entry when a has several.
ParsedArgs parse_args(std::string_view text) {
  ParsedArgs out;
  if (text.empty()) return out;
  auto read = parse_json_with_duplicates(text);
  if (!read || !read->value.is_object()) return ParsedArgs{};
  // The first key given twice at or below each top-level key decides that key's refusal.
  for (const JsonPath& path : read->duplicates) out.duplicates.emplace(path.front(), path.back());
  out.values = std::move(read->value);
  return out;
}

namespace detail {

std::string describe_unexpected(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<int64_t>());
    // The parser stores 5 as unsigned and -5 as signed, so both cases are needed.
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<uint64_t>());
    case json::value_t::number_float:
      // dump keeps the fraction visible: 1.0 reads `1.0`, not `1`.
      return fmt::format("floating point `{}`", v.dump());
    case json::value_t::string:
      return fmt::format("string {}", v.dump());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string type_error(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(v), expected);
}

}  // namespace detail

}  // namespace ovik::app
