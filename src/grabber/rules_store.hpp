// The rules table: where packager, filter and view rules are kept and in which order they come
// back. Stored texts are written and read with the rule format of rules.hpp; nothing here
// compiles or checks a rule (the save command does that before it calls in). Each operation holds
// the store lock for its whole run and never calls another store operation under it; any SQLite
// failure is "db". Safe from any thread; never touches the network.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "grabber/rules.hpp"
#include "store/db.hpp"

namespace ovik {

// The rules of `kind`, or every rule when it is absent, disabled ones included; ordered by kind
// (text order: filter, packager, view), then sort_order, then age, oldest first. A stored
// conditions or actions text that does not read gives no conditions or all actions absent.
// A stored kind outside its words (only a damaged file holds one) fails the list with "db".
Result<std::vector<Rule>> list_rules(Db& db, std::optional<RuleKind> kind);

// With an id: rewrites the rule's name, enabled flag, conditions and actions and returns the id;
// its kind, position and creation time stay as stored, whatever the record holds for them.
// "not_found" when no rule has that id, and nothing is inserted. With an empty id: inserts the rule
// under a new id after every rule of its kind (the largest sort_order of the kind plus one, 1 for
// the first) and returns the new id; the record's sort_order is ignored. A rule without a kind
// fails with "db".
Result<std::string> save_rule(Db& db, const Rule& rule);

// Removes the rule; grabbed links it hid show again (the column's foreign key clears them in the
// same statement). An unknown id is no failure.
Status delete_rule(Db& db, std::string_view id);

// In one transaction, each listed rule's sort_order becomes its position in `ids` (0, 1, ...),
// whatever its kind. Rules left out keep theirs; ids that name no rule change nothing. A failure
// keeps nothing of the call.
Status reorder_rules(Db& db, const std::vector<std::string>& ids);

}  // namespace ovik
