// The files of deleted downloads (partial files, finished files on request), removed after the
// delete has answered: unlinking a large file can take long, and the person waits for the
// rows, not for the disk. The files to remove are the store's list (store/download_files.hpp),
// written by the delete itself; this area works that list off and never removes anything but
// the file each download made.
//
// The orders kept:
// - a row and the listing of its files are one transaction (delete_downloads): a process that
//   ends before the files are gone leaves them listed, never a file that nothing will remove,
//   and never a row without its file; the next start works the list off (Engine::create);
// - a file goes only while its path leads to the very file its download made: the identity
//   noted when the download made it (own_files.hpp), compared within the opened folder, so a
//   file that took the name since, or a folder swapped for a link to another one, keeps its
//   files;
// - a file leaves the list only after it was removed or found not to be the download's; after
//   a kill in between it is still listed, and the next look finds it gone;
// - the files go one at a time in the order they were listed (one task at most);
// - what is listed when the engine shuts down is still removed before its tasks are joined.
#pragma once

#include <cstdint>

#include "core/lock_rank.hpp"

namespace ovik {

class Engine;

class FileRemovals {
 public:
  // Files looked at between two commits of the list: a commit per file would cost a sync each.
  static constexpr int64_t kPerCommit = 256;

  // Has the files the store lists removed, in order, on an engine task; a call while that task
  // runs has it look at the list again before it ends. When no task can start (the engine
  // shuts down), they are removed here before the call returns. Any thread; returns without
  // waiting for the disk.
  void remove_listed(Engine& engine);

 private:
  void drain(Engine& engine);

  LeafMutex mu_;
  bool draining_ = false;  // a task (or the caller, when none could start) works the list
  bool again_ = false;     // the list grew since the task last looked
};

}  // namespace ovik
