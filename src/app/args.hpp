// Command arguments: the page's JSON text parsed with duplicate keys refused, and the typed
// decoders that turn one argument value into its C++ type. Decoding is strict: keys match
// exactly, unknown keys are ignored, null counts as absent only for an optional value, an
// integer is a JSON number without fraction or exponent that fits 64 bits, and every record is
// accepted as an object or as an array holding all its fields in order.
// Also the encoders that turn a result into JSON with a record's fields in declared order.
// Pure functions, no state, callable from any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ovik::app {

// The arguments object of one call. `values` holds the last value of each top-level key;
// `duplicates` names, per top-level key, the first key that was given twice at or below it.
struct ParsedArgs {
  nlohmann::json values = nlohmann::json::object();
  std::map<std::string, std::string, std::less<>> duplicates;
};

// Parses the arguments text. Empty text, "null", text that is not JSON and JSON that is not an
// object all give an empty object: such a call has no keys, so each required key is missing.
ParsedArgs parse_args(std::string_view text);

template <typename T>
using Decoded = std::expected<T, std::string>;

// One field of a record: its JSON key and its member.
template <typename R, typename M>
struct Field {
  std::string_view key;
  M R::*member;
};
template <typename R, typename M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return {key, member};
}

// A record type opts in by specialising Record<T> with `static constexpr auto fields`
// (a tuple of field(...)) and `static constexpr std::string_view name`.
template <typename T>
struct Record;

template <typename T>
concept IsRecord = requires {
  Record<T>::fields;
};

// A type read by a decoder of its own (a format defined elsewhere) specialises Decoder<T> with
// `static Decoded<T> decode(const nlohmann::json&)`.
template <typename T>
struct Decoder;

template <typename T>
concept HasDecoder = requires(const nlohmann::json& v) {
  Decoder<T>::decode(v);
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

namespace detail {
std::string describe_unexpected(const nlohmann::json& v);
std::string type_error(const nlohmann::json& v, std::string_view expected);
}  // namespace detail

template <typename T>
Decoded<T> decode_value(const nlohmann::json& v);

template <typename T>
Decoded<T> decode_record(const nlohmann::json& v) {
  constexpr auto& fields = Record<T>::fields;
  constexpr size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  const bool is_array = v.is_array();
  if (!v.is_object() && !is_array)
    return std::unexpected(detail::type_error(v, fmt::format("struct {}", Record<T>::name)));
  if (is_array && v.size() != n)
    return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements",
                                       v.size(), Record<T>::name, n));
  T out{};
  std::string error;
  size_t index = 0;
  auto one = [&](const auto& f) {
    if (!error.empty()) return;
    using M = std::remove_cvref_t<decltype(out.*(f.member))>;
    const nlohmann::json* item = nullptr;
    if (is_array) {
      item = &v[index];
    } else if (auto it = v.find(f.key); it != v.end()) {
      item = &*it;
    }
    ++index;
    if (!item || item->is_null()) {
      if constexpr (IsOptional<M>::value) return;
      if (!item) {
        error = fmt::format("missing field `{}`", f.key);
        return;
      }
    }
    auto d = decode_value<M>(*item);
    if (!d) {
      error = fmt::format("{} (field `{}`)", d.error(), f.key);
      return;
    }
    out.*(f.member) = std::move(*d);
  };
  std::apply([&](const auto&... f) { (one(f), ...); }, fields);
  if (!error.empty()) return std::unexpected(error);
  return out;
}

template <typename T>
Decoded<T> decode_value(const nlohmann::json& v) {
  if constexpr (IsOptional<T>::value) {
    if (v.is_null()) return T{};
    auto d = decode_value<typename T::value_type>(v);
    if (!d) return std::unexpected(d.error());
    return T{std::move(*d)};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return std::unexpected(detail::type_error(v, "a string"));
    return v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return std::unexpected(detail::type_error(v, "a boolean"));
    return v.get<bool>();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64", u));
    }
    return std::unexpected(detail::type_error(v, "i64"));
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return v.get<uint64_t>();
    if (v.is_number_integer())
      return std::unexpected(
          fmt::format("invalid value: integer `{}`, expected u64", v.get<int64_t>()));
    return std::unexpected(detail::type_error(v, "u64"));
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return v;
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return std::unexpected(detail::type_error(v, "a sequence"));
    T out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto d = decode_value<typename T::value_type>(item);
      if (!d) return std::unexpected(d.error());
      out.push_back(std::move(*d));
    }
    return out;
  } else if constexpr (HasDecoder<T>) {
    return Decoder<T>::decode(v);
  } else if constexpr (IsRecord<T>) {
    return decode_record<T>(v);
  } else {
    static_assert(sizeof(T) == 0, "no decoder for this argument type");
  }
}

// Results: plain values as JSON, records as objects in field order, absent as null.
template <typename T>
nlohmann::ordered_json encode_value(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return v ? encode_value(*v) : nlohmann::ordered_json(nullptr);
  } else if constexpr (IsVector<T>::value) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& item : v) out.push_back(encode_value(item));
    return out;
  } else if constexpr (IsRecord<T>) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    std::apply(
        [&](const auto&... f) { ((out[std::string(f.key)] = encode_value(v.*(f.member))), ...); },
        Record<T>::fields);
    return out;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return nlohmann::ordered_json::parse(v.dump());
  } else {
    return nlohmann::ordered_json(v);
  }
}

// An event payload made of a record of this layer: its JSON form with the keys sorted, as every
// event's payload is. Copied as it is: a text that is not UTF-8 is the sink's to replace.
template <typename T>
nlohmann::json event_payload(const T& v) {
  return nlohmann::json(encode_value(v));
}

// Results as JSON text, written piece by piece: a list item by item and a record field by
// field, so no tree of a whole long list is ever built. The text is the one that
// encode_value(v).dump() would give: compact, invalid UTF-8 replaced.
// A type may write itself by specialising JsonWriter<T> with
// `static void append(std::string& out, const T&)`.
template <typename T>
struct JsonWriter;

template <typename T>
concept HasJsonWriter = requires(std::string& out, const T& v) {
  JsonWriter<T>::append(out, v);
};

template <typename T>
void append_json(std::string& out, const T& v);

// A value that has no writer of its own: its JSON tree, written out.
template <typename T>
void append_json_tree(std::string& out, const T& v) {
  out += encode_value(v).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A JSON string as nlohmann writes it. Most texts are printable ASCII without quote or
// backslash: those need no escaping and are copied as they are; any other goes through the
// library (escapes, invalid UTF-8 replaced).
inline void append_json_string(std::string& out, std::string_view s) {
  const bool plain = std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7F && c != '"' && c != '\\';
  });
  if (!plain) {
    out += nlohmann::ordered_json(std::string(s))
               .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

template <typename T>
void append_json(std::string& out, const T& v) {
  if constexpr (HasJsonWriter<T>) {
    JsonWriter<T>::append(out, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    append_json_string(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
    fmt::format_to(std::back_inserter(out), "{}", v);
  } else if constexpr (IsOptional<T>::value) {
    if (v)
      append_json(out, *v);
    else
      out += "null";
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ',';
      first = false;
      append_json(out, item);
    }
    out += ']';
  } else if constexpr (IsRecord<T>) {
    out += '{';
    bool first = true;
    auto one = [&](const auto& f) {
      if (!first) out += ',';
      first = false;
      // Keys are the records' own camelCase names: nothing in them needs escaping.
      out += '"';
      out += f.key;
      out += "\":";
      append_json(out, v.*(f.member));
    };
    std::apply([&](const auto&... f) { (one(f), ...); }, Record<T>::fields);
    out += '}';
  } else {
    append_json_tree(out, v);
  }
}

template <typename T>
std::string json_text(const T& v) {
  std::string out;
  append_json(out, v);
  return out;
}

}  // namespace ovik::app
