// The person's rules acting on the grabber: packager rules loaded for the intake, filter rules
// stored on each link as the rule that hides it, and view rules counted for the window on every
// grabber_list (never stored). Rules are read and compiled once per call; a failure to read
// them means no rules of that kind, and a rule that no longer compiles takes no part.
//
// Keeps no lock or state of its own: every store call locks the store for its statement, so
// these may run from any thread, also at the same time (the last write for a link stands).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "grabber/rules_engine.hpp"
#include "store/db.hpp"
#include "store/grabber.hpp"
#include "store/packages.hpp"

namespace ovik {

// One view rule in grabber_list: the links it matches that are not hidden.
struct ViewCount {
  std::string id;
  std::string name;
  uint64_t count = 0;
};

// The answer of grabber_list.
struct GrabberState {
  std::vector<Package> packages;   // grabber stage, in sort order
  std::vector<GrabbedLink> links;  // every link, viewIds filled (hidden links too)
  std::vector<ViewCount> views;    // enabled view rules that compile, in rule order
  uint64_t hidden = 0;             // links with a hidden_by
};

// {"id", "name", "count"} and {"packages", "links", "views", "hidden"}, in these orders.
void to_json(nlohmann::ordered_json& j, const ViewCount& v);
void to_json(nlohmann::ordered_json& j, const GrabberState& s);

// The enabled packager rules that compile, in the store's order; empty when they can't be read.
std::vector<CompiledRule> packager_rules(Db& db);

// Tests the filter rules over every grabbed link that is not exempt and stores, where it
// changed, the id of the first rule that matches (or none), all in one transaction. Sends no
// event: callers do. Fails with the store's failure reading packages or links, or storing a
// mark (the links handled before keep their new marks). `changed`, when given, receives the ids
// of the links whose mark it stored.
Status apply_filter_rules(Db& db, std::vector<std::string>* changed = nullptr);
// The same over the links of `link_ids` alone: after a change to those links' facts (an online
// check stored a name or a size) no other link's mark can change, and a batch then costs what
// it checked rather than the whole grabber.
Status apply_filter_rules_to(Db& db, const std::vector<std::string>& link_ids,
                             std::vector<std::string>* changed = nullptr);

// Packages, links with their view ids, the view counts and the hidden count.
Result<GrabberState> grabber_state(Db& db);

// The links of `ids` that still exist, as grabber_state lists them (view ids filled): what the
// window needs to redraw those rows alone. The view counts and the hidden count follow from the
// rows' viewIds and hiddenBy.
Result<std::vector<GrabbedLink>> grabber_links(Db& db, const std::vector<std::string>& ids);

// The facts rules test for a grabbed link whose package has the source `source`.
LinkFacts link_facts(const GrabbedLink& link, std::optional<LinkSource> source);
// Package id -> source.
std::map<std::string, LinkSource> package_sources(const std::vector<Package>& packages);
// The packages' ids.
std::set<std::string> package_id_set(const std::vector<Package>& packages);

// True when every condition of the rule holds for the facts.
bool rule_matches(const CompiledRule& rule, const LinkFacts& facts);

}  // namespace ovik
