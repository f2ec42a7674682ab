// The rule commands of the front end's rule editor: list, save, delete and reorder packager,
// filter and view rules, and try a rule on a sample link. Every change re-applies the filter
// rules to the waiting links and then tells the windows "grabber:changed"; a failure at any step
// stops the command before the event. Nothing here compiles or evaluates rules itself (the rule
// engine does). The bodies run on the main thread and hold no lock of their own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/args.hpp"
#include "app/dispatcher.hpp"
#include "core/error.hpp"
#include "core/event_sink.hpp"
#include "grabber/rules.hpp"
#include "store/db.hpp"

namespace ovik::app {

// What a rule change needs: the store, the event path and the re-application of the filter rules
// over every grabbed link (its failure is the command's).
struct RuleCommandEnv {
  Db& db;
  EventSink& events;
  std::function<Status()> apply_filter_rules;
};

// The reply of rule_test.
struct RuleTestResult {
  bool matches = false;
  std::vector<bool> conditions;        // one per condition, in the rule's order
  bool needs_size = false;             // no sample size, and the rule compares sizes
  std::optional<std::string> package;  // the filled templates, only when it matches
  std::optional<std::string> folder;
};

// Every rule, or those of one kind (any other word lists nothing), as JSON records.
Result<nlohmann::ordered_json> rules_list(Db& db, const std::optional<std::string>& kind);
// Checks kind, name, priority, the actions of a packager rule and the conditions, in that order;
// then updates the rule with that id or, when the id is empty or names no rule, inserts it as the
// last of its kind. Answers the rules of its kind.
Result<nlohmann::ordered_json> rule_save(const RuleCommandEnv& env, const Rule& rule);
Status rule_delete(const RuleCommandEnv& env, const std::string& id);
// Each listed id's position becomes its order, in one transaction.
Status rules_reorder(const RuleCommandEnv& env, const std::vector<std::string>& ids);
// Judges the sample as a link pasted by the person; touches neither store nor engine.
Result<RuleTestResult> rule_test(const Rule& rule, const std::string& url,
                                 const std::optional<std::string>& size);

nlohmann::ordered_json rule_test_to_json(const RuleTestResult& r);

void register_rule_commands(CommandTable& table);

// A rule argument is read by the rule format's own strict reader; the array form of a record is
// accepted too, and a null "actions" counts as absent.
template <>
struct Decoder<Rule> {
  static Decoded<Rule> decode(const nlohmann::json& v);
};

}  // namespace ovik::app
