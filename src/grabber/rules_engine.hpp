// The rule engine: checks a rule and compiles its conditions once, then tests them against the
// facts of one link at a time; also reads size texts ("1.5 GB") and fills the package and folder
// templates of packager rules.
//
// Patterns a person writes are compiled with RE2 under a memory cap, so matching is linear in the
// text and no rule can stall the grabber. Nothing here touches the store or keeps state between
// calls; the only shared object is the compiled size expression, built once and read-only after.
// Every function may be called from any thread; a CompiledRule is a value (its patterns are
// immutable and shared between copies).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "grabber/rules.hpp"
#include "store/package_words.hpp"

namespace re2 {
class RE2;
}

namespace ovik {

// Made for every "size" condition: true when the size is strictly above (greater) or below bytes.
struct SizeBound {
  int64_t bytes = 0;
  bool greater = false;  // "gt"; false for "lt"
};

// Every other condition. For "is", "is_not" and "contains" the value is already lower-cased;
// for "matches" and "regex" it is as typed and `pattern` holds the compiled expression.
struct TextTest {
  Field field = Field::Name;
  Op op = Op::Is;
  std::string value;
  std::shared_ptr<const re2::RE2> pattern;
};

using CompiledCondition = std::variant<SizeBound, TextTest>;

struct CompiledRule {
  Rule rule;                                  // the whole rule as it was compiled
  std::vector<CompiledCondition> conditions;  // one per condition, in the rule's order
};

// What the conditions of a rule look at for one link.
struct LinkFacts {
  std::optional<int64_t> size;  // bytes; absent while unknown
  std::string url;
  std::string host;                  // lower case
  std::string name;                  // file name
  std::optional<LinkSource> source;  // absent when the link's package is not known: text ""
  std::optional<std::string> page;   // the page the link was found on
};

// Checks the conditions in order and stops at the first that is wrong; the message is the
// sentence the person sees ("Condition 2: type a value to compare with"). Enabled or not, and
// whatever its kind, name and actions, a rule compiles the same way.
Result<CompiledRule> compile_rule(const Rule& rule);

// The enabled rules that compile, in the order given; the others are left out without a word
// (a stored rule that no longer compiles simply takes no part).
std::vector<CompiledRule> compile_rules(const std::vector<Rule>& rules);

// One result per condition, in order; every condition is tested. The rule matches when all are
// true. A fact the link lacks (no size, no page) makes a size test false and the page text empty.
std::vector<bool> evaluate_conditions(const std::vector<CompiledCondition>& conditions,
                                      const LinkFacts& facts);

// "50", "50mb", "1.5 GB", " 2 t ": a number with an optional fraction and a binary unit
// (b, k/kb, m/mb, g/gb, t/tb in any case). Bytes are cut towards zero and held at 2^63 - 1.
// None for anything else ("1,5 GB", "1e3", "50 MiB", "-5").
std::optional<int64_t> parse_size(std::string_view text);

// Replaces every "{host}", then every "{base}", then every "{ext}" with the link's host, base
// name and extension; other text, braces included, stays as it is. Each value goes in as one safe
// file-name component (sanitize_file_name): separators become "_", and a value that leaves nothing,
// such as "..", becomes "_"; a missing extension stays empty.
std::string fill_name_template(std::string_view tmpl, const LinkFacts& facts);

// The lower-cased extension of the facts' file name (after the last "/" or "\\"); empty when the
// name has no full stop, starts with its only one (".profile") or is "..".
std::string link_ext(const LinkFacts& facts);

}  // namespace ovik
