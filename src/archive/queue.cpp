/*
 * Turns finished downloads into rows of waiting archive sets and runs the loop that extracts them.
 * The functions that queue or requeue sets share no list with the loop: they write to the store
 * first, then emit the event and notify the waker. The loop claims its work from the store, so a
 * set is found by polling even without a wake.
 */
#include "archive/queue.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "archive/detect.hpp"
#include "archive/progress.hpp"
#include "core/unicode.hpp"
#include "store/archives.hpp"
#include "store/downloads.hpp"
#include "store/packages.hpp"
#include "store/settings.hpp"

namespace ovik {

namespace fs = std::filesystem;

void after_download_complete(Engine& engine, const std::string& download_id) {
  Db& db = *engine.db();
  auto d = get_download(db, download_id);
  if (!d || !d->package_id) return;
  // A failed lookup counts like an unfinished package: nothing is queued.
  auto unfinished = package_has_unfinished_download(db, *d->package_id);
  if (!unfinished || *unfinished) return;
  if (auto queued = queue_package_archives(engine, *d->package_id, false); !queued)
    fmt::print(stderr, "extract: couldn't queue the archives of a finished package: {}\n",
               queued.error().message());
}

Result<uint64_t> queue_package_archives(Engine& engine, const std::string& package_id, bool force) {
  Db& db = *engine.db();
  auto flag = get_package_extract(db, package_id);
  if (!flag) return fail(flag.error());
  // The package's own choice beats the setting: a stored false with auto_extract on gives false,
  // and only `force` gets past that.
  const bool wanted = flag->has_value() ? **flag : setting_bool(db, "auto_extract", true);
  if (!force && !wanted) return 0;
  auto downloads = list_package_downloads(db, package_id);
  if (!downloads) return fail(downloads.error());
  std::vector<fs::path> files;
  for (const auto& d : *downloads) {
    if (d.status == DownloadStatus::Complete) files.push_back(fs::path(d.save_dir) / d.file_name);
  }
  uint64_t queued = 0;
  for (const auto& set : detect_archive_sets(files)) {
    std::vector<std::string> parts;
    for (const auto& p : set.parts) parts.push_back(utf8_lossy(p.string()));
    auto id =
        insert_archive_set(db, package_id, stored_kind(set.kind), set.name, parts.front(), parts);
    if (!id) return fail(id.error());
    // An empty id marks a set that was already stored, so queueing a package twice doesn't count
    // it again.
    if (*id) ++queued;
  }
  if (queued > 0) {
    engine.events().emit("archive:changed", nullptr);
    extractor_wake(engine).notify();
  }
  return queued;
}

Status retry_archive_set(Engine& engine, const std::string& set_id,
                         const std::optional<std::string>& password, bool remember) {
  // Stored before the requeue, because the polling task may claim the set as soon as it is
  // waiting.
  if (password && !password->empty()) retry_passwords(engine).put(set_id, {*password, remember});
  if (auto s = requeue_archive_set(*engine.db(), set_id); !s) return s;
  engine.events().emit("archive:changed", nullptr);
  extractor_wake(engine).notify();
  return {};
}

void hand_on_typed_password(Engine& engine, const ArchiveSet& opened, const RetryPassword& typed) {
  Db& db = *engine.db();
  auto sets = list_archive_sets(db);
  if (!sets) return;
  bool any = false;
  for (const auto& s : *sets) {
    if (s.package_id != opened.package_id || s.id == opened.id ||
        s.status != ArchiveSetStatus::NeedsPassword)
      continue;
    retry_passwords(engine).offer(s.id, typed);
    // A set that fails to requeue is passed over; the others still get their turn.
    if (requeue_archive_set(db, s.id)) any = true;
  }
  if (any) {
    engine.events().emit("archive:changed", nullptr);
    extractor_wake(engine).notify();
  }
}

void extractor_task(Engine& engine, std::stop_token stop, const ExtractOptions& options) {
  while (!stop.stop_requested()) {
    extractor_wake(engine).wait_for(*engine.clock(), std::chrono::seconds(5), stop);
    // Drains the queue, so one wake is enough for several sets.
    while (!stop.stop_requested()) {
      auto set = claim_next_archive_set(*engine.db());
      // A store error ends the round like an empty queue; the next wake or timeout tries again.
      if (!set || !*set) break;
      engine.events().emit("archive:changed", nullptr);
      extract_archive_set(engine, **set, options);
      engine.events().emit("archive:changed", nullptr);
    }
  }
}

}  // namespace ovik
