/*
 * Checks how rules are saved, listed, reordered and deleted in a database. Each test opens its own
 * TempStore and asserts that it opened before using it. Rules go in through save_rule and are
 * mostly read back through list_rules, often flattened by listed into "name:position" strings so
 * that order and stored position are compared together. Raw SQL sets up states the rule functions
 * do not offer, such as chosen timestamps, damaged text or a refusing trigger, and reads columns
 * that a Rule does not carry.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "grabber/rules_store.hpp"
#include "support/temp_store.hpp"

using namespace ovik;
using ovik::test::scalar;
using ovik::test::TempStore;

namespace {

// The kind goes through the word parser, so a test can pass an unknown word such as "catch" and
// see save_rule refuse the result.
Rule new_rule(std::string kind, std::string name) {
  Rule r;
  r.kind = kRuleKinds.parse(kind);
  r.name = std::move(name);
  return r;
}

// A failed save is recorded and gives an empty id, and the test goes on. ASSERT cannot be used
// here because the function returns a value.
std::string save(Db& db, const Rule& r) {
  auto id = save_rule(db, r);
  EXPECT_TRUE(id) << id.error().message();
  return id ? *id : std::string();
}

// A failing ASSERT leaves only this helper; the calling test continues with its next statement.
void exec(Db& db, std::string_view sql) {
  auto r = db.with([&](Conn& c) { return c.exec(sql); });
  ASSERT_TRUE(r) << sql << ": " << r.error().message();
}

// "name:sort_order" of every listed rule, in list order.
std::vector<std::string> listed(Db& db, std::optional<RuleKind> kind = std::nullopt) {
  auto rules = list_rules(db, kind);
  // An error becomes the single entry of the result, so the caller's comparison fails and shows
  // the message.
  if (!rules) return {rules.error().message()};
  std::vector<std::string> out;
  for (const auto& r : *rules) out.push_back(r.name + ":" + std::to_string(r.sort_order));
  return out;
}

using Names = std::vector<std::string>;

}  // namespace

// A new rule gets the highest position of its kind plus one, starting at 1, whatever sort_order
// the caller set. Reordering counts from 0, so after it the three filters hold 0 to 2 and d gets
// 3.
TEST(RulesStore, NewRulesGoAfterEveryRuleOfTheirKind) {
  TempStore s;
  ASSERT_TRUE(s.db);
  auto a = new_rule("filter", "a");
  a.sort_order = 40;  // ignored on insert
  const std::string id_a = save(*s, a);
  EXPECT_EQ(id_a.size(), 36u);
  const std::string id_b = save(*s, new_rule("filter", "b"));
  const std::string id_c = save(*s, new_rule("filter", "c"));
  save(*s, new_rule("view", "v"));  // each kind counts on its own
  EXPECT_EQ(listed(*s), (Names{"a:1", "b:2", "c:3", "v:1"}));

  ASSERT_TRUE(reorder_rules(*s, {id_c, id_a, id_b}));
  EXPECT_EQ(listed(*s, RuleKind::Filter), (Names{"c:0", "a:1", "b:2"}));
  auto d = new_rule("filter", "d");
  d.sort_order = -7;
  save(*s, d);
  EXPECT_EQ(listed(*s, RuleKind::Filter), (Names{"c:0", "a:1", "b:2", "d:3"}));
}

TEST(RulesStore, RulesKeepTheirOrderThroughReorders) {
  TempStore s;
  ASSERT_TRUE(s.db);
  std::vector<std::string> ids;
  for (const char* name : {"a", "b", "c", "d"}) ids.push_back(save(*s, new_rule("packager", name)));
  const std::string view = save(*s, new_rule("view", "v"));

  // Positions come from the place in the given list: d is first and gets 0, a is last and gets 3.
  ASSERT_TRUE(reorder_rules(*s, {ids[3], ids[1], ids[2], ids[0]}));
  EXPECT_EQ(listed(*s, RuleKind::Packager), (Names{"d:0", "b:1", "c:2", "a:3"}));
  ASSERT_TRUE(reorder_rules(*s, {ids[0], ids[2], ids[1], ids[3]}));
  EXPECT_EQ(listed(*s, RuleKind::Packager), (Names{"a:0", "c:1", "b:2", "d:3"}));

  // Editing a rule does not move it.
  auto list = list_rules(*s, RuleKind::Packager).value();
  list[1].name = "c2";
  // This position must be ignored by the save: the rule comes back renamed but still at 1.
  list[1].sort_order = 99;
  ASSERT_TRUE(save_rule(*s, list[1]));
  EXPECT_EQ(listed(*s, RuleKind::Packager), (Names{"a:0", "c2:1", "b:2", "d:3"}));

  // Left out: d keeps 3, a keeps 0 and now shares it with b; the older of the two comes first.
  // An unknown id changes nothing; a rule of another kind takes its position all the same.
  ASSERT_TRUE(reorder_rules(*s, {ids[1], "no-such-rule", view}));
  // Every entry in the call uses up a position, even the unknown id. So b gets 0, nothing gets 1,
  // and v gets 2 although it is the only view.
  EXPECT_EQ(listed(*s), (Names{"a:0", "b:0", "c2:1", "d:3", "v:2"}));

  // An empty list changes nothing.
  ASSERT_TRUE(reorder_rules(*s, {}));
  EXPECT_EQ(listed(*s), (Names{"a:0", "b:0", "c2:1", "d:3", "v:2"}));
}

TEST(RulesStore, FailedReorderKeepsNothingOfTheCall) {
  TempStore s;
  ASSERT_TRUE(s.db);
  const std::string a = save(*s, new_rule("filter", "a"));
  const std::string b = save(*s, new_rule("filter", "b"));
  const std::string c = save(*s, new_rule("filter", "c"));
  // SQLite keeps a TEMP trigger for the connection that created it, so the refusal happens only
  // while reorder_rules uses that same connection. RAISE(ABORT) backs out just the failing
  // statement; undoing earlier updates in the call takes a rollback of the whole call.
  exec(*s,
       "CREATE TEMP TRIGGER refuse_c BEFORE UPDATE OF sort_order ON rules WHEN NEW.name = 'c' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The refused rule is placed last so that b and a come before it in the list. Finding all three
  // old positions afterwards shows that no partial order was kept.
  auto r = reorder_rules(*s, {b, a, c});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "db");
  EXPECT_EQ(listed(*s), (Names{"a:1", "b:2", "c:3"}));
}

// The rules are saved in the reverse of the expected kind order, filter, packager, view, so
// insertion order cannot pass for sorting. A disabled rule is listed like the others.
TEST(RulesStore, ListGroupsByKindThenPositionThenAge) {
  TempStore s;
  ASSERT_TRUE(s.db);
  auto off = new_rule("view", "v-off");
  off.enabled = false;
  save(*s, off);
  save(*s, new_rule("packager", "p"));
  save(*s, new_rule("filter", "f-new"));
  save(*s, new_rule("filter", "f-old"));
  // Equal positions: creation time decides, not the order of insertion.
  exec(*s, "UPDATE rules SET sort_order = 5 WHERE kind = 'filter'");
  exec(*s, "UPDATE rules SET created_at = 100 WHERE name = 'f-new'");
  exec(*s, "UPDATE rules SET created_at = 50 WHERE name = 'f-old'");

  EXPECT_EQ(listed(*s), (Names{"f-old:5", "f-new:5", "p:1", "v-off:1"}));
  EXPECT_EQ(listed(*s, RuleKind::View), (Names{"v-off:1"}));
  EXPECT_FALSE(list_rules(*s, RuleKind::View)->front().enabled);
}

// A save without an id inserts, and a save with one updates that row. Kind, position and creation
// time survive an update whatever the caller passes, while the update time moves on.
TEST(RulesStore, SavingByIdChangesOnlyTheEditableFields) {
  TempStore s;
  ASSERT_TRUE(s.db);
  auto r = new_rule("packager", "Shows");
  r.conditions = {{Field::Name, Op::Matches, "*S??E??*"}, {Field::Size, Op::Gt, "50 MB"}};
  r.actions.package = "{base}";
  r.actions.extract = false;
  r.id = save(*s, r);
  save(*s, new_rule("packager", "other"));
  // Both times are set to a small known value, so an untouched created_at stays exactly 3 and a
  // refreshed updated_at is clearly greater.
  exec(*s, "UPDATE rules SET created_at = 3, updated_at = 3");
  // The store gave this first packager position 1; copying that here lets the whole rule be
  // compared with what is read back.
  r.sort_order = 1;
  EXPECT_EQ(list_rules(*s, RuleKind::Packager)->front(), r);

  Rule edit = r;
  edit.kind = RuleKind::Filter;
  edit.sort_order = 9;
  edit.name = "Series";
  edit.enabled = false;
  edit.conditions = {{Field::Host, Op::Is, "cdn.example"}};
  edit.actions = Actions{std::nullopt, "TV/{host}", 2, std::nullopt};
  auto saved = save_rule(*s, edit);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(*saved, r.id);

  // What should be stored is the edit with the two fields that a save ignores put back to their
  // old values.
  Rule expected = edit;
  expected.kind = RuleKind::Packager;
  expected.sort_order = 1;
  auto all = list_rules(*s, std::nullopt).value();
  // Two rows show that the edit replaced a row and added none. The edited rule is first because it
  // still holds position 1, ahead of "other" at 2.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], expected);
  EXPECT_EQ(scalar(*s, "SELECT created_at FROM rules WHERE name = 'Series'"), 3);
  EXPECT_GT(scalar(*s, "SELECT updated_at FROM rules WHERE name = 'Series'"), 3);
}

TEST(RulesStore, RefusedSavesStoreNothing) {
  TempStore s;
  ASSERT_TRUE(s.db);
  // Saving and then deleting a rule gives an id in the store's own form that no longer has a row.
  // Saving under it must report "not_found" and not bring the rule back.
  const std::string kept = save(*s, new_rule("filter", "kept"));
  ASSERT_TRUE(delete_rule(*s, kept));

  struct Case {
    Rule rule;
    std::string code;
    // Only the start is compared, because the rest of a database error is the database's own
    // wording.
    std::string message_start;
  };
  Rule gone = new_rule("filter", "was deleted");
  gone.id = kept;
  const std::vector<Case> cases = {
      {gone, "not_found", "Not found."},
      {new_rule("catch", "unknown kind"), "db", "Database error: "},
  };
  for (const auto& c : cases) {
    auto r = save_rule(*s, c.rule);
    ASSERT_FALSE(r) << c.rule.name;
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_TRUE(r.error().message().starts_with(c.message_start)) << r.error().message();
  }
  EXPECT_EQ(scalar(*s, "SELECT count(*) FROM rules"), 0);
}

// Damaged conditions or actions do not fail the list: the rule is still returned, with the
// unreadable part empty. One bad element discards the whole text, so the valid "exe" condition
// beside the 7 is lost too, and a repeated key counts as unreadable.
TEST(RulesStore, UnreadableStoredTextsReadAsEmpty) {
  TempStore s;
  ASSERT_TRUE(s.db);
  const Rule good = [] {
    Rule r = new_rule("filter", "good");
    r.conditions = {{Field::Ext, Op::Is, "exe"}};
    r.actions.priority = 1;
    return r;
  }();
  save(*s, good);
  // Valid JSON (the column's check), but not the rule format.
  const std::vector<std::pair<std::string, std::string>> damage = {
      {"{}", "[]"},
      {R"([{"field":"colour","op":"is","value":"x"}])", R"({"priority":1.5})"},
      {R"([{"field":"ext","op":"is","value":"exe"},7])", R"({"extract":"yes"})"},
      {"5", "null"},
      {R"([{"field":"ext","op":"is","value":"a","value":"b"}])", R"({"folder":"a","folder":"b"})"},
  };
  for (const auto& [conditions, actions] : damage) {
    auto id = save(*s, new_rule("filter", "damaged"));
    // The damage is written straight to the row, since a Rule saved normally could not carry such
    // text.
    auto r = s->with([&](Conn& c) {
      return c.run("UPDATE rules SET conditions = ?2, actions = ?3 WHERE id = ?1", id, conditions,
                   actions);
    });
    ASSERT_TRUE(r) << conditions << ": " << r.error().message();
  }
  auto rules = list_rules(*s, RuleKind::Filter);
  ASSERT_TRUE(rules) << rules.error().message();
  ASSERT_EQ(rules->size(), damage.size() + 1);
  EXPECT_EQ((*rules)[0].conditions, good.conditions);
  EXPECT_EQ((*rules)[0].actions, good.actions);
  // The good rule was saved first and holds index 0, so rule i matches damage entry i - 1. This
  // depends on the list keeping the order of saving.
  for (size_t i = 1; i < rules->size(); ++i) {
    EXPECT_TRUE((*rules)[i].conditions.empty()) << damage[i - 1].first;
    EXPECT_TRUE((*rules)[i].actions.all_absent()) << damage[i - 1].second;
  }
}

TEST(RulesStore, EachKindIsStoredAndSentAsItsWordAndAnUnknownStoredWordFailsTheList) {
  TempStore s;
  ASSERT_TRUE(s.db);
  const std::pair<RuleKind, std::string> kinds[] = {
      {RuleKind::Packager, "packager"}, {RuleKind::Filter, "filter"}, {RuleKind::View, "view"}};
  for (const auto& [kind, word] : kinds) {
    Rule r;
    r.kind = kind;
    r.name = word;
    const std::string id = save(*s, r);
    // The word is checked in the table itself, because a matching mistake in writing and reading
    // would cancel out in list_rules.
    EXPECT_EQ(
        scalar(*s, "SELECT count(*) FROM rules WHERE id = '" + id + "' AND kind = '" + word + "'"),
        1);
    auto back = list_rules(*s, kind);
    ASSERT_TRUE(back && back->size() == 1u) << word;
    EXPECT_EQ(back->front().kind, kind) << word;
    EXPECT_EQ(rule_to_json(back->front())["kind"], word);
  }

  // Only a damaged file holds another word: the list fails rather than pass it for a kind.
  exec(*s,
       "PRAGMA ignore_check_constraints = ON; UPDATE rules SET kind = 'Filter' WHERE kind = "
       "'filter'; PRAGMA ignore_check_constraints = OFF");
  // "Filter" differs from the known word only in its capital, and that is enough. One such row
  // fails the list of all kinds, unlike damaged conditions or actions, which read as empty.
  auto damaged = list_rules(*s, std::nullopt);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().code(), "db");
}

TEST(RulesStore, DeleteShowsWhatTheRuleHid) {
  TempStore s;
  ASSERT_TRUE(s.db);
  const std::string hider = save(*s, new_rule("filter", "hider"));
  const std::string other = save(*s, new_rule("filter", "other"));
  auto r = s->with([&](Conn& c) -> Status {
    if (auto p = c.run("INSERT INTO packages (id, name, save_dir, created_at, updated_at) "
                       "VALUES ('p', 'p', '/d', 1, 1)");
        !p)
      return fail(p.error());
    // Each link is hidden by a different rule, so the test can tell clearing one rule's links from
    // clearing them all.
    auto g = c.run(
        "INSERT INTO grabbed_links (id, package_id, url, url_key, name, host, hidden_by, "
        "created_at) VALUES ('g1', 'p', 'u', 'u', 'n', 'h', ?1, 1), "
        "('g2', 'p', 'u', 'u', 'n', 'h', ?2, 1)",
        hider, other);
    if (!g) return fail(g.error());
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();

  // Deleting the same rule again, or an id that never existed, also succeeds, so a caller may
  // repeat a delete.
  ASSERT_TRUE(delete_rule(*s, hider));
  EXPECT_TRUE(delete_rule(*s, hider));
  EXPECT_TRUE(delete_rule(*s, "no-such-rule"));
  // The remaining rule keeps position 2; deleting does not close the gap.
  EXPECT_EQ(listed(*s), (Names{"other:2"}));
  // Only g1 loses its hidden_by mark, as g2 is still hidden by the other rule. The total of 2
  // below shows that g1 was kept and not deleted with its rule.
  EXPECT_EQ(scalar(*s, "SELECT count(*) FROM grabbed_links WHERE hidden_by IS NULL"), 1);
  EXPECT_EQ(scalar(*s, "SELECT count(*) FROM grabbed_links"), 2);
}
