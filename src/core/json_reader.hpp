// The one way JSON text from outside is read (pipe lines, browser frames and the application's
// replies to the browser host, relay frames and sealed boxes, release manifests, pasted cookie
// lists): a parse that refuses a value nested deeper than a bound when it meets the level that
// is too deep, before that level is built. The library's parser itself keeps its own stack, but
// copying, printing, comparing and (for some types) destroying a value recurse once per level,
// so a value a few hundred thousand levels deep would overflow the stack of whatever thread
// touched it next. Every value this reader hands out is at most `max_depth` levels deep.
//
// Header only and built on nlohmann alone, so that the browser host, which links nothing else
// of the application, reads its frames the same way. Never throws; pure; any thread.
#pragma once

#include <cstddef>
#include <exception>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ovik {

// Far beyond the deepest message we exchange (a handful of levels), and shallow enough for any
// recursion over a value on the smallest thread stack we run on.
inline constexpr size_t kMaxJsonDepth = 256;

struct JsonReadError {
  // What is wrong and where: the library's description ("parse error at line 1, column 3:
  // ...", without its "[json.exception...]" tag), or "nested deeper than N levels at line L,
  // column C".
  std::string text;
  bool too_deep = false;
};

// What a caller that checks more than the library does (a key given twice) is told as the
// parser meets each token. `open` and `close` come for arrays and objects, `scalar` for every
// other value, `key` for each key of an object. The default sees nothing.
struct JsonNoWatch {
  void open(bool /*object*/) {}
  void key(const std::string& /*key*/) {}
  void scalar() {}
  void close(bool /*object*/) {}
};

namespace json_reader_detail {

// The position of the first array or object that opens below `max_depth` levels. Only called
// after the parser stopped there, so the text before it is valid JSON and a plain scan of
// strings and brackets agrees with the parser.
inline std::string depth_fault(std::string_view text, size_t max_depth) {
  size_t depth = 0, line = 1, column = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    ++column;
    if (c == '\n') {
      ++line;
      column = 0;
    } else if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) break;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return "nested deeper than " + std::to_string(max_depth) + " levels at line " +
         std::to_string(line) + ", column " + std::to_string(column);
}

inline std::string without_tag(std::string what) {
  if (auto close = what.find("] "); !what.empty() && what[0] == '[' && close != std::string::npos)
    what.erase(0, close + 2);
  return what;
}

// The library's own tree builder behind a depth count: a container that would open below the
// bound stops the parse instead.
template <class Json, class Watch>
class BoundedSax {
 public:
  BoundedSax(Json& root, Watch& watch, size_t max_depth)
      : dom_(root, /*allow_exceptions=*/false), watch_(watch), max_depth_(max_depth) {}

  bool null() {
    watch_.scalar();
    return dom_.null();
  }
  bool boolean(bool v) {
    watch_.scalar();
    return dom_.boolean(v);
  }
  bool number_integer(typename Json::number_integer_t v) {
    watch_.scalar();
    return dom_.number_integer(v);
  }
  bool number_unsigned(typename Json::number_unsigned_t v) {
    watch_.scalar();
    return dom_.number_unsigned(v);
  }
  bool number_float(typename Json::number_float_t v, const typename Json::string_t& s) {
    watch_.scalar();
    return dom_.number_float(v, s);
  }
  bool string(typename Json::string_t& v) {
    watch_.scalar();
    return dom_.string(v);
  }
  bool binary(typename Json::binary_t& v) {
    watch_.scalar();
    return dom_.binary(v);
  }
  bool start_object(std::size_t n) {
    if (!enter()) return false;
    watch_.open(true);
    return dom_.start_object(n);
  }
  bool key(typename Json::string_t& k) {
    watch_.key(k);
    return dom_.key(k);
  }
  bool end_object() {
    --depth_;
    watch_.close(true);
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    if (!enter()) return false;
    watch_.open(false);
    return dom_.start_array(n);
  }
  bool end_array() {
    --depth_;
    watch_.close(false);
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    error_ = without_tag(ex.what());
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }

 private:
  bool enter() {
    if (++depth_ <= max_depth_) return true;
    too_deep_ = true;
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  Watch& watch_;
  size_t max_depth_;
  size_t depth_ = 0;
  bool too_deep_ = false;
  std::string error_;
};

}  // namespace json_reader_detail

// Reads one JSON value from `text` (white space around it allowed, nothing else after it),
// telling `watch` what it meets. Nothing of a level below `max_depth` is built.
template <class Json = nlohmann::json, class Watch = JsonNoWatch>
std::expected<Json, JsonReadError> parse_json_bounded(std::string_view text, Watch& watch,
                                                      size_t max_depth = kMaxJsonDepth) {
  Json root;
  json_reader_detail::BoundedSax<Json, Watch> sax(root, watch, max_depth);
  try {
    if (Json::sax_parse(text, &sax)) return root;
  } catch (const std::exception& e) {
    // Only running out of memory gets here: parse faults come to parse_error.
    return std::unexpected(JsonReadError{json_reader_detail::without_tag(e.what())});
  }
  if (sax.too_deep())
    return std::unexpected(
        JsonReadError{json_reader_detail::depth_fault(text, max_depth), /*too_deep=*/true});
  return std::unexpected(JsonReadError{sax.error()});
}

template <class Json = nlohmann::json>
std::expected<Json, JsonReadError> parse_json_bounded(std::string_view text,
                                                      size_t max_depth = kMaxJsonDepth) {
  JsonNoWatch none;
  return parse_json_bounded<Json>(text, none, max_depth);
}

}  // namespace ovik
