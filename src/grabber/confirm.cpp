/*
 * Moves grabbed links into the download list, on request or after a countdown.
 * schedule_auto_confirm marks each ready package in the engine's confirming set and spawns
 * auto_confirm_task, which waits, clears the mark, looks at the package and setting again and
 * calls confirm_to_downloads. That function settles every link's folder and name first and then
 * stores them all with one call, so a failure while choosing leaves the store as it was.
 */
#include "grabber/confirm.hpp"
#include "grabber/events.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "core/lock_rank.hpp"
#include "core/unicode.hpp"
#include "engine/file_names.hpp"
#include "engine/queue.hpp"
#include "grabber/category_choice.hpp"
#include "grabber/engine_state.hpp"
#include "net/file_names.hpp"
#include "store/categories.hpp"
#include "store/grabber_move.hpp"
#include "store/packages.hpp"
#include "store/settings.hpp"

namespace ovik {

namespace {

// A task the engine cannot take (its thread didn't start, or the application is closing) is
// dropped: that package's automatic confirmation simply doesn't happen, and the person can still
// confirm it by hand. Nothing else depends on the countdown.
void spawn_task(Engine& engine, const std::string& package_id, int64_t wait) {
  Engine* e = &engine;  // the engine's task holds the engine alive
  auto spawned = engine.spawn(
      [e, package_id, wait] { auto_confirm_task(*e, package_id, wait, e->stopping()); });
  if (!spawned) {
    // The mark was set before the spawn and no task will run to clear it. Left in place, it would
    // make schedule_auto_confirm skip this package for as long as the engine lives.
    std::lock_guard lock(grabber_state(engine).confirming_mu);
    grabber_state(engine).confirming.erase(package_id);
  }
}

// Checked means the check reached an answer, not a good one. A package with an offline link still
// counts as ready, and confirm_to_downloads leaves that link out.
bool is_checked(const GrabbedLink& l) {
  return l.availability == LinkAvailability::Online ||
         l.availability == LinkAvailability::Offline ||
         l.availability == LinkAvailability::TempUnavailable;
}

}  // namespace

Result<std::vector<std::string>> confirm_to_downloads(Engine& engine,
                                                      const std::vector<std::string>& package_ids,
                                                      const std::vector<std::string>& link_ids,
                                                      bool start) {
  Db& db = *engine.db();
  auto links = list_grabbed_links(db);
  if (!links) return fail(links.error());
  auto packages = list_packages(db, PackageStage::Grabber);
  if (!packages) return fail(packages.error());
  std::map<std::string, const Package*> by_id;
  // The map points into packages, which must stay unchanged while by_id is in use.
  for (const auto& p : *packages) by_id[p.id] = &p;
  auto categories = list_categories(db);
  if (!categories) return fail(categories.error());
  auto fallback = default_category(*categories);
  if (!fallback) return fail(fallback.error());

  const std::unordered_set<std::string> chosen(link_ids.begin(), link_ids.end());
  const std::unordered_set<std::string> whole(package_ids.begin(), package_ids.end());

  std::vector<ConfirmedLink> items;
  NameBatch batch;
  NameNumbers numbers;
  for (const auto& link : *links) {
    const bool by_link = chosen.contains(link.id);
    bool keep = by_link;
    // These conditions apply only to links that come in through their package. An offline link
    // named by its own id is kept, while the same link reached through its package id is dropped.
    if (!keep && whole.contains(link.package_id)) {
      keep = link.availability != LinkAvailability::Offline && !link.dup_of_download_id &&
             !link.hidden_by && !link.on_disk;
    }
    if (!keep) continue;
    auto pkg = by_id.find(link.package_id);
    // Holds for links named by id as well: one whose package is not in the grabber stage is passed
    // over without an error.
    if (pkg == by_id.end()) continue;

    auto claimed = category_for_file(*categories, link.name);
    const Category& category = claimed ? *claimed : *fallback;
    // An automatic folder is settled per link, so one package can spread over several category
    // folders. Otherwise all its links share the package's save_dir, and the category only
    // supplies the id.
    const std::string folder =
        pkg->second->auto_folder ? category.default_dir : pkg->second->save_dir;
    auto name =
        unique_target_name_in_batch(sanitize_file_name(link.name), batch, folder, db, &numbers);
    if (!name) return fail(name.error());
    // The move runs after the loop, so the store does not know this name yet. Recording it per
    // folder lets the next links of the same call be named against it.
    batch.emplace(folder, lower_file_name(*name));
    items.push_back(ConfirmedLink{link, folder, *name, category.id});
  }
  if (items.empty())
    return fail(
        AppError::other("Nothing to add: the selected links are offline, already in your list, or "
                        "already on disk."));

  auto ids = move_links_to_downloads(db, items);
  if (!ids) return fail(ids.error());
  if (auto s = refresh_various_package_names(db); !s) return fail(s.error());
  if (start) {
    if (auto s = start_downloads(engine.shared_from_this(), *ids); !s) return fail(s.error());
  } else {
    // Starting announces each download itself; unstarted ones must reach the download list too.
    // A confirm moves thousands at once: their events go out together.
    Engine::StateBatch batch(engine);
    for (const auto& id : *ids)
      emit_download_state(engine, id, DownloadStatus::Paused, std::nullopt);
  }
  engine.events().emit("grabber:changed", nullptr);
  return ids;
}

int64_t auto_confirm_delay_s(Db& db) {
  // 5 when unset; a stored 900 becomes 300 and -3 becomes 0, which confirms without a wait.
  auto v = setting_i64(db, "grabber_auto_confirm_delay_s", 5);
  return std::clamp<int64_t>(v, 0, 300);
}

bool auto_confirm_pending(Engine& engine, const std::string& package_id) {
  std::lock_guard lock(grabber_state(engine).confirming_mu);
  return grabber_state(engine).confirming.contains(package_id);
}

void schedule_auto_confirm(Engine& engine) {
  Db& db = *engine.db();
  if (!setting_bool(db, "grabber_auto_confirm", false)) return;
  const int64_t wait = auto_confirm_delay_s(db);
  auto links = list_grabbed_links(db);
  if (!links) return;
  auto packages = list_packages(db, PackageStage::Grabber);
  if (!packages) return;
  for (const auto& p : *packages) {
    bool any = false;
    bool ready = true;
    for (const auto& l : *links) {
      if (l.package_id != p.id) continue;
      any = true;
      if (!is_checked(l)) {
        ready = false;
        break;
      }
    }
    // A package without links leaves ready true, so any is what keeps it from getting a countdown.
    if (!any || !ready) continue;
    {
      std::lock_guard lock(grabber_state(engine).confirming_mu);
      // The mark goes in before the spawn because the task removes it: with a wait of 0 the task
      // could finish first, and a later insertion would stay for good. The lock ends with this
      // block, since spawn_task takes the same mutex when the spawn fails.
      if (!grabber_state(engine).confirming.insert(p.id).second) continue;
    }
    spawn_task(engine, p.id, wait);
  }
}

void auto_confirm_task(Engine& engine, const std::string& package_id, int64_t seconds,
                       std::stop_token stop) {
  engine.events().emit(
      "grabber:auto", nlohmann::json(AutoConfirmEvent{package_id, static_cast<uint64_t>(seconds)}));
  bool waited = true;
  if (seconds > 0) waited = engine.clock()->sleep_for(std::chrono::seconds(seconds), stop);
  {
    // Cleared before the early return, so a stopped wait leaves no mark behind, and before the
    // confirmation, so the mark covers the countdown alone.
    std::lock_guard lock(grabber_state(engine).confirming_mu);
    grabber_state(engine).confirming.erase(package_id);
  }
  if (!waited) return;
  Db& db = *engine.db();
  auto packages = list_packages(db, PackageStage::Grabber);
  if (!packages) return;
  // The person may have confirmed or removed the package during the wait, so the list is read
  // afresh.
  if (std::none_of(packages->begin(), packages->end(),
                   [&](const Package& p) { return p.id == package_id; }))
    return;
  if (!setting_bool(db, "grabber_auto_confirm", false)) return;
  const bool start = setting_bool(db, "grabber_auto_start", true);
  // The package stays in the grabber, to be confirmed by hand.
  if (auto moved = confirm_to_downloads(engine, {package_id}, {}, start); !moved)
    fmt::print(stderr, "link grabber: couldn't confirm package {} on its own: {}\n", package_id,
               moved.error().message());
}

}  // namespace ovik
