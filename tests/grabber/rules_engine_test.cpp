/*
 * Checks how link rules are compiled and evaluated, and the size, name-template and extension
 * helpers beside them. Conditions are wrapped in a rule by rule_of, turned into tests by
 * compile_rule, and run by evaluate_conditions against the LinkFacts that facts_named builds. Most
 * checks are rows of a table walked by one loop, where EXPECT lets the later rows run after a
 * mismatch. The tests share no state, so a row can be added without touching another test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grabber/rules_engine.hpp"

using namespace ovik;

namespace {

Rule rule_of(std::vector<Condition> conditions, bool enabled = true) {
  Rule r;
  r.kind = RuleKind::Filter;
  r.name = "test";
  r.enabled = enabled;
  r.conditions = std::move(conditions);
  return r;
}

// The URL must be built before name is moved into f.name, or it would end in an unspecified
// string. Page and size keep their defaults, which the evaluation cases below rely on as "no page"
// and "size unknown".
LinkFacts facts_named(std::string name) {
  LinkFacts f;
  f.url = "https://files.example.com/downloads/" + name;
  f.host = "files.example.com";
  f.name = std::move(name);
  f.source = LinkSource::Paste;
  return f;
}

// Gives the error text, or the marker "(compiled)" on success, so one string comparison covers
// both outcomes. The code is checked with EXPECT because gtest's ASSERT macros need a function
// that returns void.
std::string compile_message(std::vector<Condition> conditions) {
  auto compiled = compile_rule(rule_of(std::move(conditions)));
  if (compiled) return "(compiled)";
  EXPECT_EQ(compiled.error().code(), "other");
  return compiled.error().message();
}

}  // namespace

// The number in a message is the condition's place in the list, counted from 1 and including the
// good ones: two fine conditions before a bad one give "Condition 3". With faults in places 1 and
// 3, only the first is reported.
TEST(CompileRule, ReportsTheFirstBadConditionByNumber) {
  const Condition fine{Field::Name, Op::Contains, "x"};
  const std::string size_op = R"(size can only be compared with "more than" or "less than")";
  struct Case {
    std::vector<Condition> conditions;
    std::string message;
  } cases[] = {
      {{}, "Add at least one condition."},
      {{{Field::Name, Op::Is, " \t\u3000"}}, "Condition 1: type a value to compare with"},
      // The blank test comes before the operator is looked at.
      {{{Field::Size, Op::Is, "  "}}, "Condition 1: type a value to compare with"},
      {{fine, fine, {Field::Size, Op::Is, "50 MB"}}, "Condition 3: " + size_op},
      {{{Field::Size, Op::Matches, "5"}, fine, {Field::Name, Op::Gt, "5"}},
       "Condition 1: " + size_op},
      {{fine, {Field::Size, Op::Regex, "5"}}, "Condition 2: " + size_op},
      {{{Field::Size, Op::Gt, "fifty"}}, "Condition 1: write the size like 50 MB or 1.5 GB"},
      {{{Field::Size, Op::Lt, "1,5 GB"}}, "Condition 1: write the size like 50 MB or 1.5 GB"},
      {{fine, {Field::Url, Op::Lt, "5"}},
       R"(Condition 2: "more than" and "less than" only work with size)"},
      {{{Field::Name, Op::Regex, "("}},
       "Condition 1: that regular expression doesn't work (missing ): ()"},
      // Back-references would need backtracking; the engine refuses them.
      {{{Field::Name, Op::Regex, "(a)\\1"}},
       "Condition 1: that regular expression doesn't work (invalid escape sequence: \\1)"},
      {{{Field::Name, Op::Regex, std::string(10000, '.')}},
       "Condition 1: that regular expression doesn't work (pattern too large - compile failed)"},
      // A wildcard has ten times the room, and its failure is the engine's text alone.
      {{{Field::Name, Op::Matches, std::string(10000, '?')}}, "(compiled)"},
      {{fine, {Field::Name, Op::Matches, std::string(100000, '?')}},
       "pattern too large - compile failed"},
      {{{Field::Name, Op::Matches, "a(b[c"}, {Field::Size, Op::Gt, " 50 mb "}}, "(compiled)"},
  };
  // The first value is printed only to identify a failing row, and the empty check is needed
  // because one row has no conditions to index.
  for (const auto& c : cases)
    EXPECT_EQ(compile_message(c.conditions), c.message)
        << "first condition: " << (c.conditions.empty() ? "" : c.conditions[0].value);
}

TEST(CompileRule, KeepsTheRuleAndLowerCasesPlainValues) {
  Rule r = rule_of({{Field::Name, Op::Contains, "ÄRGER"},
                    {Field::Name, Op::Regex, "ÄR"},
                    {Field::Size, Op::Gt, "1k"}},
                   /*enabled=*/false);
  // An action is set so that the whole-rule comparison below covers actions as well as conditions.
  r.actions.package = "{host}";
  auto compiled = compile_rule(r);  // disabled rules still compile, so they can be tried out
  ASSERT_TRUE(compiled) << compiled.error().message();
  // The compiled rule keeps the text as it was typed, "ÄRGER" included; only the separate compiled
  // tests hold lower-cased values.
  EXPECT_EQ(compiled->rule, r);
  ASSERT_EQ(compiled->conditions.size(), 3u);
  EXPECT_EQ(std::get<TextTest>(compiled->conditions[0]).value, "ärger");
  // A pattern has to keep its case, because lower-casing it could change its meaning: \D (not a
  // digit) would become \d (a digit).
  EXPECT_EQ(std::get<TextTest>(compiled->conditions[1]).value, "ÄR");
  auto bound = std::get<SizeBound>(compiled->conditions[2]);
  // "1k" is 1 × 1024 bytes.
  EXPECT_EQ(bound.bytes, 1024);
  EXPECT_TRUE(bound.greater);
}

// Five rules go in and two come out. The disabled rule is dropped here although compile_rule
// accepts it, and the reversed range [z-a] and the empty condition list are skipped without
// failing the call or disturbing the order of the others.
TEST(CompileRules, KeepsEnabledRulesThatCompileInOrder) {
  Rule a = rule_of({{Field::Ext, Op::Is, "zip"}});
  a.name = "a";
  Rule off = rule_of({{Field::Ext, Op::Is, "rar"}}, /*enabled=*/false);
  Rule broken = rule_of({{Field::Name, Op::Regex, "[z-a]"}});
  Rule empty = rule_of({});
  Rule b = rule_of({{Field::Host, Op::Is, "*.example.com"}});
  b.name = "b";
  auto compiled = compile_rules({a, off, broken, empty, b});
  ASSERT_EQ(compiled.size(), 2u);
  EXPECT_EQ(compiled[0].rule.name, "a");
  EXPECT_EQ(compiled[1].rule.name, "b");
}

TEST(EvaluateConditions, TestsEachConditionAgainstTheLink) {
  LinkFacts no_page = facts_named("video.mkv");
  LinkFacts on_page = facts_named("video.mkv");
  on_page.page = "https://Blog.example.org/Post";
  LinkFacts sized = facts_named("big.iso");
  // Exactly 50 × 1024 × 1024, the value of "50 MB". Together with the link one byte larger it pins
  // both comparisons as strict: at the limit neither "more than" nor "less than" holds.
  sized.size = 52428800;
  LinkFacts bigger = sized;
  bigger.size = 52428801;
  LinkFacts greek = facts_named("ΟΔΟΣ 1.txt");

  // In the Is and IsNot rows for names and extensions, leading full stops are dropped from the
  // typed value but not from the link, so ".hidden" equals "hidden" and not ".hidden". A missing
  // page behaves as empty text: it is not "x", and "*" matches it. A missing size is different, as
  // it fails both comparisons.
  struct Case {
    Condition c;
    LinkFacts facts;
    bool expected;
  } cases[] = {
      {{Field::Name, Op::Matches, "*S??E??*"}, facts_named("Show.S01E02.mkv"), true},
      {{Field::Name, Op::Matches, "*S??E??*"}, facts_named("SHOW.s01e02.MKV"), true},
      {{Field::Name, Op::Matches, "*S??E??*"}, facts_named("Show.S1E2.mkv"), false},
      {{Field::Name, Op::Matches, "*.mkv"}, facts_named("video.mkv.part"), false},
      {{Field::Name, Op::Matches, "?.txt"}, facts_named("é.txt"), true},  // one character
      {{Field::Name, Op::Matches, "a+b (1).txt"}, facts_named("A+B (1).TXT"), true},
      {{Field::Name, Op::Matches, "a+b (1).txt"}, facts_named("aab (1).txt"), false},
      {{Field::Name, Op::Regex, "s\\d+e\\d+"}, facts_named("Show.S01E02.mkv"), true},
      {{Field::Name, Op::Regex, "^e\\d"}, facts_named("Show.S01E02.mkv"), false},
      {{Field::Ext, Op::Is, ".MKV"}, no_page, true},
      {{Field::Ext, Op::Is, "mkv"}, no_page, true},
      {{Field::Ext, Op::Is, "mkv "}, no_page, false},
      {{Field::Ext, Op::IsNot, "..mkv"}, no_page, false},
      {{Field::Name, Op::Is, ".hidden"}, facts_named("hidden"), true},
      {{Field::Name, Op::Is, ".hidden"}, facts_named(".hidden"), false},
      {{Field::Url, Op::Contains, "DOWNLOADS"}, no_page, true},
      {{Field::Url, Op::Contains, ".mkv"}, no_page, true},  // containment keeps the full stop
      {{Field::Host, Op::Contains, "example"}, no_page, true},
      {{Field::Host, Op::Is, "example"}, no_page, false},
      {{Field::Host, Op::Is, "*.Example.com"}, no_page, true},
      {{Field::Host, Op::Is, "https://files.example.com/any"}, no_page, true},
      {{Field::Host, Op::IsNot, "*.example.com"}, no_page, false},
      {{Field::Host, Op::IsNot, "example.com"}, no_page, true},
      {{Field::Page, Op::Is, "x"}, no_page, false},
      {{Field::Page, Op::IsNot, "x"}, no_page, true},
      {{Field::Page, Op::Matches, "*"}, no_page, true},
      {{Field::Page, Op::Contains, "blog.example"}, on_page, true},
      {{Field::Page, Op::Matches, "*/post"}, on_page, true},
      {{Field::Source, Op::Is, "PASTE"}, no_page, true},
      {{Field::Size, Op::Gt, "50 MB"}, sized, false},
      {{Field::Size, Op::Lt, "50 MB"}, sized, false},
      {{Field::Size, Op::Gt, "50 MB"}, bigger, true},
      {{Field::Size, Op::Lt, "50 MB"}, no_page, false},  // size unknown
      {{Field::Size, Op::Gt, "50 MB"}, no_page, false},
      // Each character is lowered alone, so a capital sigma at a word's end still contains σ.
      {{Field::Name, Op::Contains, "Σ"}, greek, true},
      {{Field::Name, Op::Is, "οδοσ 1.TXT"}, greek, true},
  };
  // Each row becomes a rule with a single condition, so the answer must be a vector of exactly one
  // element. Compilation is asserted, since the next statement dereferences the result.
  for (const auto& c : cases) {
    auto compiled = compile_rule(rule_of({c.c}));
    ASSERT_TRUE(compiled) << c.c.value << ": " << compiled.error().message();
    EXPECT_EQ(evaluate_conditions(compiled->conditions, c.facts), std::vector<bool>{c.expected})
        << field_word(c.c.field) << " " << op_word(c.c.op) << " '" << c.c.value << "' on "
        << c.facts.name;
  }
}

// The answers line up with the conditions by index. The extension is mkv, not zip, so the first is
// false; the host matches, and 10 bytes is below 1024, so the two after it are still worked out as
// true.
TEST(EvaluateConditions, AnswersEveryConditionEvenAfterAFalseOne) {
  auto compiled = compile_rule(rule_of({{Field::Ext, Op::Is, "zip"},
                                        {Field::Host, Op::Is, "files.example.com"},
                                        {Field::Size, Op::Lt, "1 KB"}}));
  ASSERT_TRUE(compiled);
  LinkFacts f = facts_named("movie.mkv");
  f.size = 10;
  EXPECT_EQ(evaluate_conditions(compiled->conditions, f), (std::vector<bool>{false, true, true}));
}

TEST(ParseSize, ReadsNumbersWithBinaryUnits) {
  struct Case {
    std::string text;
    std::optional<int64_t> bytes;
  } cases[] = {
      {"50", 50},
      {"50mb", 52428800},
      {"50 MB", 52428800},
      {"50 m", 52428800},
      {"1.5 GB", 1610612736},
      {"0.1 KB", 102},
      {" 2 t ", 2199023255552},
      {"3b", 3},
      {"1 Tb", 1099511627776},
      {"99999999999 TB", INT64_MAX},
      {"1" + std::string(400, '0'), INT64_MAX},  // beyond a double: infinity, held at the top
      {"0." + std::string(400, '0') + "1 GB", 0},
      {"50\u00a0MB\u2003", 52428800},  // white space in the Unicode sense
      {"1 \u212aB", 1024},             // the Kelvin sign folds to k
      {"\u0665\u0660", std::nullopt},  // digits of another script match but are no number
      {".5 MB", std::nullopt},
      {"5. MB", std::nullopt},
      {"1,5 GB", std::nullopt},
      {"1e3", std::nullopt},
      {"50 MiB", std::nullopt},
      {"-5", std::nullopt},
      {"", std::nullopt},
      {"MB", std::nullopt},
      {"5 MB\n5", std::nullopt},
      {"\xff 5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_size(c.text), c.bytes) << "'" << c.text << "'";
}

// Unknown placeholders such as {name} and {} stay as written. The base name loses a part suffix
// along with the extension, so "Movie.Part01.rar" gives "Movie". For "{ext}.zip" the base step
// yields "{ext}", which the later extension step turns into "zip"; for "{host}.zip" the host step
// has already run, so the text stays.
TEST(NameTemplate, FillsHostThenBaseThenExt) {
  LinkFacts f = facts_named("a.TXT");
  struct Case {
    std::string tmpl;
    std::string name;
    std::string expected;
  } cases[] = {
      {"{ext}-{host}", "a.TXT", "txt-files.example.com"},
      {"Videos/{name} {}", "a.TXT", "Videos/{name} {}"},
      {"{base}.{ext}", "readme", "readme."},
      {"{base} ({ext})", "Movie.Part01.rar", "Movie (rar)"},
      {"{ext}{ext}", "x.7z", "7z7z"},
      // The steps run one after another: a "{ext}" that arrives with the base name is filled,
      // a "{host}" is not.
      {"{base}", "{ext}.zip", "zip"},
      {"{base}", "{host}.zip", "{host}"},
  };
  // One LinkFacts serves every row and only its name changes, so the host stays files.example.com
  // throughout.
  for (const auto& c : cases) {
    f.name = c.name;
    EXPECT_EQ(fill_name_template(c.tmpl, f), c.expected) << c.tmpl << " with " << c.name;
  }
}

// Whatever a link carries, each value is one component that never climbs: the folder that
// the template fills to has no "." or ".." from a value, and no root unless the template has one.
TEST(NameTemplate, EveryValueIsOneSafeComponent) {
  // Separators inside a value become underscores, so "../../up" turns into the single component
  // ".._.._up", while slashes written in the template itself still divide folders. A value that is
  // just "." or ".." becomes "_", the Windows device name "con" gains a leading underscore, and
  // the invisible direction mark U+202E is removed.
  const struct {
    const char* host;
    const char* name;
    const char* tmpl;
    const char* expected;
  } cases[] = {
      {"..", "a.zip", "{host}/{host}/sorted", "_/_/sorted"},
      {".", "a.zip", "{host}", "_"},
      {"a/b", "x.zip", "{host}", "a_b"},
      {"h.example", "../../up.zip", "{base}", ".._.._up"},
      {"h.example", "..\\..\\up", "{base}/x", ".._.._up/x"},
      {"h.example", "a.\u202egpj", "{ext}", "gpj"},
      {"h.example", "con.zip", "{base}", "_con"},
      {"h.example", "readme", "{ext}/{base}", "/readme"},  // no extension: empty, as before
      {"[::1]", "a.zip", "/abs/{host}", "/abs/[__1]"},
  };
  for (const auto& c : cases) {
    LinkFacts f = facts_named(c.name);
    // Only the host field is replaced; the URL still names files.example.com, so the expected
    // results depend on the field and not on the URL.
    f.host = c.host;
    EXPECT_EQ(fill_name_template(c.tmpl, f), c.expected)
        << c.tmpl << " " << c.host << " " << c.name;
  }
}

// Only the part after the last slash or backslash counts, so the dot in "dir.d/file" gives
// nothing. A dot at the very start does not begin an extension, but in "..profile" the last dot
// has a character before it and does. Lower-casing reaches beyond ASCII, as "JPÉG" shows.
TEST(LinkExt, TakesTheLastSuffixOfTheFileName) {
  struct Case {
    const char* name;
    const char* ext;
  } cases[] = {
      {"a.TXT", "txt"},
      {"archive.tar.GZ", "gz"},
      {"readme", ""},
      {".profile", ""},
      {"..profile", "profile"},
      {"..", ""},
      {"ends.", ""},
      {"dir.d/file", ""},
      {"C:\\x.y\\Setup.EXE", "exe"},
      {"photo.JPÉG", "jpég"},
      {"", ""},
  };
  for (const auto& c : cases) {
    LinkFacts f;
    f.name = c.name;
    EXPECT_EQ(link_ext(f), c.ext) << c.name;
  }
}
