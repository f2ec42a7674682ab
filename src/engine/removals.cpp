/*
 * Works off the store's list of files in batches, with one drain at a time for each FileRemovals.
 * remove_listed raises again_ and starts a drain if none runs; drain lowers the flag before it
 * reads the list, so a call that comes later brings another look.
 */
#include "engine/removals.hpp"

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "engine/engine.hpp"
#include "engine/own_files.hpp"
#include "store/download_files.hpp"

namespace ovik {

void FileRemovals::remove_listed(Engine& engine) {
  {
    std::lock_guard lock(mu_);
    again_ = true;
    if (draining_) return;
    draining_ = true;
  }
  // Runs after the lock is released, because drain takes mu_ itself, here on the caller's thread
  // when the spawn fails.
  if (!engine.spawn([this, &engine] { drain(engine); })) drain(engine);
}

void FileRemovals::drain(Engine& engine) {
  Db& db = *engine.db();
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!again_) {
        // Cleared under the same lock that found again_ unset, so no call can slip in between and
        // be lost.
        draining_ = false;
        return;
      }
      again_ = false;
    }
    for (;;) {
      auto listed = list_file_removals(db, kPerCommit);
      if (!listed) {
        // Still listed: the next delete, or the next start, tries again.
        fmt::print(stderr, "downloads: couldn't read the files to remove: {}\n",
                   listed.error().message());
        break;
      }
      if (listed->empty()) break;
      std::vector<int64_t> done;
      done.reserve(listed->size());
      for (const FileRemoval& f : *listed) {
        // A file that cannot be removed is nobody's failure: the delete has answered.
        (void)remove_own_file(f.path, f.file, engine.files().unlink);
        done.push_back(f.id);
      }
      if (auto r = drop_file_removals(db, done); !r) {
        fmt::print(stderr, "downloads: couldn't note the files removed: {}\n", r.error().message());
        // Going on would list the same batch again at once, since its rows are still there.
        break;
      }
    }
  }
}

}  // namespace ovik
