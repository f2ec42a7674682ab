/*
 * Exercises the rule commands: what a save refuses or stores, how listing, reordering and deleting
 * behave, how filters act on waiting links, and how a rule is tried on a sample. The helpers build
 * rule records as JSON, which the tests send by command name; they then look at the answer, the
 * rows left in the database and the number of grabber:changed events in the sink. Event counts add
 * up within a test, so inserting a save changes the later expectations. One test calls the
 * functions directly, because it needs an environment whose filter pass fails.
 */
#include <gtest/gtest.h>

#include "app/commands/rules.hpp"
#include "app/downloads_fixture.hpp"
#include "grabber/grabber.hpp"
#include "grabber/rules_store.hpp"

namespace ovik::app::test {

namespace {

using nlohmann::json;

// Null actions leave the key out altogether instead of sending a null; the array-form save below
// covers the explicit null. The default empty id is what a rule not yet stored carries.
json rule(std::string kind, std::string name, json conditions, json actions = nullptr,
          std::string id = "") {
  json r = {{"id", id},        {"kind", kind},   {"name", name},
            {"enabled", true}, {"sortOrder", 0}, {"conditions", conditions}};
  if (!actions.is_null()) r["actions"] = actions;
  return r;
}
json cond(std::string field, std::string op, std::string value) {
  return {{"field", field}, {"op", op}, {"value", value}};
}
const json kNameCond = json::array({cond("name", "matches", "*.mkv")});
// All four keys are present, with null for what the rule leaves alone. The package pattern alone
// is enough to get past the check for a packager rule that does nothing.
const json kPackage = {
    {"package", "{base}"}, {"folder", nullptr}, {"priority", nullptr}, {"extract", nullptr}};

// Keeps the order of the answer, so comparing against a vector checks the sequence as well as the
// names.
std::vector<std::string> names(const json& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r["name"]);
  return out;
}

}  // namespace

class RuleCommands : public CommandsTest {};

TEST_F(RuleCommands, SaveRefusesInOrderAndWritesNothing) {
  struct Case {
    const char* what;
    json rule;
    std::string message;
  };
  const std::string long_name(81, 'n');
  // The first row is wrong in three ways (kind, empty name, no conditions) but expects only the
  // message about the kind, which pins the order of the checks. In the size row the first
  // condition is valid, so the number 2 shows that conditions are counted from 1.
  const Case cases[] = {
      {"kind is case-sensitive and checked first", rule("Filter", "", json::array()),
       "Unknown kind of rule."},
      {"blank name", rule("filter", "   ", kNameCond),
       "Give the rule a name (up to 80 characters)."},
      {"81 characters", rule("filter", long_name, kNameCond),
       "Give the rule a name (up to 80 characters)."},
      {"priority out of range",
       rule("packager", "p", kNameCond,
            {{"package", nullptr}, {"folder", nullptr}, {"priority", 3}, {"extract", nullptr}}),
       "Unknown priority."},
      {"a packager rule that does nothing", rule("packager", "p", kNameCond),
       "Choose at least one thing the rule does: a package name, a folder, a priority or "
       "unpacking."},
      {"second condition compares a size as text",
       rule("view", "v", json::array({cond("name", "is", "a"), cond("size", "contains", "5")})),
       "Condition 2: size can only be compared with \"more than\" or \"less than\""},
      {"no conditions", rule("view", "v", json::array()), "Add at least one condition."},
  };
  for (const Case& c : cases) {
    auto e = err("rule_save", {{"rule", c.rule}});
    EXPECT_EQ(e["message"], c.message) << c.what;
  }
  // Checked once after the whole loop: a write or an event from any refused row would show up
  // here.
  EXPECT_EQ(count("SELECT count(*) FROM rules"), 0);
  EXPECT_EQ(sink.count("grabber:changed"), 0u);
}

TEST_F(RuleCommands, SaveStoresNamesAsSentAndReinsertsAVanishedRule) {
  // 80 characters with the spaces around them, stored as sent; a do-nothing filter is fine.
  const std::string name = " " + std::string(78, 'x') + " ";
  auto list = ok("rule_save", {{"rule", rule("filter", name, kNameCond)}});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], name);
  // The record was sent with sortOrder 0, so the 1 was assigned by the save.
  EXPECT_EQ(list[0]["sortOrder"], 1);

  // Array form, null actions; an id that names no rule inserts it as the last of its kind.
  json as_array = json::array({"gone-id", "filter", "second", true, 0,
                               json::array({json::array({"ext", "is", "jpg"})}), nullptr});
  // The array gives its values by position, in the order id, kind, name, enabled, sortOrder,
  // conditions, actions.
  list = ok("rule_save", {{"rule", as_array}});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_NE(list[1]["id"], "gone-id");
  EXPECT_EQ(list[1]["sortOrder"], 2);
  EXPECT_EQ(sink.count("grabber:changed"), 2u);

  // Updating keeps kind and place whatever the record says.
  json edit = list[0];
  edit["name"] = "renamed";
  // If 99 were honoured, the renamed rule would sort after "second", which stands at 2, and the
  // names below would come back swapped.
  edit["sortOrder"] = 99;
  list = ok("rule_save", {{"rule", edit}});
  EXPECT_EQ(names(list), (std::vector<std::string>{"renamed", "second"}));
}

TEST_F(RuleCommands, ListReorderAndDelete) {
  ok("rule_save", {{"rule", rule("packager", "A", kNameCond, kPackage)}});
  auto packagers = ok("rule_save", {{"rule", rule("packager", "B", kNameCond, kPackage)}});
  ok("rule_save", {{"rule", rule("view", "V", kNameCond)}});
  // The answer to the second save lists both packagers in their order, so one answer yields both
  // ids.
  const std::string a = packagers[0]["id"], b = packagers[1]["id"];

  ok("rules_reorder", {{"ids", {b, a}}});
  EXPECT_EQ(names(ok("rules_list", {{"kind", "packager"}})), (std::vector<std::string>{"B", "A"}));
  // Reordering numbers from 0 while the first save gives 1, so only the relative order of the
  // values matters.
  EXPECT_EQ(ok("rules_list", {{"kind", "packager"}})[0]["sortOrder"], 0);
  EXPECT_EQ(ok("rules_list", {{"kind", nullptr}}).size(), 3u);
  // Listing by an unknown kind answers with an empty list, whereas saving a rule with such a kind
  // is refused.
  EXPECT_EQ(ok("rules_list", {{"kind", "Packager"}}).size(), 0u);

  EXPECT_EQ(ok("rule_delete", {{"id", a}}), nullptr);
  EXPECT_EQ(ok("rule_delete", {{"id", "no-such"}}), nullptr);
  EXPECT_EQ(names(ok("rules_list", {{"kind", "packager"}})), (std::vector<std::string>{"B"}));
  // Three saves, one reorder and two deletes: deleting an id that names no rule still sends its
  // event.
  EXPECT_EQ(sink.count("grabber:changed"), 3u + 1u + 2u);
}

TEST_F(RuleCommands, AFilterSavedHidesWaitingLinksAndDeletingItShowsThemAgain) {
  GrabberAddInput in;
  in.text = "http://h.test/thumb.jpg http://h.test/movie.mkv";
  // The links go in before the rule exists, so the hidden one must have been hidden by the save
  // itself. Of the two, only thumb.jpg meets the condition.
  ASSERT_TRUE(add_to_grabber(*engine, in));
  auto list = ok("rule_save",
                 {{"rule", rule("filter", "Images", json::array({cond("ext", "is", "jpg")}))}});
  EXPECT_EQ(count("SELECT count(*) FROM grabbed_links WHERE hidden_by IS NOT NULL"), 1);
  ok("rule_delete", {{"id", list[0]["id"]}});
  EXPECT_EQ(count("SELECT count(*) FROM grabbed_links WHERE hidden_by IS NOT NULL"), 0);
}

TEST_F(RuleCommands, AFailedFilterPassSendsNoEvent) {
  // The last member stands in for the filter pass and reports a database error, while the store
  // and the sink are the fixture's own.
  RuleCommandEnv env{*store.db, sink, [] { return Status(fail(AppError::db("disk I/O"))); }};
  Rule r;
  r.kind = RuleKind::Filter;
  r.name = "f";
  r.conditions = {{ovik::Field::Ext, Op::Is, "jpg"}};
  auto saved = rule_save(env, r);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), AppError::Kind::Db);
  // An empty list of ids must fail here too, and the event count below covers both calls.
  EXPECT_FALSE(rules_reorder(env, {}));
  EXPECT_EQ(sink.count("grabber:changed"), 0u);
}

TEST_F(RuleCommands, TestJudgesAPastedSample) {
  // The name is empty, which rule_save would refuse; trying out a rule does not require one.
  const json episode =
      rule("packager", "",
           json::array({cond("name", "matches", "*S??E??*"), cond("size", "gt", "1 GB")}),
           {{"package", "{base} from {host}"},
            {"folder", "TV/{ext}"},
            {"priority", nullptr},
            {"extract", nullptr}});
  const std::string url = "https://Media.Example.test/Show.S01E02.mkv";

  // A blank size counts as unknown: the name condition still holds, the size condition is false,
  // and needsSize tells the caller that a size is wanted.
  auto r = ok("rule_test", {{"rule", episode}, {"url", url}, {"size", "  "}});
  EXPECT_EQ(r, json::parse(R"({"matches":false,"conditions":[true,false],"needsSize":true,
                               "package":null,"folder":null})"));
  r = ok("rule_test", {{"rule", episode}, {"url", url}, {"size", "1.5 GB"}});
  EXPECT_EQ(r["matches"], true);
  EXPECT_EQ(r["needsSize"], false);
  // {base} is the file name without its last extension, and {host} comes out in lower case
  // although the address has capitals.
  EXPECT_EQ(r["package"], "Show.S01E02 from media.example.test");
  EXPECT_EQ(r["folder"], "TV/mkv");
  r = ok("rule_test", {{"rule", episode}, {"url", url}, {"size", "1 GB"}});  // strictly above
  EXPECT_EQ(r["conditions"], json::parse("[true,false]"));

  EXPECT_EQ(err("rule_test", {{"rule", episode}, {"url", url}, {"size", "big"}})["message"],
            "Write the size like 50 MB.");
  EXPECT_EQ(
      err("rule_test", {{"rule", episode}, {"url", "ftp://h/a.mkv"}, {"size", nullptr}})["code"],
      "invalid_url");
  // A value of one space counts as empty. The rule's name is empty as well, yet the message is
  // about the condition.
  json blank = rule("view", "", json::array({cond("host", "is", " ")}));
  EXPECT_EQ(err("rule_test", {{"rule", blank}, {"url", url}, {"size", nullptr}})["message"],
            "Condition 1: type a value to compare with");
}

TEST_F(RuleCommands, ARuleArgumentThatDoesNotDecodeIsRefused) {
  json bad_op = rule("view", "v", json::array({cond("name", "like", "x")}));
  auto r = call("rule_save", {{"rule", bad_op}});
  ASSERT_TRUE(r.contains("err"));
  EXPECT_TRUE(r["err"].is_string()) << r.dump();  // a refusal of the dispatcher, not an AppError
  json missing = rule("view", "v", kNameCond);
  // No default is filled in for a missing field, so the record fails to decode just as the unknown
  // operator does.
  missing.erase("enabled");
  EXPECT_TRUE(call("rule_save", {{"rule", missing}})["err"].is_string());
}

}  // namespace ovik::app::test
