#include "store/grabber_move.hpp"

#include <unordered_map>
#include <unordered_set>

#include "core/ids.hpp"
#include "core/url_key.hpp"

namespace ovik {

namespace {

// The items that name one grabber package: how many, and which links.
struct Given {
  size_t count = 0;
  std::unordered_set<std::string> link_ids;
};

// Whether the package moves whole: as many items as stored links, and every stored link among
// them. Counting alone would move a package whose items name one link twice, or a link already
// gone, while another of its links is left out, stranding that link in a downloads package.
Result<bool> every_link_given(Conn& c, const std::string& package_id, const Given& given) {
  auto stored = c.query(
      "SELECT id FROM grabbed_links WHERE package_id = ?1", [](Statement& s) { return s.text(0); },
      package_id);
  if (!stored) return fail(stored.error());
  if (stored->size() != given.count) return false;
  for (const auto& id : *stored)
    if (!given.link_ids.contains(id)) return false;
  return true;
}

// The downloads package that receives the package's items, placed at `position`.
Result<std::string> place_package(Conn& c, const std::string& package_id, bool whole,
                                  int64_t position, int64_t now) {
  if (whole) {
    auto r = c.run(
        "UPDATE packages SET stage = 'downloads', sort_order = ?2, updated_at = ?3 WHERE id = ?1",
        package_id, position, now);
    if (!r) return fail(r.error());
    return package_id;
  }
  // The copy starts with the extract choice, start flag and password unset: those stay with
  // the links left behind.
  std::string id = new_id();
  auto r = c.run(
      "INSERT INTO packages (id, name, save_dir, comment, priority, auto_folder, source, "
      "category_id, stage, sort_order, created_at, updated_at) "
      "SELECT ?2, name, save_dir, comment, priority, auto_folder, source, category_id, "
      "'downloads', ?3, ?4, ?4 FROM packages WHERE id = ?1",
      package_id, id, position, now);
  if (!r) return fail(r.error());
  return id;
}

Status insert_paused_download(Conn& c, const ConfirmedLink& item, const std::string& id,
                              const std::string& package_id, int64_t now) {
  const GrabbedLink& l = item.link;
  auto r = c.run_cached(
      "INSERT INTO downloads (id, url, file_name, save_dir, size_bytes, resumable, category_id, "
      "package_id, host, url_key, sort_order, status, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 'paused', ?12, ?12)",
      id, l.url, item.file_name, item.save_dir, l.size_bytes, l.resumable, item.category_id,
      package_id, l.host, url_key(l.url), l.sort_order, now);
  if (!r) return fail(r.error());
  return {};
}

}  // namespace

Result<std::vector<std::string>> move_links_to_downloads(Db& db,
                                                         const std::vector<ConfirmedLink>& items) {
  const int64_t now = now_ms();
  std::unordered_map<std::string, Given> given;
  for (const auto& item : items) {
    Given& g = given[item.link.package_id];
    ++g.count;
    g.link_ids.insert(item.link.id);
  }
  return db.transaction([&](Conn& c) -> Result<std::vector<std::string>> {
    auto position = c.query_one(
        "SELECT coalesce(max(sort_order), 0) + 1 FROM packages WHERE stage = 'downloads'",
        [](Statement& s) { return s.i64(0); });
    if (!position) return fail(position.error());
    std::unordered_map<std::string, std::string> targets;  // grabber package -> receiving one
    std::vector<std::string> ids;
    ids.reserve(items.size());
    for (const auto& item : items) {
      const std::string& from = item.link.package_id;
      auto target = targets.find(from);
      if (target == targets.end()) {
        auto whole = every_link_given(c, from, given[from]);
        if (!whole) return fail(whole.error());
        auto to = place_package(c, from, *whole, (*position)++, now);
        if (!to) return fail(to.error());
        target = targets.emplace(from, std::move(*to)).first;
      }
      std::string id = new_id();
      if (auto s = insert_paused_download(c, item, id, target->second, now); !s)
        return fail(s.error());
      if (auto r = c.run_cached("DELETE FROM grabbed_links WHERE id = ?1", item.link.id); !r)
        return fail(r.error());
      ids.push_back(std::move(id));
    }
    if (auto s = delete_empty_grabber_packages_in(c); !s) return fail(s.error());
    return ids;
  });
}

}  // namespace ovik
