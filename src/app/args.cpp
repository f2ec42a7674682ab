#include "app/args.hpp"

#include <set>

namespace ovik::app {

namespace {

using json = nlohmann::json;

// Builds the value like nlohmann's own parser does, but remembers keys given twice in one
// object; the standard parser keeps the last one silently.
class DuplicateAwareSax {
 public:
  explicit DuplicateAwareSax(ParsedArgs& out) : out_(out) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool b) { return put(json(b)); }
  bool number_integer(json::number_integer_t n) { return put(json(n)); }
  bool number_unsigned(json::number_unsigned_t n) { return put(json(n)); }
  bool number_float(json::number_float_t n, const std::string&) { return put(json(n)); }
  bool string(std::string& s) { return put(json(std::move(s))); }
  bool binary(json::binary_t& b) { return put(json(std::move(b))); }

  bool start_object(std::size_t) {
    json* slot = put_slot(json::object());
    stack_.push_back({slot, {}, {}});
    return true;
  }
  bool key(std::string& k) {
    Frame& f = stack_.back();
    if (stack_.size() == 1) top_key_ = k;
    if (!f.keys.insert(k).second) {
      // The first duplicate under a top-level key decides its decode failure.
      out_.duplicates.emplace(top_key_, k);
    }
    f.pending_key = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    json* slot = put_slot(json::array());
    stack_.push_back({slot, {}, {}});
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    failed_ = true;
    return false;
  }

  bool failed() const { return failed_; }
  json& root() { return root_; }

 private:
  struct Frame {
    json* container;
    std::set<std::string> keys;
    std::string pending_key;
  };

  json* put_slot(json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& f = stack_.back();
    if (f.container->is_array()) {
      f.container->push_back(std::move(v));
      return &f.container->back();
    }
    json& slot = (*f.container)[f.pending_key];
    slot = std::move(v);
    return &slot;
  }
  bool put(json v) {
    put_slot(std::move(v));
    return true;
  }

  ParsedArgs& out_;
  json root_;
  std::vector<Frame> stack_;
  std::string top_key_;
  bool failed_ = false;
};

}  // namespace

ParsedArgs parse_args(std::string_view text) {
  ParsedArgs out;
  if (text.empty()) return out;
  DuplicateAwareSax sax(out);
  bool ok = json::sax_parse(text, &sax);
  if (!ok || sax.failed() || !sax.root().is_object()) return ParsedArgs{};
  out.values = std::move(sax.root());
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
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<uint64_t>());
    case json::value_t::number_float:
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
