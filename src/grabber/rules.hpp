// Rule records and the JSON in which they travel and are stored.
//
// A rule (packager, filter or view) is a list of conditions that must all hold and, for packager
// rules, the actions applied to matching links. This file is the one definition of that format:
// the object form exchanged with the front end, and the two compact texts the `rules` table keeps
// in its conditions and actions columns. It only converts values: no storage, no compilation
// (that is rules_engine.hpp), no state. Every function may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "store/vocabulary.hpp"

namespace ovik {

// What a condition looks at; stored and exchanged as the lower-case word of each.
enum class Field { Host, Name, Ext, Size, Url, Page, Source };
// How it compares; "is_not" and the rest are stored as written in op_word().
enum class Op { Is, IsNot, Contains, Matches, Regex, Gt, Lt };

std::string_view field_word(Field f);
std::string_view op_word(Op op);
// The exact word, case-sensitive; none for any other text.
std::optional<Field> field_from_word(std::string_view word);
std::optional<Op> op_from_word(std::string_view word);

struct Condition {
  Field field = Field::Name;
  Op op = Op::Is;
  std::string value;  // as the person typed it; for "size" a text such as "50 MB"

  bool operator==(const Condition&) const = default;
};

// What a packager rule sets. Absent (nullopt) and present-but-empty are different: the front end
// sends null for a field left empty.
struct Actions {
  std::optional<std::string> package;  // name template: {host}, {base}, {ext}
  std::optional<std::string> folder;   // folder template, same placeholders
  std::optional<int64_t> priority;     // 2 Highest .. -2 Lowest; range checked by the save command
  std::optional<bool> extract;         // unpack always / never / follow the setting

  bool all_absent() const { return !package && !folder && !priority && !extract; }
  bool operator==(const Actions&) const = default;
};

enum class RuleKind { Packager, Filter, View };

inline constexpr Vocabulary<RuleKind, 3> kRuleKinds{{{
    {RuleKind::Packager, "packager"},
    {RuleKind::Filter, "filter"},
    {RuleKind::View, "view"},
}}};

// JSON carries the word, never the enum's number.
template <typename J>
void to_json(J& j, RuleKind k) {
  j = std::string(kRuleKinds.text(k));
}

struct Rule {
  std::string id;  // empty until the store first saves the rule
  // None for a record whose kind is not exactly one of the words: it still reads, and the save
  // command refuses it. A stored rule always has one.
  std::optional<RuleKind> kind;
  std::string name;
  bool enabled = true;
  int64_t sort_order = 0;
  std::vector<Condition> conditions;  // all must hold
  Actions actions;                    // used by packager rules only

  bool operator==(const Rule&) const = default;
};

// Object forms, keys in record order; absent actions (and a rule without a kind) are written as
// null, never left out.
nlohmann::ordered_json condition_to_json(const Condition& c);
nlohmann::ordered_json actions_to_json(const Actions& a);
nlohmann::ordered_json rule_to_json(const Rule& r);

// Reads the object form. Refuses a missing required key, a value of the wrong type, a number
// with a fraction or exponent or beyond 64 bits where an integer is due, and a field or operator
// word that is not exactly one of the listed ones; the message names the key or the word. Keys
// that are not listed are ignored. A parsed value cannot show keys that were given twice: text
// from outside goes through rule_from_json_text, which also refuses those.
Result<Rule> rule_from_json(const nlohmann::json& value);
Result<Rule> rule_from_json(const nlohmann::ordered_json& value);
Result<Rule> rule_from_json_text(std::string_view text);

// The stored texts: compact JSON. Never fail: a record that cannot be written (text that is not
// UTF-8) gives "[]" or "{}", which read back as no conditions and all actions absent.
std::string serialize_conditions(const std::vector<Condition>& conditions);
std::string serialize_actions(const Actions& actions);

// Read the stored texts under the same rules as rule_from_json_text. A text that does not read
// as a whole gives no conditions (never the readable part of a list) or all actions absent.
std::vector<Condition> parse_conditions(std::string_view text);
Actions parse_actions(std::string_view text);

}  // namespace ovik
