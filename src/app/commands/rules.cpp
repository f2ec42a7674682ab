/*
 * Turns the rule editor's JSON arguments into rules, runs the rule commands on them and builds
 * their replies as ordered JSON. A rule argument passes through the Decoder first, so the command
 * bodies work with a Rule that the rule format's reader has accepted. Saving, deleting and
 * reordering write to the store and then meet in after_change. A save also reads the rules of its
 * kind back for the reply. Trying a rule takes a separate path that builds the facts of one link
 * from the sample and evaluates the compiled conditions on them.
 */
#include "app/commands/rules.hpp"

#include "core/unicode.hpp"
#include "core/url_key.hpp"
#include "engine/engine.hpp"
#include "grabber/grabber_state.hpp"
#include "grabber/rules_engine.hpp"
#include "grabber/rules_store.hpp"
#include "net/file_names.hpp"
#include "net/probe.hpp"

namespace ovik::app {

namespace {

using OJ = nlohmann::ordered_json;

// Counted in Unicode scalar values, not bytes: a name of 80 two-byte letters (160 bytes) still
// passes. The message in rule_save spells the number out, so the two change together.
constexpr size_t kMaxRuleName = 80;

OJ rules_json(const std::vector<Rule>& rules) {
  OJ out = OJ::array();
  for (const Rule& r : rules) out.push_back(rule_to_json(r));
  return out;
}

Result<OJ> rules_of_kind_json(Db& db, std::optional<RuleKind> kind) {
  auto rules = list_rules(db, kind);
  if (!rules) return fail(rules.error());
  return rules_json(*rules);
}

// Refilters and tells the windows: the common end of every rule change.
Status after_change(const RuleCommandEnv& env) {
  // Refiltering comes before the event so that a window reloading on "grabber:changed" finds the
  // links already judged by the new rules. Nothing here undoes the store write that came before.
  if (auto s = env.apply_filter_rules(); !s) return s;
  env.events.emit("grabber:changed", nullptr);
  return {};
}

// The array form of a record as its object form; anything else as it is.
nlohmann::json as_object(const nlohmann::json& v, std::initializer_list<const char*> keys) {
  // An array of the wrong length comes back unchanged, so the caller's object check or the rule
  // reader deals with it instead of values landing under the wrong keys.
  if (!v.is_array() || v.size() != keys.size()) return v;
  nlohmann::json out = nlohmann::json::object();
  size_t i = 0;
  // Pairing is purely by position: with the keys field, op and value, [a, b, c] becomes {field: a,
  // op: b, value: c}. The order of each key list below is therefore part of the accepted format.
  for (const char* k : keys) out[k] = v[i++];
  return out;
}

}  // namespace

Decoded<Rule> Decoder<Rule>::decode(const nlohmann::json& v) {
  nlohmann::json rule =
      as_object(v, {"id", "kind", "name", "enabled", "sortOrder", "conditions", "actions"});
  // The error describes `v`, the argument as it was sent, not the converted copy.
  if (!rule.is_object()) return std::unexpected(detail::type_error(v, "struct Rule"));
  // Each condition may be in array or object form independently of the others and of the rule
  // around it.
  if (auto c = rule.find("conditions"); c != rule.end() && c->is_array())
    for (auto& cond : *c) cond = as_object(cond, {"field", "op", "value"});
  if (auto a = rule.find("actions"); a != rule.end()) {
    // Erasing invalidates the iterator, so the conversion has to stay in the else branch.
    if (a->is_null())
      rule.erase(a);
    else
      *a = as_object(*a, {"package", "folder", "priority", "extract"});
  }
  auto read = rule_from_json(rule);
  if (!read) return std::unexpected(read.error().message());
  return std::move(*read);
}

Result<OJ> rules_list(Db& db, const std::optional<std::string>& kind) {
  if (!kind) return rules_of_kind_json(db, std::nullopt);
  // A word that is no kind names no rule.
  if (auto known = kRuleKinds.parse(*kind)) return rules_of_kind_json(db, *known);
  return OJ::array();
}

Result<OJ> rule_save(const RuleCommandEnv& env, const Rule& rule) {
  if (!rule.kind) return fail(AppError::other("Unknown kind of rule."));
  // Trimming serves the emptiness test alone; the length counts the name as sent, surrounding
  // spaces included.
  if (trim_unicode_space(rule.name).empty() || count_scalars(rule.name) > kMaxRuleName)
    return fail(AppError::other("Give the rule a name (up to 80 characters)."));
  // An absent priority passes; a given one must be from -2 to 2.
  if (rule.actions.priority && (*rule.actions.priority < -2 || *rule.actions.priority > 2))
    return fail(AppError::other("Unknown priority."));
  if (rule.kind == RuleKind::Packager && rule.actions.all_absent())
    return fail(AppError::other(
        "Choose at least one thing the rule does: a package name, a folder, a priority or "
        "unpacking."));
  // The compiled form is dropped: compiling here only keeps a rule whose conditions don't compile
  // out of the store.
  if (auto compiled = compile_rule(rule); !compiled) return fail(compiled.error());

  auto saved = save_rule(env.db, rule);
  if (!saved && saved.error().kind() == AppError::Kind::NotFound) {
    // The rule was deleted meanwhile (another window): it comes back as a new one.
    Rule fresh = rule;
    // An empty id makes the store insert instead of update. Only NotFound leads here; other store
    // errors fall through to the check below.
    fresh.id.clear();
    saved = save_rule(env.db, fresh);
  }
  if (!saved) return fail(saved.error());
  if (auto s = after_change(env); !s) return fail(s.error());
  // The kind was checked at the top, so this cannot turn into the list of all kinds.
  return rules_of_kind_json(env.db, rule.kind);
}

Status rule_delete(const RuleCommandEnv& env, const std::string& id) {
  if (auto s = delete_rule(env.db, id); !s) return s;
  return after_change(env);
}

Status rules_reorder(const RuleCommandEnv& env, const std::vector<std::string>& ids) {
  if (auto s = reorder_rules(env.db, ids); !s) return s;
  return after_change(env);
}

Result<RuleTestResult> rule_test(const Rule& rule, const std::string& url,
                                 const std::optional<std::string>& size) {
  if (auto parsed = parse_http_url(url); !parsed) return fail(parsed.error());
  std::optional<int64_t> bytes;
  // A blank size counts as not given, while text that doesn't parse is an error, so a typing
  // mistake isn't judged as an unknown size.
  if (size && !trim_unicode_space(*size).empty()) {
    bytes = parse_size(*size);
    if (!bytes) return fail(AppError::other("Write the size like 50 MB."));
  }
  auto compiled = compile_rule(rule);
  if (!compiled) return fail(compiled.error());

  LinkFacts facts;
  facts.url = url;
  facts.host = url_host(url);
  facts.name = file_name_from_url(url);
  facts.size = bytes;
  facts.source = LinkSource::Paste;

  RuleTestResult out;
  out.conditions = evaluate_conditions(compiled->conditions, facts);
  // Conditions are joined by "and": results of true and false give false, and a rule without
  // conditions matches.
  out.matches = true;
  for (bool c : out.conditions) out.matches = out.matches && c;
  // One size condition is enough to set the flag. It is independent of `matches`, so the editor
  // can tell that the verdict was reached without a size.
  if (!bytes)
    for (const Condition& c : rule.conditions)
      out.needs_size = out.needs_size || c.field == ovik::Field::Size;
  if (out.matches) {
    if (rule.actions.package) out.package = fill_name_template(*rule.actions.package, facts);
    if (rule.actions.folder) out.folder = fill_name_template(*rule.actions.folder, facts);
  }
  return out;
}

OJ rule_test_to_json(const RuleTestResult& r) {
  OJ out = OJ::object();
  out["matches"] = r.matches;
  out["conditions"] = OJ::array();
  for (bool c : r.conditions) out["conditions"].push_back(c);
  out["needsSize"] = r.needs_size;
  // Absent templates are written as null, so the reply has the same five keys whether or not the
  // rule matched.
  out["package"] = r.package ? OJ(*r.package) : OJ(nullptr);
  out["folder"] = r.folder ? OJ(*r.folder) : OJ(nullptr);
  return out;
}

void register_rule_commands(CommandTable& t) {
  using E = Managed<Engine>;
  // Built anew for each command. It holds references into the engine, so it must not be kept
  // beyond the call.
  auto env = [](Engine& e) {
    return RuleCommandEnv{*e.db(), e.events(), [db = e.db()] { return apply_filter_rules(*db); }};
  };
  t.add("rules_list", Runs::Main, {"kind"},
        [](std::optional<std::string> kind, E e) { return rules_list(*e->db(), kind); });
  t.add("rule_save", Runs::Main, {"rule"},
        [env](Rule rule, E e) { return rule_save(env(*e), rule); });
  t.add("rule_delete", Runs::Main, {"id"},
        [env](std::string id, E e) { return rule_delete(env(*e), id); });
  t.add("rules_reorder", Runs::Main, {"ids"},
        [env](std::vector<std::string> ids, E e) { return rules_reorder(env(*e), ids); });
  t.add("rule_test", Runs::Main, {"rule", "url", "size"},
        [](Rule rule, std::string url, std::optional<std::string> size) -> Result<OJ> {
          auto r = rule_test(rule, url, size);
          if (!r) return fail(r.error());
          return rule_test_to_json(*r);
        });
}

}  // namespace ovik::app
