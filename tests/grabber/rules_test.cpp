/*
 * Checks how a rule travels between JSON text and its record, in both directions, and how the
 * condition list and the actions do so in their own stored forms. The whole-rule reader refuses
 * bad input with an error that names the key or word at fault, while parse_conditions and
 * parse_actions report nothing and hand back an empty value. kFullRule serves as input and as
 * expected output alike, and rule_text supplies the fixed head of a record so that a case spells
 * out just its conditions and actions.
 */
#include <gtest/gtest.h>

#include <string>

#include "grabber/rules.hpp"

using namespace ovik;

namespace {

// Compared byte for byte with dump(), so the keys must stay in the writer's order and no blank may
// stand outside a string value. The empty folder and the false extract would get lost in a reader
// that took empty or false for absent.
constexpr const char* kFullRule =
    R"({"id":"r1","kind":"packager","name":"Shows","enabled":true,"sortOrder":-3,)"
    R"("conditions":[{"field":"name","op":"matches","value":"*S??E??*"},)"
    R"({"field":"size","op":"gt","value":"50 MB"}],)"
    R"("actions":{"package":"{base}","folder":"","priority":-2,"extract":false}})";

// The argument is pasted in unparsed after a trailing comma, so it must hold at least one member
// and bring no comma at its ends: "conditions":[] gives ..."sortOrder":0,"conditions":[]}.
// Malformed members pass through untouched, which the refusal cases rely on.
std::string rule_text(const std::string& conditions_and_actions) {
  return R"({"id":"","kind":"filter","name":"n","enabled":false,"sortOrder":0,)" +
         conditions_and_actions + "}";
}

}  // namespace

TEST(RuleJson, RoundTripsInFieldOrder) {
  auto rule = rule_from_json_text(kFullRule);
  ASSERT_TRUE(rule) << rule.error().message();
  EXPECT_EQ(rule->sort_order, -3);
  EXPECT_EQ(rule->actions.folder, "");  // empty text is present, not absent
  EXPECT_EQ(rule_to_json(*rule).dump(), kFullRule);

  // Keys arrive in any order; they are written back in record order.
  auto shuffled = rule_from_json_text(
      R"({"actions":{"extract":false,"priority":-2,"folder":"","package":"{base}"},)"
      R"("conditions":[{"value":"*S??E??*","op":"matches","field":"name"},)"
      R"({"op":"gt","field":"size","value":"50 MB"}],)"
      R"("sortOrder":-3,"enabled":true,"name":"Shows","kind":"packager","id":"r1"})");
  ASSERT_TRUE(shuffled) << shuffled.error().message();
  EXPECT_EQ(*shuffled, *rule);

  // A value that was already parsed (the command layer's sorted JSON) reads the same way.
  auto from_value = rule_from_json(nlohmann::json::parse(kFullRule));
  // A parsed JSON object holds a key once at most, so a repeated key can be noticed in text alone;
  // the cases about keys given twice therefore all go through rule_from_json_text.
  ASSERT_TRUE(from_value) << from_value.error().message();
  EXPECT_EQ(*from_value, *rule);
}

TEST(RuleJson, MissingActionsAreWrittenAsFourNulls) {
  // The record has no "actions" key whatever, and the unlisted "createdAt" must not stop the read.
  auto rule = rule_from_json_text(rule_text(R"("conditions":[],"createdAt":5)"));
  ASSERT_TRUE(rule) << rule.error().message();
  EXPECT_TRUE(rule->actions.all_absent());
  EXPECT_EQ(rule_to_json(*rule)["actions"].dump(),
            R"({"package":null,"folder":null,"priority":null,"extract":null})");

  Actions only_folder;
  only_folder.folder = "Videos/{host}";
  EXPECT_EQ(serialize_actions(only_folder),
            R"({"package":null,"folder":"Videos/{host}","priority":null,"extract":null})");
  // Holds because an absent field is written as null and null is read back as absent.
  EXPECT_EQ(parse_actions(serialize_actions(only_folder)), only_folder);
}

TEST(RuleJson, ReaderAcceptsEdgesOfItsTypes) {
  // The first two cases are the ends of int64_t. One more than the upper end, 9223372036854775808,
  // stands among the refusals of the next test, so the two tests together fix where the range
  // stops.
  struct Case {
    std::string text;
    int64_t sort_order;
  } cases[] = {
      {R"({"id":"","kind":"k","name":"n","enabled":true,"sortOrder":9223372036854775807,"conditions":[]})",
       INT64_MAX},
      {R"({"id":"","kind":"k","name":"n","enabled":true,"sortOrder":-9223372036854775808,"conditions":[]})",
       INT64_MIN},
      // Keys that are not listed are ignored, even when given twice.
      {R"({"id":"","kind":"k","name":"n","x":1,"x":2,"enabled":true,"sortOrder":7,"conditions":[]})",
       7},
  };
  for (const auto& c : cases) {
    auto rule = rule_from_json_text(c.text);
    ASSERT_TRUE(rule) << c.text << ": " << rule.error().message();
    EXPECT_EQ(rule->sort_order, c.sort_order) << c.text;
  }
  // Any kind text and any priority read as a record; the save command judges them.
  auto odd = rule_from_json_text(
      R"({"id":"","kind":"other","name":"","enabled":true,"sortOrder":0,"conditions":[],)"
      R"("actions":{"priority":3,"package":null}})");
  ASSERT_TRUE(odd) << odd.error().message();
  // The unknown word is not kept: the read succeeds and the kind is left without a value. The null
  // package likewise counts as absent and is no error.
  EXPECT_EQ(odd->kind, std::nullopt);
  EXPECT_EQ(odd->actions.priority, 3);
}

TEST(RuleJson, ReaderRefusesWholeRecordNamingTheKeyOrWord) {
  // One valid condition in its brackets. Cutting off the last character removes the closing
  // bracket, so that a second, faulty condition can be appended and the message must count it as
  // condition 2.
  const std::string cond = R"("conditions":[{"field":"name","op":"is","value":"x"}])";
  struct Case {
    std::string text;
    // Searched for as a part of the message. A case that gives just the quoted key leaves the
    // wording open; one with "is missing" or "is given twice" fixes the reason as well. Note that
    // 1.0 and 1e3 are refused for sortOrder although their values are whole: how the number is
    // spelled decides.
    std::string named;  // the message must hold this
  } cases[] = {
      {R"({"id":"","kind":"k","name":"n","enabled":true,"sortOrder":1.5,"conditions":[]})",
       "\"sortOrder\""},
      {R"({"id":"","kind":"k","name":"n","enabled":true,"sortOrder":1.0,"conditions":[]})",
       "\"sortOrder\""},
      {R"({"id":"","kind":"k","name":"n","enabled":true,"sortOrder":1e3,"conditions":[]})",
       "\"sortOrder\""},
      {R"({"id":"","kind":"k","name":"n","enabled":true,"sortOrder":"1","conditions":[]})",
       "\"sortOrder\""},
      {R"({"id":"","kind":"k","name":"n","enabled":true,"sortOrder":9223372036854775808,"conditions":[]})",
       "\"sortOrder\""},
      {R"({"id":"","kind":"k","name":"n","enabled":true,"sort_order":1,"conditions":[]})",
       "\"sortOrder\" is missing"},
      {R"({"id":"","kind":"k","name":"n","enabled":"true","sortOrder":1,"conditions":[]})",
       "\"enabled\""},
      {R"({"kind":"k","name":"n","enabled":true,"sortOrder":1,"conditions":[]})",
       "\"id\" is missing"},
      {R"({"id":"","kind":"k","name":"n","enabled":true,"sortOrder":1,"conditions":{}})",
       "\"conditions\""},
      {R"({"id":"","kind":"k","name":"a","name":"b","enabled":true,"sortOrder":1,"conditions":[]})",
       "\"name\" is given twice"},
      {rule_text(R"("conditions":[{"field":"Host","op":"is","value":"x"}])"), "\"Host\""},
      {rule_text(R"("conditions":[{"field":"host","op":"equals","value":"x"}])"), "\"equals\""},
      {rule_text(R"("conditions":[{"field":"host","op":"is","op":"is","value":"x"}])"),
       "condition 1: \"op\" is given twice"},
      {rule_text(cond.substr(0, cond.size() - 1) + R"(,{"field":"url","op":"is"}])"),
       "condition 2: \"value\" is missing"},
      {rule_text(R"("conditions":[{"field":"url","op":"is","value":5}])"), "\"value\""},
      {rule_text(cond + R"(,"actions":{"priority":1.5})"), "actions: \"priority\""},
      {rule_text(cond + R"(,"actions":{"package":7})"), "actions: \"package\""},
      {rule_text(cond + R"(,"actions":{"extract":"yes"})"), "actions: \"extract\""},
      {rule_text(cond + R"(,"actions":{"folder":"a","folder":null})"),
       "actions: \"folder\" is given twice"},
      {rule_text(cond + R"(,"actions":[])"), "\"actions\""},
  };
  for (const auto& c : cases) {
    auto rule = rule_from_json_text(c.text);
    ASSERT_FALSE(rule) << c.text;
    EXPECT_EQ(rule.error().code(), "other");
    EXPECT_NE(rule.error().message().find(c.named), std::string::npos)
        << c.text << " gave: " << rule.error().message();
  }
  EXPECT_FALSE(rule_from_json_text(R"({"id":"",)"));
  // rule_text(cond) is a complete record, so the text left over after it is the sole fault here.
  EXPECT_FALSE(rule_from_json_text(rule_text(cond) + " x"));
}

TEST(RuleJson, StoredConditionsReadAllOrNothing) {
  const std::vector<Condition> two = {{Field::Ext, Op::IsNot, "part"},
                                      {Field::Size, Op::Lt, "1 GB"}};
  const std::string stored = serialize_conditions(two);
  EXPECT_EQ(
      stored,
      R"([{"field":"ext","op":"is_not","value":"part"},{"field":"size","op":"lt","value":"1 GB"}])");
  EXPECT_EQ(parse_conditions(stored), two);

  // In the second and third texts a good condition or a good first value stands before the fault,
  // yet nothing of it survives. A rule that kept part of its conditions would match more than it
  // was meant to. Callers get the same empty list for "[]" as for unreadable text.
  for (const char* unreadable : {
           "[]",
           R"([{"field":"ext","op":"is","value":"a"},{"field":"ext","op":"like","value":"b"}])",
           R"([{"field":"ext","op":"is","value":"a","value":"b"}])",
           R"({"field":"ext","op":"is","value":"a"})",
           "not json",
           "",
       })
    EXPECT_TRUE(parse_conditions(unreadable).empty()) << unreadable;
}

TEST(RuleJson, StoredActionsIgnoreUnknownKeysAndFallBackToAbsent) {
  auto read = parse_actions(R"({"later":{"x":1},"priority":2,"extract":true,"package":null})");
  EXPECT_EQ(read.priority, 2);
  EXPECT_EQ(read.extract, true);
  EXPECT_FALSE(read.package);
  EXPECT_FALSE(read.folder);

  // Types are not converted: the text "2" is no priority and the number 1 is no true.
  for (const char* unreadable : {R"({"priority":"2"})", R"({"extract":1})", "[]", "{", "null"})
    EXPECT_TRUE(parse_actions(unreadable).all_absent()) << unreadable;
}

TEST(RuleJson, TextThatCannotBeWrittenFallsBackToEmptyForms) {
  Actions bad;
  // The byte FF never occurs in UTF-8, and C3 below opens a two-byte sequence that is then cut
  // short. The fallback "[]" reads back as no conditions.
  bad.package = "\xff\xfe";  // not UTF-8
  EXPECT_EQ(serialize_actions(bad), "{}");
  EXPECT_EQ(serialize_conditions({{Field::Name, Op::Is, "\xc3"}}), "[]");
}
