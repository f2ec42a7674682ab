/*
 * Converts rules between their records and JSON, in both directions, and refuses input that
 * doesn't fit the format instead of repairing it. Incoming text is first parsed together with the
 * positions of repeated keys, then read from the outside in: the rule, its conditions and its
 * actions, through one small reader that ties each error to its place. The first error ends the
 * reading and is handed up as a message, except for the stored column texts, where it turns into
 * an empty result. Writing builds ordered objects, so the order of the assignments is the order of
 * the keys in the text. Nothing is kept between calls.
 */
#include "grabber/rules.hpp"

#include <array>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/json_reader.hpp"

namespace ovik {

namespace {

using OJ = nlohmann::ordered_json;

// The one source for both directions and for the list of words in error messages. Lookups scan it,
// so the order matters only for that list; an enumerator added to Field needs an entry here and a
// larger array size, or it would be written as an empty word that doesn't read back.
constexpr std::array<std::pair<Field, std::string_view>, 7> kFieldWords{{
    {Field::Host, "host"},
    {Field::Name, "name"},
    {Field::Ext, "ext"},
    {Field::Size, "size"},
    {Field::Url, "url"},
    {Field::Page, "page"},
    {Field::Source, "source"},
}};

constexpr std::array<std::pair<Op, std::string_view>, 7> kOpWords{{
    {Op::Is, "is"},
    {Op::IsNot, "is_not"},
    {Op::Contains, "contains"},
    {Op::Matches, "matches"},
    {Op::Regex, "regex"},
    {Op::Gt, "gt"},
    {Op::Lt, "lt"},
}};

// Gives an empty view for a value that has no entry.
template <class E, size_t N>
std::string_view word_of(const std::array<std::pair<E, std::string_view>, N>& words, E e) {
  for (const auto& [value, word] : words)
    if (value == e) return word;
  return {};
}

// Compares whole words byte for byte, so "Host" or "host " finds nothing.
template <class E, size_t N>
std::optional<E> from_word(const std::array<std::pair<E, std::string_view>, N>& words,
                           std::string_view w) {
  for (const auto& [value, word] : words)
    if (word == w) return value;
  return std::nullopt;
}

template <class E, size_t N>
std::string word_list(const std::array<std::pair<E, std::string_view>, N>& words) {
  std::string out;
  for (const auto& [value, word] : words) {
    if (!out.empty()) out += ", ";
    out += fmt::format("\"{}\"", word);
  }
  return out;
}

// --- Strict text reading -------------------------------------------------------------------
//
// The readers below must refuse a listed key given twice, so text is read with the JSON
// pointer of every member that appeared more than once. Whether that matters is decided by the
// reader, which knows which keys are listed at which level.

using DupKeys = std::set<std::string, std::less<>>;

// The pointers in `dups` count from the root of `value`, so a reader must be given the path of its
// object from that same root.
struct StrictDoc {
  OJ value;
  DupKeys dups;
};

// A repeated key is not an error yet: it is only recorded, and a repeated key that no reader looks
// up does no harm.
Result<StrictDoc> parse_strict(std::string_view text) {
  auto read = parse_json_with_duplicates<OJ>(text);
  if (!read) return fail(AppError::other(std::move(read.error().text)));
  StrictDoc doc{std::move(read->value), {}};
  for (const JsonPath& path : read->duplicates) doc.dups.insert(json_pointer(path));
  return doc;
}

// --- Readers ---------------------------------------------------------------------------------

// One JSON object being read: its listed members are looked up through here so that a missing,
// repeated or mistyped member fails with a message naming it. `where` prefixes every message
// with the position of the object inside the rule.
template <class J>
class ObjectReader {
 public:
  // Keeps references to the object and the set of repeated keys, so both must outlive the reader.
  // `path` is the object's JSON pointer, empty for the root, and serves the lookup of repeated
  // keys; `where` is the wording for people.
  ObjectReader(const J& obj, std::string path, std::string where, const DupKeys& dups)
      : obj_(obj), path_(std::move(path)), where_(std::move(where)), dups_(dups) {}

  const std::string& path() const { return path_; }

  // The member, or nullptr when the key is missing.
  Result<const J*> find(std::string_view key) const {
    // Checked before the lookup because the parsed object holds one member per key and can't show
    // the repetition. For the second condition, path "/conditions/1" and key "op" give
    // "/conditions/1/op"; if that is in the set, the message reads: condition 2: "op" is given
    // twice.
    if (dups_.contains(path_ + json_pointer({std::string(key)})))
      return refuse(fmt::format("\"{}\" is given twice", key));
    auto it = obj_.find(key);
    if (it == obj_.end()) return nullptr;
    // Points into the object being read, so the pointer is good only as long as that object is.
    return &*it;
  }

  Result<const J*> required(std::string_view key) const {
    auto v = find(key);
    // Two levels: `v` tells whether the lookup worked, `*v` whether the key was there. A JSON null
    // counts as present here and is refused later by the type check.
    if (v && !*v) return refuse(fmt::format("\"{}\" is missing", key));
    return v;
  }

  Result<std::string> string(std::string_view key) const {
    auto v = required(key);
    if (!v) return fail(v.error());
    return as_string(key, **v);
  }

  Result<bool> boolean(std::string_view key) const {
    auto v = required(key);
    if (!v) return fail(v.error());
    return as_bool(key, **v);
  }

  Result<int64_t> integer(std::string_view key) const {
    auto v = required(key);
    if (!v) return fail(v.error());
    return as_integer(key, **v);
  }

  // Missing and null are both absent.
  template <class T>
  Result<std::optional<T>> optional(std::string_view key,
                                    Result<T> (ObjectReader::*as)(std::string_view, const J&)
                                        const) const {
    auto v = find(key);
    if (!v) return fail(v.error());
    // A missing key gives a null pointer, so it must be tested before the value is looked at. An
    // empty string is neither missing nor null and stays a present value.
    if (!*v || (*v)->is_null()) return std::optional<T>{};
    // `as` is one of the as_ methods below, so optional members get the same type checks and
    // messages as required ones.
    auto got = (this->*as)(key, **v);
    if (!got) return fail(got.error());
    return std::optional<T>{std::move(*got)};
  }

  Result<std::string> as_string(std::string_view key, const J& v) const {
    if (!v.is_string()) return refuse(fmt::format("\"{}\" must be a string", key));
    return v.template get<std::string>();
  }

  Result<bool> as_bool(std::string_view key, const J& v) const {
    if (!v.is_boolean()) return refuse(fmt::format("\"{}\" must be true or false", key));
    return v.template get<bool>();
  }

  // Only numbers written as whole numbers that fit in 64 signed bits: 1.0 and 1e3 are refused.
  Result<int64_t> as_integer(std::string_view key, const J& v) const {
    // Asked first because the library also calls unsigned numbers integers. 9223372036854775807
    // passes; 9223372036854775808 is unsigned but too large, skips the signed branch and is
    // refused below instead of wrapping to a negative number.
    if (v.is_number_unsigned()) {
      auto u = v.template get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return static_cast<int64_t>(u);
    } else if (v.is_number_integer()) {
      return v.template get<int64_t>();
    }
    return refuse(fmt::format("\"{}\" must be a whole number within 64 bits", key));
  }

  std::unexpected<AppError> refuse(std::string what) const {
    return fail(AppError::other(where_ + what));
  }

 private:
  const J& obj_;
  std::string path_;
  std::string where_;
  const DupKeys& dups_;
};

// A missing or mistyped member keeps its own message; only a string outside the table gets the one
// that lists the accepted words.
template <class J, class E, size_t N>
Result<E> read_word(const ObjectReader<J>& r, std::string_view key,
                    const std::array<std::pair<E, std::string_view>, N>& words) {
  auto text = r.string(key);
  if (!text) return fail(text.error());
  if (auto e = from_word(words, *text)) return *e;
  return r.refuse(
      fmt::format("\"{}\" must be one of {}, not \"{}\"", key, word_list(words), *text));
}

template <class J>
Result<Condition> read_condition(const J& v, std::string path, std::string where,
                                 const DupKeys& dups) {
  // `where` is still needed here, so it is moved into the reader only afterwards.
  if (!v.is_object()) return fail(AppError::other(where + "a condition must be an object"));
  ObjectReader<J> r(v, std::move(path), std::move(where), dups);
  Condition c;
  auto field = read_word(r, "field", kFieldWords);
  if (!field) return fail(field.error());
  auto op = read_word(r, "op", kOpWords);
  if (!op) return fail(op.error());
  // Any string is accepted, even an empty one or a size that can't be read; whether it makes sense
  // for the field and operator is decided when the rule is compiled.
  auto value = r.string("value");
  if (!value) return fail(value.error());
  return Condition{*field, *op, std::move(*value)};
}

template <class J>
Result<std::vector<Condition>> read_conditions(const J& v, const std::string& path,
                                               const DupKeys& dups) {
  if (!v.is_array()) return fail(AppError::other("\"conditions\" must be a list"));
  std::vector<Condition> out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    // The path counts from 0, as JSON pointers do, and the message from 1, as people do: the first
    // entry is "/conditions/0" and "condition 1: ".
    auto c = read_condition(v[i], fmt::format("{}/{}", path, i),
                            fmt::format("condition {}: ", i + 1), dups);
    // One unreadable condition fails the whole list. Dropping just that one would leave a rule
    // that matches more links than intended.
    if (!c) return fail(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

template <class J>
Result<Actions> read_actions(const J& v, std::string path, const DupKeys& dups) {
  if (!v.is_object()) return fail(AppError::other("\"actions\" must be an object"));
  using R = ObjectReader<J>;
  R r(v, std::move(path), "actions: ", dups);
  Actions a;
  auto package = r.template optional<std::string>("package", &R::as_string);
  if (!package) return fail(package.error());
  auto folder = r.template optional<std::string>("folder", &R::as_string);
  if (!folder) return fail(folder.error());
  // Any 64-bit whole number passes; the range of priorities is not checked here.
  auto priority = r.template optional<int64_t>("priority", &R::as_integer);
  if (!priority) return fail(priority.error());
  auto extract = r.template optional<bool>("extract", &R::as_bool);
  if (!extract) return fail(extract.error());
  return Actions{std::move(*package), std::move(*folder), *priority, *extract};
}

// Members are read in a fixed order, so a rule with several mistakes reports the first in that
// order, whatever the order in the text.
template <class J>
Result<Rule> read_rule(const J& v, const DupKeys& dups) {
  if (!v.is_object()) return fail(AppError::other("a rule must be an object"));
  ObjectReader<J> r(v, "", "", dups);
  Rule rule;
  auto id = r.string("id");
  if (!id) return fail(id.error());
  auto kind = r.string("kind");
  if (!kind) return fail(kind.error());
  auto name = r.string("name");
  if (!name) return fail(name.error());
  auto enabled = r.boolean("enabled");
  if (!enabled) return fail(enabled.error());
  auto sort_order = r.integer("sortOrder");
  if (!sort_order) return fail(sort_order.error());
  auto conditions_value = r.required("conditions");
  if (!conditions_value) return fail(conditions_value.error());
  auto conditions = read_conditions(**conditions_value, "/conditions", dups);
  if (!conditions) return fail(conditions.error());
  // The key may be left out, which leaves all actions absent, but a null is present and is refused
  // by read_actions as not being an object.
  auto actions_value = r.find("actions");
  if (!actions_value) return fail(actions_value.error());
  Actions actions;
  if (*actions_value) {
    auto read = read_actions(**actions_value, "/actions", dups);
    if (!read) return fail(read.error());
    actions = std::move(*read);
  }
  // An unknown kind does not fail the reading: the rule is returned with no kind.
  return Rule{std::move(*id), kRuleKinds.parse(*kind), std::move(*name),  *enabled,
              *sort_order,    std::move(*conditions),  std::move(actions)};
}

// For a rule's kind the conversion goes through the to_json overload in the header, which writes
// the word.
template <class T>
OJ optional_to_json(const std::optional<T>& v) {
  return v ? OJ(*v) : OJ(nullptr);
}

}  // namespace

std::string_view field_word(Field f) {
  return word_of(kFieldWords, f);
}
std::string_view op_word(Op op) {
  return word_of(kOpWords, op);
}
std::optional<Field> field_from_word(std::string_view word) {
  return from_word(kFieldWords, word);
}
std::optional<Op> op_from_word(std::string_view word) {
  return from_word(kOpWords, word);
}

OJ condition_to_json(const Condition& c) {
  OJ j = OJ::object();
  j["field"] = field_word(c.field);
  j["op"] = op_word(c.op);
  j["value"] = c.value;
  return j;
}

OJ actions_to_json(const Actions& a) {
  OJ j = OJ::object();
  j["package"] = optional_to_json(a.package);
  j["folder"] = optional_to_json(a.folder);
  j["priority"] = optional_to_json(a.priority);
  j["extract"] = optional_to_json(a.extract);
  return j;
}

static OJ conditions_to_json(const std::vector<Condition>& conditions) {
  // Starts as an array so that an empty list is written as "[]"; a default value would be written
  // as "null", which read_conditions refuses.
  OJ j = OJ::array();
  for (const auto& c : conditions) j.push_back(condition_to_json(c));
  return j;
}

OJ rule_to_json(const Rule& r) {
  OJ j = OJ::object();
  j["id"] = r.id;
  // A missing kind is written as null, and read_rule refuses that because it requires a string.
  j["kind"] = optional_to_json(r.kind);
  j["name"] = r.name;
  j["enabled"] = r.enabled;
  j["sortOrder"] = r.sort_order;
  j["conditions"] = conditions_to_json(r.conditions);
  j["actions"] = actions_to_json(r.actions);
  return j;
}

// The set of repeated keys is empty because a parsed value no longer shows them. The temporary
// lasts until read_rule has returned, which is as long as the readers refer to it.
Result<Rule> rule_from_json(const nlohmann::json& value) {
  return read_rule(value, DupKeys{});
}
Result<Rule> rule_from_json(const OJ& value) {
  return read_rule(value, DupKeys{});
}

Result<Rule> rule_from_json_text(std::string_view text) {
  auto doc = parse_strict(text);
  if (!doc) return fail(doc.error());
  return read_rule(doc->value, doc->dups);
}

// dump() throws on text that is not valid UTF-8, so a single such value turns the whole list into
// "[]".
std::string serialize_conditions(const std::vector<Condition>& conditions) {
  try {
    return conditions_to_json(conditions).dump();
  } catch (const nlohmann::json::exception&) {
    return "[]";
  }
}

std::string serialize_actions(const Actions& actions) {
  try {
    return actions_to_json(actions).dump();
  } catch (const nlohmann::json::exception&) {
    return "{}";
  }
}

// The list itself is the root here, so the path is empty and a repeated key is found under
// "/0/field", not "/conditions/0/field". The error message is dropped: the caller can't tell an
// unreadable text from an empty list.
std::vector<Condition> parse_conditions(std::string_view text) {
  auto doc = parse_strict(text);
  if (!doc) return {};
  auto read = read_conditions(doc->value, "", doc->dups);
  return read ? std::move(*read) : std::vector<Condition>{};
}

// "{}" reads as all actions absent, the same result as a text that fails to read.
Actions parse_actions(std::string_view text) {
  auto doc = parse_strict(text);
  if (!doc) return {};
  auto read = read_actions(doc->value, "", doc->dups);
  return read ? std::move(*read) : Actions{};
}

}  // namespace ovik
