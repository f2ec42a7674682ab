#include "grabber/rules_engine.hpp"

#include <charconv>
#include <limits>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>
#include <re2/re2.h>

#include "core/host_pattern.hpp"
#include "core/unicode.hpp"
#include "grabber/links.hpp"
#include "net/file_names.hpp"

namespace ovik {

namespace {

// Compiled-size caps handed to RE2 (its max_mem also bounds the matcher's caches, which fall
// back to a slower linear scan when full). Wildcards get the larger one since they are built
// from long literal names.
constexpr int64_t kWildcardMaxMem = 10 * 1024 * 1024;
constexpr int64_t kRegexMaxMem = 1024 * 1024;

// Full lower case of each character on its own. Lowering a whole text turns a word-final
// capital sigma into "ς" but a lone one into "σ", so a value would stop matching the field
// that holds it; one character at a time both sides lower alike.
std::string lower_each_char(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::string one;
  for (size_t pos = 0; pos < s.size();) {
    auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
      out += (b >= 'A' && b <= 'Z') ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b);
      ++pos;
      continue;
    }
    one.clear();
    append_utf8(one, next_scalar(s, pos));
    out += unicode_lower(one);
  }
  return out;
}

std::string condition_error(size_t number, std::string_view what) {
  return fmt::format("Condition {}: {}", number, what);
}

// "*" any run, "?" one character, everything else literal; anchored so the whole text must fit.
std::string wildcard_pattern(std::string_view value) {
  std::string out = "^";
  std::string literal;
  auto flush = [&] {
    out += RE2::QuoteMeta(literal);
    literal.clear();
  };
  for (char c : value) {
    if (c == '*') {
      flush();
      out += ".*";
    } else if (c == '?') {
      flush();
      out += ".";
    } else {
      literal += c;
    }
  }
  flush();
  out += "$";
  return out;
}

std::shared_ptr<const RE2> compile_pattern(const std::string& pattern, int64_t max_mem) {
  RE2::Options options;
  options.set_case_sensitive(false);
  options.set_log_errors(false);  // failures are reported to the person, not to stderr
  options.set_max_mem(max_mem);
  return std::make_shared<const RE2>(pattern, options);
}

Result<CompiledCondition> compile_condition(const Condition& c, size_t number) {
  if (trim_unicode_space(c.value).empty())
    return fail(AppError::other(condition_error(number, "type a value to compare with")));

  if (c.field == Field::Size) {
    if (c.op != Op::Gt && c.op != Op::Lt)
      return fail(AppError::other(
          condition_error(number, R"(size can only be compared with "more than" or "less than")")));
    auto bytes = parse_size(c.value);
    if (!bytes)
      return fail(AppError::other(condition_error(number, "write the size like 50 MB or 1.5 GB")));
    return SizeBound{*bytes, c.op == Op::Gt};
  }

  switch (c.op) {
    case Op::Matches: {
      auto re = compile_pattern(wildcard_pattern(c.value), kWildcardMaxMem);
      if (!re->ok()) return fail(AppError::other(re->error()));
      return TextTest{c.field, c.op, c.value, std::move(re)};
    }
    case Op::Regex: {
      auto re = compile_pattern(c.value, kRegexMaxMem);
      if (!re->ok())
        return fail(AppError::other(condition_error(
            number, fmt::format("that regular expression doesn't work ({})", re->error()))));
      return TextTest{c.field, c.op, c.value, std::move(re)};
    }
    case Op::Gt:
    case Op::Lt:
      return fail(AppError::other(
          condition_error(number, R"("more than" and "less than" only work with size)")));
    case Op::Is:
    case Op::IsNot:
    case Op::Contains:
      break;
  }
  return TextTest{c.field, c.op, lower_each_char(c.value), nullptr};
}

// The text a condition on `field` looks at; `ext` holds the extension when that is asked for.
std::string_view field_text(Field field, const LinkFacts& f, std::string& ext) {
  switch (field) {
    case Field::Host:
      return f.host;
    case Field::Name:
      return f.name;
    case Field::Ext:
      ext = link_ext(f);
      return ext;
    case Field::Url:
      return f.url;
    case Field::Page:
      return f.page ? std::string_view(*f.page) : std::string_view();
    case Field::Source:
      return f.source ? kLinkSources.text(*f.source) : std::string_view();
    case Field::Size:
      break;  // always compiled into a SizeBound
  }
  return {};
}

bool text_is(const TextTest& t, std::string_view text) {
  if (t.field == Field::Host) return host_matches(lower_each_char(text), t.value);
  // Leading full stops are dropped so ".mkv" and "mkv" name the same extension.
  std::string_view value = t.value;
  value.remove_prefix(std::min(value.find_first_not_of('.'), value.size()));
  return lower_each_char(text) == value;
}

bool test_text(const TextTest& t, const LinkFacts& facts) {
  std::string ext;
  std::string_view text = field_text(t.field, facts, ext);
  switch (t.op) {
    case Op::Is:
      return text_is(t, text);
    case Op::IsNot:
      return !text_is(t, text);
    case Op::Contains:
      return lower_each_char(text).find(t.value) != std::string::npos;
    case Op::Matches:
    case Op::Regex:
      return t.pattern && RE2::PartialMatch(text, *t.pattern);
    case Op::Gt:
    case Op::Lt:
      break;  // refused by compile_condition
  }
  return false;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos)) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Compiled on first use and shared; PCRE2 because \d and \s must be Unicode classes here.
const pcre2_code* size_expression() {
  static const pcre2_code* const code = [] {
    static constexpr char kPattern[] = R"((?i)^\s*(\d+(?:\.\d+)?)\s*(b|kb|k|mb|m|gb|g|tb|t)?\s*$)";
    int error = 0;
    PCRE2_SIZE offset = 0;
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED,
                         PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
  }();
  return code;
}

std::optional<double> read_number(std::string_view digits) {
  double v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Digits of other scripts pass the expression but are no number.
  if (end != digits.data() + digits.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large reads as infinity (held at the top below); too small as zero.
    auto whole = digits.substr(0, digits.find('.'));
    bool big = whole.find_first_not_of('0') != std::string_view::npos;
    return big ? std::numeric_limits<double>::infinity() : 0.0;
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

}  // namespace

Result<CompiledRule> compile_rule(const Rule& rule) {
  if (rule.conditions.empty()) return fail(AppError::other("Add at least one condition."));
  CompiledRule out{rule, {}};
  out.conditions.reserve(rule.conditions.size());
  for (size_t i = 0; i < rule.conditions.size(); ++i) {
    auto c = compile_condition(rule.conditions[i], i + 1);
    if (!c) return fail(c.error());
    out.conditions.push_back(std::move(*c));
  }
  return out;
}

std::vector<CompiledRule> compile_rules(const std::vector<Rule>& rules) {
  std::vector<CompiledRule> out;
  for (const auto& r : rules) {
    if (!r.enabled) continue;
    if (auto c = compile_rule(r)) out.push_back(std::move(*c));
  }
  return out;
}

std::vector<bool> evaluate_conditions(const std::vector<CompiledCondition>& conditions,
                                      const LinkFacts& facts) {
  std::vector<bool> out;
  out.reserve(conditions.size());
  for (const auto& c : conditions) {
    if (const auto* bound = std::get_if<SizeBound>(&c)) {
      out.push_back(facts.size &&
                    (bound->greater ? *facts.size > bound->bytes : *facts.size < bound->bytes));
    } else {
      out.push_back(test_text(std::get<TextTest>(c), facts));
    }
  }
  return out;
}

std::optional<int64_t> parse_size(std::string_view text) {
  const pcre2_code* re = size_expression();
  if (!re) return std::nullopt;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create_from_pattern(re, nullptr), &pcre2_match_data_free);
  if (!md) return std::nullopt;
  int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md.get(),
                       nullptr);
  if (rc < 0) return std::nullopt;  // no match, or text that is not UTF-8
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
  auto number = read_number(text.substr(ov[2], ov[3] - ov[2]));
  if (!number) return std::nullopt;

  double multiplier = 1;
  if (rc > 2 && ov[4] != PCRE2_UNSET) {
    // Caseless matching lets the Kelvin sign stand for "k"; lower case folds it back.
    std::string unit = lower_each_char(text.substr(ov[4], ov[5] - ov[4]));
    switch (unit.front()) {
      case 'k':
        multiplier = 1024.0;
        break;
      case 'm':
        multiplier = 1048576.0;
        break;
      case 'g':
        multiplier = 1073741824.0;
        break;
      case 't':
        multiplier = 1099511627776.0;
        break;
      default:
        break;  // "b"
    }
  }
  double bytes = *number * multiplier;
  // 2^63 is the first double past the largest byte count.
  if (!(bytes < 9223372036854775808.0)) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(bytes);
}

std::string fill_name_template(std::string_view tmpl, const LinkFacts& facts) {
  // Each value is one file-name component whatever the link holds: no separator, never "." or
  // "..", so a filled folder climbs no higher than its template does. A value that is there
  // but leaves nothing once made safe ("..") becomes "_"; a missing one (no extension) stays
  // empty.
  auto component = [](std::string_view value) {
    std::string safe = sanitize_file_name(value);
    return safe.empty() && !value.empty() ? std::string("_") : safe;
  };
  std::string out(tmpl);
  replace_all(out, "{host}", component(facts.host));
  replace_all(out, "{base}", component(base_name(facts.name)));
  replace_all(out, "{ext}", component(link_ext(facts)));
  return out;
}

std::string link_ext(const LinkFacts& facts) {
  std::string_view name = facts.name;
  auto sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos) name.remove_prefix(sep + 1);
  auto dot = name.rfind('.');
  if (name == ".." || dot == std::string_view::npos || dot == 0) return {};
  return lower_each_char(name.substr(dot + 1));
}

}  // namespace ovik
