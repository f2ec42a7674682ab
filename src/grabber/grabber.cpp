#include "grabber/grabber.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "core/unicode.hpp"
#include "core/url_key.hpp"
#include "grabber/category_choice.hpp"
#include "grabber/engine_state.hpp"
#include "grabber/events.hpp"
#include "grabber/grabber_state.hpp"
#include "grabber/links.hpp"
#include "net/file_names.hpp"
#include "store/packages.hpp"

namespace ovik {

namespace {

struct NewLink {
  std::string url;
  std::string key;   // url_key of the url
  std::string name;  // file_name_from_url of the url
};

// A package of the call with its link rows, stored with the others in one transaction.
struct PlannedPackage {
  NewPackageWithLinks stored;
  const CompiledRule* rule = nullptr;
  uint64_t marked = 0;  // links carrying an existing download's id
};

// What every package of one call shares, and the packages planned so far.
struct Intake {
  Db& db;
  const GrabberAddInput& in;
  const UrlKeys& keys;
  const std::vector<NewLink>& links;
  const std::vector<Category>& categories;
  const Category& fallback;  // the default category
  std::vector<PlannedPackage> planned;
};

// A packager rule's share of the links: one per (rule, filled package name).
struct RuleGroup {
  const CompiledRule* rule = nullptr;
  std::string name;
  std::vector<size_t> indices;  // into Intake::links, ascending
};

// The links taken by packager rules, and the rest (indices into Intake::links, ascending).
struct RuleSplit {
  std::vector<RuleGroup> groups;
  std::vector<size_t> leftover;
};

bool is_blank(const std::optional<std::string>& s) {
  return !s || trim_unicode_space(*s).empty();
}

// Paths become text with anything that is not UTF-8 replaced; never fails.
std::string path_text(const std::filesystem::path& p) {
  return utf8_lossy(p.native());
}

std::string joined(const std::string& dir, const std::string& name) {
  return path_text(std::filesystem::path(dir) / name);
}

// `relative` joined onto `root` when the result stays inside root: a leading separator (left by
// an empty value) counts for nothing, and a ".." that would climb above root refuses the join.
std::optional<std::filesystem::path> folder_inside(const std::string& root,
                                                   const std::string& relative) {
  const std::filesystem::path base = std::filesystem::path(root).lexically_normal();
  const std::filesystem::path rel = std::filesystem::path(relative).relative_path();
  if (rel.empty()) return std::nullopt;
  const std::filesystem::path out = (base / rel).lexically_normal();
  const std::filesystem::path back = out.lexically_relative(base);
  if (back.empty() || *back.begin() == "..") return std::nullopt;
  return std::filesystem::path(root) / rel;
}

LinkFacts intake_facts(const Intake& k, const NewLink& link) {
  LinkFacts f;
  f.url = link.url;
  f.host = url_host(link.url);
  f.name = link.name;
  f.source = k.in.source.value_or(LinkSource::Paste);
  f.page = k.in.page_url;
  return f;
}

Category category_of(const std::vector<Category>& categories, const Category& fallback,
                     const std::string& name) {
  auto c = category_for_file(categories, name);
  return c ? *c : fallback;
}

// One package and its link rows, for the call's single store transaction.
void plan_grabber_package(Intake& k, const std::string& name, const std::vector<size_t>& indices,
                          const std::string& folder, bool auto_folder,
                          const std::string& category_id, const CompiledRule* rule) {
  PlannedPackage plan;
  plan.rule = rule;
  NewPackage& pkg = plan.stored.package;
  pkg.name = name;
  pkg.save_dir = folder;
  pkg.stage = PackageStage::Grabber;
  pkg.source = k.in.source.value_or(LinkSource::Paste);
  pkg.category_id = category_id;
  pkg.auto_folder = auto_folder;

  std::vector<NewGrabbedLink>& rows = plan.stored.links;
  rows.reserve(indices.size());
  for (size_t pos = 0; pos < indices.size(); ++pos) {
    const NewLink& link = k.links[indices[pos]];
    NewGrabbedLink row;
    row.url = link.url;
    row.name = link.name;
    row.page_url = k.in.page_url;
    row.referrer = k.in.page_url;
    if (auto hit = k.keys.downloaded.find(link.key); hit != k.keys.downloaded.end()) {
      row.dup_of_download_id = hit->second;
      ++plan.marked;
    }
    row.sort_order = static_cast<int64_t>(pos);
    rows.push_back(std::move(row));
  }
  k.planned.push_back(std::move(plan));
}

// Stores every planned package with its links in one transaction, then gives the packages made
// by rules the rules' priority and extract choice.
Result<GrabberAddResult> store_planned(Intake& k, uint64_t already_waiting) {
  GrabberAddResult result;
  result.already_waiting = already_waiting;
  std::vector<NewPackageWithLinks> all;
  all.reserve(k.planned.size());
  for (auto& p : k.planned) {
    result.added += p.stored.links.size();
    result.already_downloaded += p.marked;
    all.push_back(std::move(p.stored));
  }
  auto ids = create_packages_with_links(k.db, std::move(all));
  if (!ids) return fail(ids.error());
  result.packages = ids->size();
  result.package_ids = std::move(*ids);

  for (size_t i = 0; i < k.planned.size(); ++i) {
    const CompiledRule* rule = k.planned[i].rule;
    if (!rule) continue;
    const std::string& id = result.package_ids[i];
    const Actions& a = rule->rule.actions;
    if (a.priority) {
      if (auto s = update_package(k.db, id, std::nullopt, std::nullopt, std::nullopt, a.priority);
          !s)
        return fail(s.error());
    }
    if (a.extract) {
      if (auto s = set_package_extract(k.db, id, a.extract); !s) return fail(s.error());
    }
  }
  return result;
}

// The links of `text`, or the refusal of a text with none or with too many.
Result<std::vector<std::string>> found_links(const std::string& text) {
  std::vector<std::string> found = extract_links(text);
  if (found.empty())
    return fail(AppError::other("No links found. Links start with http://, https:// or ftp://"));
  if (found.size() > kMaxGrabberLinks)
    return fail(AppError::other(
        fmt::format("That's {} links. Add up to {} at a time.", found.size(), kMaxGrabberLinks)));
  return found;
}

// The found links whose key no waiting link has, in found order; counts the others.
std::vector<NewLink> links_not_waiting(const std::vector<std::string>& found, const UrlKeys& keys,
                                       uint64_t& already_waiting) {
  std::vector<NewLink> links;
  links.reserve(found.size());
  for (const auto& url : found) {
    std::string key = url_key(url);
    if (keys.waiting.contains(key)) {
      ++already_waiting;
      continue;
    }
    links.push_back({url, std::move(key), file_name_from_url(url)});
  }
  return links;
}

// Each link goes to the first rule it matches, grouped by the package name the rule fills in for
// it; links no rule takes are left over.
RuleSplit split_by_packager_rules(const Intake& k, const std::vector<CompiledRule>& rules) {
  RuleSplit out;
  std::vector<RuleGroup>& groups = out.groups;
  for (size_t i = 0; i < k.links.size(); ++i) {
    const CompiledRule* taken = nullptr;
    LinkFacts facts;
    if (!rules.empty()) {
      facts = intake_facts(k, k.links[i]);
      for (const auto& r : rules) {
        if (rule_matches(r, facts)) {
          taken = &r;
          break;
        }
      }
    }
    if (!taken) {
      out.leftover.push_back(i);
      continue;
    }
    std::string name = sanitize_file_name(
        fill_name_template(taken->rule.actions.package.value_or("{base}"), facts));
    if (name.empty()) name = base_name(k.links[i].name);
    auto g = std::find_if(groups.begin(), groups.end(), [&](const RuleGroup& g) {
      return g.rule->rule.id == taken->rule.id && g.name == name;
    });
    if (g == groups.end()) g = groups.insert(groups.end(), RuleGroup{taken, std::move(name), {}});
    g->indices.push_back(i);
  }
  return out;
}

// folder joined with the package name. A template the person wrote as an absolute path is their
// own folder; any other stays inside the default category's folder, whatever it holds.
std::string rule_folder(const Intake& k, const RuleGroup& g, const Category& category,
                        const Category& fallback) {
  if (const auto& tmpl = g.rule->rule.actions.folder) {
    std::string filled = fill_name_template(*tmpl, intake_facts(k, k.links[g.indices.front()]));
    if (!trim_unicode_space(filled).empty()) {
      if (std::filesystem::path(*tmpl).is_absolute()) return filled;
      if (auto inside = folder_inside(fallback.default_dir, filled)) return path_text(*inside);
    }
  }
  return joined(category.default_dir, sanitize_file_name(g.name));
}

// One package per rule group, in the folder the rule gives.
void plan_rule_packages(Intake& k, const std::vector<RuleGroup>& groups) {
  for (const auto& g : groups) {
    const Category category =
        category_of(k.categories, k.fallback, k.links[g.indices.front()].name);
    const std::string folder = rule_folder(k, g, category, k.fallback);
    plan_grabber_package(k, g.name, g.indices, folder, false, category.id, g.rule);
  }
}

// The links no rule took: one package for all under a given name, else by shared base names.
// The folder is the given one, else the category's folder joined with the package's name for a
// package of its own, else the default folder (an automatic folder).
void plan_other_packages(Intake& k, const std::vector<size_t>& leftover) {
  if (leftover.empty()) return;
  std::vector<std::string> names;
  names.reserve(leftover.size());
  for (size_t i : leftover) names.push_back(k.links[i].name);
  // A given name is shown and becomes a folder: it gets the file names' cleaning (a line
  // break or a right-to-left override from a watched file's name goes).
  std::optional<std::string> given;
  if (k.in.package_name) given = sanitize_file_name(*k.in.package_name);
  for (const auto& plan : group_into_packages(names, given)) {
    std::vector<size_t> indices;
    indices.reserve(plan.link_indices.size());
    for (size_t i : plan.link_indices) indices.push_back(leftover[i]);
    const Category category = category_of(k.categories, k.fallback, k.links[indices.front()].name);
    std::string folder;
    bool auto_folder = false;
    if (!is_blank(k.in.folder)) {
      folder = std::string(trim_unicode_space(*k.in.folder));
    } else if (plan.own_folder) {
      folder = joined(category.default_dir, sanitize_file_name(plan.name));
    } else {
      folder = k.fallback.default_dir;
      auto_folder = true;
    }
    plan_grabber_package(k, plan.name, indices, folder, auto_folder, category.id, nullptr);
  }
}

// After a store: the filter pass over the whole grabber, then the event with what the call added
// and what the pass changed (so a window patches those rows in and leaves the rest of a full
// grabber alone), then the online checks' wake-up.
Status announce_added(Engine& engine, const std::vector<std::string>& package_ids) {
  std::vector<std::string> marked;
  if (auto s = apply_filter_rules(*engine.db(), &marked); !s) return s;
  engine.events().emit("grabber:changed",
                       nlohmann::json(GrabberChanged{package_ids, std::move(marked)}));
  grabber_wake(engine).notify();
  return {};
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const GrabberAddResult& r) {
  j = nlohmann::ordered_json::object();
  j["added"] = r.added;
  j["packages"] = r.packages;
  j["alreadyWaiting"] = r.already_waiting;
  j["alreadyDownloaded"] = r.already_downloaded;
}

// found_links -> links_not_waiting -> split_by_packager_rules -> plan_rule_packages and
// plan_other_packages -> store_planned -> announce_added.
Result<GrabberAddResult> add_to_grabber(Engine& engine, const GrabberAddInput& in) {
  Db& db = *engine.db();
  auto found = found_links(in.text);
  if (!found) return fail(found.error());
  auto keys = load_url_keys(db);
  if (!keys) return fail(keys.error());
  GrabberAddResult early;
  const std::vector<NewLink> links = links_not_waiting(*found, *keys, early.already_waiting);
  if (links.empty()) return early;

  auto categories = list_categories(db);
  if (!categories) return fail(categories.error());
  auto fallback = default_category(*categories);
  if (!fallback) return fail(fallback.error());
  Intake k{db, in, *keys, links, *categories, *fallback, {}};

  // Packager rules shape the links only when the caller asked for no name and no folder.
  std::vector<CompiledRule> rules;
  if (!in.package_name && is_blank(in.folder)) rules = packager_rules(db);
  RuleSplit split = split_by_packager_rules(k, rules);
  plan_rule_packages(k, split.groups);
  plan_other_packages(k, split.leftover);

  auto result = store_planned(k, early.already_waiting);
  if (!result) return result;
  if (auto s = announce_added(engine, result->package_ids); !s) return fail(s.error());
  return result;
}

}  // namespace ovik
