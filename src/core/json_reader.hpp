// The reader of JSON text from outside (pipe lines, browser frames and the application's replies
// to the browser host, relay frames and sealed boxes, release manifests, the page's messages and
// command arguments, pasted cookie lists) and of the texts the store keeps that must refuse a key
// given twice (rules, the proxy choice).
// Every read refuses a value nested deeper than a bound when it meets the level that is too deep,
// before that level is built. The library's parser itself keeps its own stack, but copying,
// printing, comparing and (for some types) destroying a value recurse once per level, so a value
// a few hundred thousand levels deep would overflow the stack of whatever thread touched it next.
// Every value handed out is at most `max_depth` levels deep.
//
// Three entries, one parse: parse_json_bounded gives the value (a key given twice keeps its last
// value, or refuses the text when the options say so); parse_json_with_duplicates gives the value
// and where keys were given twice, for readers whose refusal names the member; read_json_list
// walks a large list of records member by member and builds no tree at all.
//
// Header only and built on nlohmann alone, so that the browser host, which links nothing else
// of the application, reads its frames the same way. Never throws; pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

namespace ovik {

// Far beyond the deepest message we exchange (a handful of levels), and shallow enough for any
// recursion over a value on the smallest thread stack we run on.
inline constexpr size_t kMaxJsonDepth = 256;

struct JsonReadOptions {
  size_t max_depth = kMaxJsonDepth;
  // A key given twice in one object refuses the whole text; otherwise the last value stands, in
  // the place of the first (as the library reads it).
  bool refuse_duplicate_keys = false;
};

struct JsonReadError {
  // What is wrong and where: the library's description ("parse error at line 1, column 3:
  // ...", without its "[json.exception...]" tag), "nested deeper than N levels at line L,
  // column C", "key given twice at POINTER" or, for a list, "not a list".
  std::string text;
  bool too_deep = false;
};

// Where a member sits in a value: the keys and array indexes (as decimal text) from the top,
// unescaped.
using JsonPath = std::vector<std::string>;

// The path as a JSON pointer (RFC 6901: "/a/0/b", "~" written "~0" and "/" written "~1").
inline std::string json_pointer(const JsonPath& path) {
  std::string out;
  for (const auto& token : path) {
    out += '/';
    for (char c : token) {
      if (c == '~')
        out += "~0";
      else if (c == '/')
        out += "~1";
      else
        out += c;
    }
  }
  return out;
}

template <class Json>
struct JsonWithDuplicates {
  Json value;                        // each key given twice with its last value
  std::vector<JsonPath> duplicates;  // each repeat of a key, in text order
};

// A member of a record in a list (read_json_list), as the parser meets it. A container as the
// member's value is only said to be one: what it holds is skipped.
struct JsonScalar {
  enum class Kind { Null, Boolean, Integer, Unsigned, Float, String, Container };
  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string* string = nullptr;  // the parser's text: the visitor may move from it

  bool is_number() const {
    return kind == Kind::Integer || kind == Kind::Unsigned || kind == Kind::Float;
  }
  // A number of any kind, as a double (0 for anything else).
  double as_double() const {
    if (kind == Kind::Integer) return static_cast<double>(integer);
    if (kind == Kind::Unsigned) return static_cast<double>(unsigned_integer);
    return kind == Kind::Float ? floating : 0;
  }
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

// Follows the parser through the open containers: the keys seen in each open object and the
// place of the value being read, so that a key given twice is known with its path.
class KeyTracker {
 public:
  // A value (scalar or container) begins at the current place.
  void value() {
    if (!frames_.empty() && !frames_.back().object) frames_.back().index = frames_.back().next++;
  }
  void open(bool object) {
    value();
    frames_.emplace_back().object = object;
  }
  void close() { frames_.pop_back(); }
  // A key of the innermost object: false when that object had it already.
  bool key(const std::string& k) {
    Frame& top = frames_.back();
    top.key = k;
    return top.keys.insert(k).second;
  }
  // The path of the member whose key came last.
  JsonPath path() const {
    JsonPath out;
    out.reserve(frames_.size());
    for (const Frame& f : frames_) out.push_back(f.object ? f.key : std::to_string(f.index));
    return out;
  }

 private:
  struct Frame {
    bool object = false;
    std::string key;   // object: the key of the member being read
    size_t index = 0;  // array: the index of the element being read
    size_t next = 0;   // array: the index of the next element
    std::unordered_set<std::string> keys;
  };
  std::vector<Frame> frames_;
};

// The library's own tree builder behind a depth count and, when keys given twice matter, a
// key tracker: a container that would open below the bound stops the parse instead.
template <class Json>
class TreeSax {
 public:
  TreeSax(Json& root, const JsonReadOptions& options, std::vector<JsonPath>* noted)
      : dom_(root, /*allow_exceptions=*/false),
        options_(options),
        noted_(noted),
        tracking_(noted != nullptr || options.refuse_duplicate_keys) {}

  bool null() {
    scalar();
    return dom_.null();
  }
  bool boolean(bool v) {
    scalar();
    return dom_.boolean(v);
  }
  bool number_integer(typename Json::number_integer_t v) {
    scalar();
    return dom_.number_integer(v);
  }
  bool number_unsigned(typename Json::number_unsigned_t v) {
    scalar();
    return dom_.number_unsigned(v);
  }
  bool number_float(typename Json::number_float_t v, const typename Json::string_t& s) {
    scalar();
    return dom_.number_float(v, s);
  }
  bool string(typename Json::string_t& v) {
    scalar();
    return dom_.string(v);
  }
  bool binary(typename Json::binary_t& v) {
    scalar();
    return dom_.binary(v);
  }
  bool start_object(std::size_t n) {
    if (!enter(true)) return false;
    return dom_.start_object(n);
  }
  bool key(typename Json::string_t& k) {
    if (tracking_ && !keys_.key(k)) {
      if (options_.refuse_duplicate_keys) {
        error_ = "key given twice at " + json_pointer(keys_.path());
        return false;
      }
      if (noted_) noted_->push_back(keys_.path());
    }
    return dom_.key(k);
  }
  bool end_object() {
    leave();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    if (!enter(false)) return false;
    return dom_.start_array(n);
  }
  bool end_array() {
    leave();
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
  void scalar() {
    if (tracking_) keys_.value();
  }
  bool enter(bool object) {
    if (++depth_ > options_.max_depth) {
      too_deep_ = true;
      return false;
    }
    if (tracking_) keys_.open(object);
    return true;
  }
  void leave() {
    --depth_;
    if (tracking_) keys_.close();
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  const JsonReadOptions& options_;
  std::vector<JsonPath>* noted_;
  bool tracking_;
  KeyTracker keys_;
  size_t depth_ = 0;
  bool too_deep_ = false;
  std::string error_;
};

// Runs the library's SAX parse of `text` with `sax`; a fault becomes the reader's error.
template <class Json, class Sax>
std::expected<void, JsonReadError> run_sax(std::string_view text, Sax& sax, size_t max_depth) {
  try {
    if (Json::sax_parse(text, &sax)) return {};
  } catch (const std::exception& e) {
    // Only running out of memory gets here: parse faults come to parse_error.
    return std::unexpected(JsonReadError{without_tag(e.what())});
  }
  if (sax.too_deep())
    return std::unexpected(JsonReadError{depth_fault(text, max_depth), /*too_deep=*/true});
  return std::unexpected(JsonReadError{sax.error()});
}

template <class Json>
std::expected<Json, JsonReadError> read_tree(std::string_view text, const JsonReadOptions& options,
                                             std::vector<JsonPath>* noted) {
  Json root;
  TreeSax<Json> sax(root, options, noted);
  if (auto read = run_sax<Json>(text, sax, options.max_depth); !read)
    return std::unexpected(std::move(read.error()));
  return root;
}

// Hands each object element of the top-level array to the visitor, member by member.
template <class Visitor>
class ListSax {
 public:
  ListSax(Visitor& visitor, size_t max_depth) : visitor_(visitor), max_depth_(max_depth) {}

  bool null() { return scalar(JsonScalar{}); }
  bool boolean(bool v) {
    return scalar(JsonScalar{.kind = JsonScalar::Kind::Boolean, .boolean = v});
  }
  bool number_integer(int64_t v) {
    return scalar(JsonScalar{.kind = JsonScalar::Kind::Integer, .integer = v});
  }
  bool number_unsigned(uint64_t v) {
    return scalar(JsonScalar{.kind = JsonScalar::Kind::Unsigned, .unsigned_integer = v});
  }
  bool number_float(double v, const std::string&) {
    return scalar(JsonScalar{.kind = JsonScalar::Kind::Float, .floating = v});
  }
  bool string(std::string& v) {
    return scalar(JsonScalar{.kind = JsonScalar::Kind::String, .string = &v});
  }
  bool binary(nlohmann::json::binary_t&) { return scalar(JsonScalar{}); }
  bool start_object(size_t) {
    if (depth_ == 0) return not_a_list();
    if (depth_ == 1) {
      in_record_ = true;
      visitor_.record_begin();
    }
    return open();
  }
  bool key(std::string& k) {
    if (depth_ == 2 && in_record_) key_ = k;
    return true;
  }
  bool end_object() {
    if (--depth_ == 1 && in_record_) {
      in_record_ = false;
      visitor_.record_end();
    }
    return true;
  }
  bool start_array(size_t) {
    if (depth_ == 0) listed_ = true;
    return open();
  }
  bool end_array() {
    --depth_;
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    error_ = without_tag(ex.what());
    return false;
  }

  bool listed() const { return listed_; }
  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }

 private:
  bool not_a_list() {
    error_ = "not a list";
    return false;
  }
  bool open() {
    if (depth_ == 2 && in_record_) {
      JsonScalar container{.kind = JsonScalar::Kind::Container};
      visitor_.member(key_, container);
    }
    if (++depth_ > max_depth_) {
      too_deep_ = true;
      return false;
    }
    return true;
  }
  bool scalar(JsonScalar s) {
    if (depth_ == 0) return not_a_list();
    if (depth_ == 2 && in_record_) visitor_.member(key_, s);
    return true;
  }

  Visitor& visitor_;
  size_t max_depth_;
  size_t depth_ = 0;
  bool listed_ = false;
  bool in_record_ = false;
  std::string key_;
  bool too_deep_ = false;
  std::string error_;
};

}  // namespace json_reader_detail

// Reads one JSON value from `text` (white space around it allowed, nothing else after it).
// Nothing of a level below `options.max_depth` is built.
template <class Json = nlohmann::json>
std::expected<Json, JsonReadError> parse_json_bounded(std::string_view text,
                                                      const JsonReadOptions& options = {}) {
  return json_reader_detail::read_tree<Json>(text, options, nullptr);
}

// As parse_json_bounded (a key given twice is never refused here), and the path of every key
// given twice, for a reader that refuses only the members it reads.
template <class Json = nlohmann::json>
std::expected<JsonWithDuplicates<Json>, JsonReadError> parse_json_with_duplicates(
    std::string_view text, size_t max_depth = kMaxJsonDepth) {
  JsonWithDuplicates<Json> out;
  auto value =
      json_reader_detail::read_tree<Json>(text, JsonReadOptions{max_depth, false}, &out.duplicates);
  if (!value) return std::unexpected(std::move(value.error()));
  out.value = std::move(*value);
  return out;
}

// A list of records too large for a tree (pasted cookie lists of 200,000 cookies): the top-level
// value must be an array; each element that is an object is handed to `visitor` as it is read,
// `record_begin()`, then `member(key, value)` for each member in text order (a key given twice
// comes twice), then `record_end()`; other elements are skipped. Memory holds one member at a
// time. Stops at the first fault: what the visitor was handed before it stays handed.
template <class Visitor>
std::expected<void, JsonReadError> read_json_list(std::string_view text, Visitor& visitor,
                                                  size_t max_depth = kMaxJsonDepth) {
  json_reader_detail::ListSax<Visitor> sax(visitor, max_depth);
  auto read = json_reader_detail::run_sax<nlohmann::json>(text, sax, max_depth);
  if (read && !sax.listed()) return std::unexpected(JsonReadError{"not a list"});
  return read;
}

}  // namespace ovik
