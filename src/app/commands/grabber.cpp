/*
 * Carries out the front end's commands on grabbed links and their packages, and edits a package's
 * stored fields. Commands arrive through the table filled at the end, whose handlers unwrap the
 * managed engine and call the functions above them or the store and grabber code directly. The
 * functions that remove, clear, restore or edit write to the store first and emit
 * "grabber:changed" only once their writes have succeeded, so a listener that reads again finds
 * the new rows.
 */
#include "app/commands/grabber.hpp"

#include <set>

#include "core/unicode.hpp"
#include "grabber/confirm.hpp"
#include "grabber/grabber_state.hpp"
#include "store/grabber.hpp"
#include "store/vault.hpp"

namespace ovik::app {

namespace {

void changed(Engine& engine) {
  engine.events().emit("grabber:changed", nullptr);
}

}  // namespace

// Only clipboard, folder and remote are taken as given. Any other text becomes Paste, including a
// source that kLinkSources knows, such as Browser, so a caller can't pass its links off as caught
// ones. A value that isn't text is an error.
Decoded<LinkSource> Decoder<LinkSource>::decode(const nlohmann::json& v) {
  if (!v.is_string()) return std::unexpected(detail::type_error(v, "a string"));
  const auto named = kLinkSources.parse(v.get<std::string>());
  if (named == LinkSource::Clipboard || named == LinkSource::Folder || named == LinkSource::Remote)
    return *named;
  return LinkSource::Paste;
}

Result<GrabberAddResult> grabber_add_text(Engine& engine, const GrabberAddInput& input) {
  return add_to_grabber(engine, input);
}

Result<GrabberRows> grabber_rows(Engine& engine, const std::vector<std::string>& package_ids,
                                 const std::vector<std::string>& link_ids) {
  Db& db = *engine.db();
  GrabberRows rows;
  if (!package_ids.empty()) {
    auto packages = list_packages(db, PackageStage::Grabber);
    if (!packages) return fail(packages.error());
    const std::set<std::string> wanted(package_ids.begin(), package_ids.end());
    for (auto& p : *packages)
      if (wanted.contains(p.id)) rows.packages.push_back(std::move(p));
  }
  // Links are looked up only for packages found in the Grabber stage above. An id that is unknown
  // or has moved on to Downloads adds neither a package nor its links.
  std::vector<std::string> present;
  for (const auto& p : rows.packages) present.push_back(p.id);
  auto ids = grabbed_link_ids_in_packages(db, present);
  if (!ids) return fail(ids.error());
  ids->insert(ids->end(), link_ids.begin(), link_ids.end());
  auto links = grabber_links(db, *ids);
  if (!links) return fail(links.error());
  rows.links = std::move(*links);
  return rows;
}

Status grabber_remove(Engine& engine, const std::vector<std::string>& link_ids,
                      const std::vector<std::string>& package_ids) {
  Db& db = *engine.db();
  if (auto s = delete_grabber_items(db, link_ids, package_ids); !s) return s;
  // Runs after the delete so that it sees only the rows that are left.
  if (auto s = refresh_various_package_names(db); !s) return s;
  changed(engine);
  return {};
}

// Collects the ids of the Grabber stage alone and deletes by package, naming no single links;
// packages in the Downloads stage are never passed on.
Status grabber_clear(Engine& engine) {
  Db& db = *engine.db();
  auto packages = list_packages(db, PackageStage::Grabber);
  if (!packages) return fail(packages.error());
  std::vector<std::string> ids;
  for (const auto& p : *packages) ids.push_back(p.id);
  if (auto s = delete_grabber_items(db, {}, ids); !s) return s;
  changed(engine);
  return {};
}

Result<uint64_t> grabber_restore_hidden(Engine& engine, const std::vector<std::string>& link_ids) {
  auto n = restore_hidden_links(*engine.db(), link_ids);
  if (!n) return n;
  changed(engine);
  return n;
}

// Name and priority are checked before the first write, so a refused value leaves the package as
// it was.
Result<Package> package_update(Engine& engine, const std::string& id, const PackagePatch& patch) {
  Db& db = *engine.db();
  std::optional<std::string> name;
  if (patch.name) {
    std::string_view trimmed = trim_unicode_space(*patch.name);
    // The limit counts Unicode scalars after trimming, not bytes: 200 two-byte letters pass
    // although they fill 400 bytes.
    if (trimmed.empty() || count_scalars(trimmed) > 200)
      return fail(AppError::other("Give the package a name (up to 200 characters)."));
    name = std::string(trimmed);
  }
  if (patch.priority && (*patch.priority < -2 || *patch.priority > 2))
    return fail(AppError::other("Unknown priority."));
  std::optional<std::string> folder;
  if (patch.save_dir) {
    // A blank folder isn't refused as a blank name is: it counts as not given.
    std::string_view trimmed = trim_unicode_space(*patch.save_dir);
    if (!trimmed.empty()) folder = std::string(trimmed);
  }
  if (auto s = update_package(db, id, name, folder, patch.comment, patch.priority); !s)
    return fail(s.error());
  // An absent password leaves the stored one alone, an empty one passes none to the store, and any
  // other is sealed first, so the plain text is never handed to the store.
  if (patch.password) {
    std::optional<std::vector<uint8_t>> sealed;
    if (!patch.password->empty()) {
      auto s = seal_secret(*patch.password);
      if (!s) return fail(s.error());
      sealed = std::move(*s);
    }
    if (auto s = set_package_password(db, id, sealed); !s) return fail(s.error());
  }
  changed(engine);
  return get_package(db, id);
}

void register_grabber_commands(CommandTable& t) {
  using E = Managed<Engine>;
  // A paste may hold thousands of links, each parsed and stored: off the main thread, so the
  // window's other commands don't wait for it.
  t.add("grabber_add_text", Runs::Task, {"input"},
        [](GrabberAddInput input, E e) { return grabber_add_text(*e, input); });
  // Every grabbed link, read and written out off the main thread: thousands are normal.
  t.add("grabber_list", Runs::Task, {}, [](E e) { return grabber_state(*e->db()); });
  // The rows a paste added, off the main thread for the same reason.
  t.add("grabber_list_by_ids", Runs::Task, {"packageIds", "linkIds"},
        [](std::vector<std::string> packages, std::vector<std::string> links, E e) {
          return grabber_rows(*e, packages, links);
        });
  t.add("grabber_confirm", Runs::Main, {"packageIds", "linkIds", "start"},
        [](std::vector<std::string> packages, std::vector<std::string> links, bool start, E e) {
          return confirm_to_downloads(*e, packages, links, start);
        });
  // Links come before packages here, the reverse of grabber_confirm. Both lists have the same
  // type, so the compiler wouldn't notice a swap.
  t.add("grabber_remove", Runs::Main, {"linkIds", "packageIds"},
        [](std::vector<std::string> links, std::vector<std::string> packages, E e) {
          return grabber_remove(*e, links, packages);
        });
  t.add("grabber_clear", Runs::Main, {}, [](E e) { return grabber_clear(*e); });
  t.add("grabber_restore_hidden", Runs::Main, {"linkIds"},
        [](std::vector<std::string> links, E e) { return grabber_restore_hidden(*e, links); });
  t.add("package_list", Runs::Main, {},
        [](E e) { return list_packages(*e->db(), PackageStage::Downloads); });
  t.add("package_update", Runs::Main, {"id", "patch"},
        [](std::string id, PackagePatch patch, E e) { return package_update(*e, id, patch); });
}

}  // namespace ovik::app
