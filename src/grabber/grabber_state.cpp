/*
 * Evaluates the stored rules against grabbed links. Packages supply each link's source, link_facts
 * joins it with the link's own fields, and rule_matches tests one compiled rule on the result.
 * Filter rules go through filter_links, which writes to the store only the marks that differ. View
 * rules are matched afresh on each read by grabber_links and grabber_state, and their matches go
 * into the returned links alone.
 */
#include "grabber/grabber_state.hpp"

#include <algorithm>

#include "grabber/rules_store.hpp"

namespace ovik {

namespace {

// Callers get the same empty list for a failed read as for a kind without rules, so none of them
// can report the failure.
std::vector<CompiledRule> rules_of_kind(Db& db, RuleKind kind) {
  auto rules = list_rules(db, kind);
  if (!rules) return {};
  return compile_rules(*rules);
}

// Packages and links come from separate store calls, so a link's package may not be in the map;
// its facts then carry no source.
std::optional<LinkSource> source_of(const std::map<std::string, LinkSource>& sources,
                                    const std::string& id) {
  auto it = sources.find(id);
  if (it == sources.end()) return std::nullopt;
  return it->second;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ViewCount& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["count"] = v.count;
}

void to_json(nlohmann::ordered_json& j, const GrabberState& s) {
  j = nlohmann::ordered_json::object();
  j["packages"] = s.packages;
  j["links"] = s.links;
  j["views"] = s.views;
  j["hidden"] = s.hidden;
}

// All conditions must hold. An empty result list also counts as a match, since all_of is true over
// nothing.
bool rule_matches(const CompiledRule& rule, const LinkFacts& facts) {
  auto results = evaluate_conditions(rule.conditions, facts);
  return std::all_of(results.begin(), results.end(), [](bool b) { return b; });
}

std::vector<CompiledRule> packager_rules(Db& db) {
  return rules_of_kind(db, RuleKind::Packager);
}

LinkFacts link_facts(const GrabbedLink& link, std::optional<LinkSource> source) {
  LinkFacts f;
  f.size = link.size_bytes;
  f.url = link.url;
  f.host = link.host;
  f.name = link.name;
  f.source = source;
  f.page = link.page_url;
  return f;
}

std::map<std::string, LinkSource> package_sources(const std::vector<Package>& packages) {
  std::map<std::string, LinkSource> out;
  for (const auto& p : packages) out[p.id] = p.source;
  return out;
}

std::set<std::string> package_id_set(const std::vector<Package>& packages) {
  std::set<std::string> out;
  for (const auto& p : packages) out.insert(p.id);
  return out;
}

namespace {

// Both public passes read their links first and hand over the result, failed or not; a failure to
// read the packages is reported ahead of it.
Status filter_links(Db& db, const Result<std::vector<GrabbedLink>>& links,
                    std::vector<std::string>* changed) {
  const auto filters = rules_of_kind(db, RuleKind::Filter);
  auto packages = list_packages(db, PackageStage::Grabber);
  if (!packages) return fail(packages.error());
  const auto sources = package_sources(*packages);
  if (!links) return fail(links.error());
  std::vector<std::pair<std::string, std::optional<std::string>>> marks;
  for (const auto& link : *links) {
    // An exempt link keeps whatever mark it has: it is neither set nor cleared here.
    if (link.filter_exempt) continue;
    const LinkFacts facts = link_facts(link, source_of(sources, link.package_id));
    // Starts as none, so a link that no longer matches any filter loses its old mark.
    std::optional<std::string> hidden_by;
    for (const auto& rule : filters) {
      if (rule_matches(rule, facts)) {
        hidden_by = rule.rule.id;
        break;
      }
    }
    // With filters A then B both matching, the result is A: a link marked B is rewritten, one
    // already marked A costs no write.
    if (hidden_by != link.hidden_by) marks.emplace_back(link.id, std::move(hidden_by));
  }
  if (marks.empty()) return {};
  // One commit for all: a new rule over a full grabber changes thousands.
  auto s = set_links_hidden_by(db, marks);
  if (changed) {
    // On a failure, the marks before the failing one are stored: which those are is not known
    // here, so every link it tried counts as changed (the window redraws a few rows too many).
    for (auto& [id, mark] : marks) changed->push_back(std::move(id));
  }
  return s;
}

}  // namespace

Status apply_filter_rules(Db& db, std::vector<std::string>* changed) {
  return filter_links(db, list_grabbed_links(db), changed);
}

Status apply_filter_rules_to(Db& db, const std::vector<std::string>& link_ids,
                             std::vector<std::string>* changed) {
  if (link_ids.empty()) return {};
  return filter_links(db, list_grabbed_links_by_ids(db, link_ids), changed);
}

Result<std::vector<GrabbedLink>> grabber_links(Db& db, const std::vector<std::string>& ids) {
  auto links = list_grabbed_links_by_ids(db, ids);
  if (!links) return fail(links.error());
  const auto views = rules_of_kind(db, RuleKind::View);
  if (views.empty() || links->empty()) return links;
  auto packages = list_packages(db, PackageStage::Grabber);
  if (!packages) return fail(packages.error());
  const auto sources = package_sources(*packages);
  for (auto& link : *links) {
    const LinkFacts facts = link_facts(link, source_of(sources, link.package_id));
    // Hidden links get their view ids too.
    for (const auto& v : views)
      if (rule_matches(v, facts)) link.view_ids.push_back(v.rule.id);
  }
  return links;
}

Result<GrabberState> grabber_state(Db& db) {
  GrabberState state;
  auto packages = list_packages(db, PackageStage::Grabber);
  if (!packages) return fail(packages.error());
  auto links = list_grabbed_links(db);
  if (!links) return fail(links.error());
  state.packages = std::move(*packages);
  state.links = std::move(*links);
  const auto sources = package_sources(state.packages);
  const auto views = rules_of_kind(db, RuleKind::View);
  state.views.reserve(views.size());
  // Entry i here belongs to views[i]; the counting loop below relies on that shared index.
  for (const auto& v : views) state.views.push_back({v.rule.id, v.rule.name, 0});
  for (auto& link : state.links) {
    // Counted before the skip below, so the hidden total is right even without view rules.
    if (link.hidden_by) ++state.hidden;
    if (views.empty()) continue;
    const LinkFacts facts = link_facts(link, source_of(sources, link.package_id));
    for (size_t i = 0; i < views.size(); ++i) {
      if (!rule_matches(views[i], facts)) continue;
      link.view_ids.push_back(views[i].rule.id);
      // A visible link matching two views raises both counts, so they can add up to more than the
      // links; a hidden one raises neither.
      if (!link.hidden_by) ++state.views[i].count;
    }
  }
  return state;
}

}  // namespace ovik
