/*
 * Turns rule records into table rows and back. Reads pass each row through one reader that parses
 * the stored condition and action texts, and saves serialize those texts before entering the
 * database call. A rule's id decides whether a save updates or inserts. Positions are given on
 * insert and changed later only by reordering.
 */
#include "grabber/rules_store.hpp"

#include <cstdint>

#include "core/ids.hpp"
#include "store/run_statement.hpp"
#include "store/strict_row.hpp"

namespace ovik {

namespace {

// The word of a kind to bind; NULL for none, which the table refuses.
std::optional<std::string> kind_word(std::optional<RuleKind> kind) {
  // In list_rules the same NULL makes "?1 IS NULL" true, so every kind is listed.
  if (!kind) return std::nullopt;
  return std::string(kRuleKinds.text(*kind));
}

// Reads columns by position, so the SELECT in list_rules must keep this order.
Result<Rule> read_rule_row(Statement& s) {
  Rule r;
  StrictRow strict(s);
  r.kind = strict.word(1, kRuleKinds);
  if (strict.error()) return fail(*strict.error());
  r.id = s.text(0);
  r.name = s.text(2);
  r.enabled = s.boolean(3);
  r.sort_order = s.i64(4);
  r.conditions = parse_conditions(s.text(5));
  r.actions = parse_actions(s.text(6));
  return r;
}

}  // namespace

Result<std::vector<Rule>> list_rules(Db& db, std::optional<RuleKind> kind) {
  // The id breaks ties of equal creation times: ids grow with the time they were made.
  return all_rows(db.with([&](Conn& c) {
    return c.query(
        "SELECT id, kind, name, enabled, sort_order, conditions, actions FROM rules "
        "WHERE ?1 IS NULL OR kind = ?1 ORDER BY kind, sort_order, created_at, id",
        read_rule_row, kind_word(kind));
  }));
}

Result<std::string> save_rule(Db& db, const Rule& rule) {
  const int64_t now = now_ms();
  const std::string conditions = serialize_conditions(rule.conditions);
  const std::string actions = serialize_actions(rule.actions);

  if (!rule.id.empty()) {
    auto changed = db.with([&](Conn& c) {
      return c.run(
          "UPDATE rules SET name = ?2, enabled = ?3, conditions = ?4, actions = ?5, "
          "updated_at = ?6 WHERE id = ?1",
          rule.id, rule.name, rule.enabled, conditions, actions, now);
    });
    if (!changed) return fail(changed.error());
    // An UPDATE that matches no row still succeeds in SQLite; only the count shows that the id is
    // unknown.
    if (*changed == 0) return fail(AppError::not_found());
    return rule.id;
  }

  const std::string id = new_id();
  // The position is read and used within one db.with call, so another save cannot take the same
  // one between the two statements. Positions 1, 2 and 5 give 6; with no rows, max is NULL and
  // coalesce gives 1.
  return db.with([&](Conn& c) -> Result<std::string> {
    auto next = c.query_one(
        "SELECT coalesce(max(sort_order), 0) + 1 FROM rules WHERE kind = ?1",
        [](Statement& s) { return s.i64(0); }, kind_word(rule.kind));
    if (!next) return fail(next.error());
    auto inserted = c.run(
        "INSERT INTO rules (id, kind, name, enabled, sort_order, conditions, actions, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8)",
        id, kind_word(rule.kind), rule.name, rule.enabled, *next, conditions, actions, now);
    if (!inserted) return fail(inserted.error());
    return id;
  });
}

Status delete_rule(Db& db, std::string_view id) {
  return run_statement(db, "DELETE FROM rules WHERE id = ?1", id);
}

Status reorder_rules(Db& db, const std::vector<std::string>& ids) {
  return db.transaction([&](Conn& c) -> Status {
    // An id listed twice keeps its last position: a, b, a leaves b at 1 and a at 2.
    for (size_t i = 0; i < ids.size(); ++i) {
      auto r = c.run_cached("UPDATE rules SET sort_order = ?2 WHERE id = ?1", ids[i],
                            static_cast<int64_t>(i));
      if (!r) return fail(r.error());
    }
    return {};
  });
}

}  // namespace ovik
