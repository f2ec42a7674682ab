// The files of deleted downloads (partial files, finished files on request), removed after the
// delete has answered: unlinking a large file can take long, and the person waits for the
// rows, not for the disk. Never touches the store, and never removes anything but the file
// each download left behind.
//
// The orders kept:
// - a row goes before its files: remove_later is called only once the rows' delete has
//   committed, so a process that ends meanwhile leaves a file without a row, never a row
//   without its file;
// - the files go one at a time in the order they were handed over (one task at most);
// - a name that a download takes meanwhile keeps its file: each file is noted by device, inode
//   and change time when it is handed over and removed only while its path still leads to that
//   file. Another file can have the name only once the noted one is gone (finished files take
//   their names without replacing anything), and a new file has a change time of its own even
//   where it gets the freed inode's number;
// - what is left when the engine shuts down is still removed before its tasks are joined.
#pragma once

#include <sys/stat.h>

#include <deque>
#include <string>
#include <vector>

#include "core/lock_rank.hpp"

namespace ovik {

class Engine;

class FileRemovals {
 public:
  // Notes each path's file (a path with nothing behind it is dropped at once) and has them
  // removed in order on an engine task. When no task can start (the engine shuts down), they
  // are removed here before the call returns. Any thread; returns without waiting for the disk.
  void remove_later(Engine& engine, const std::vector<std::string>& paths);

 private:
  struct Doomed {
    std::string path;
    dev_t dev;
    ino_t ino;
    timespec ctime;
  };
  void drain(Engine& engine);

  LeafMutex mu_;
  std::deque<Doomed> queue_;
  bool draining_ = false;  // a task (or the caller, when none could start) empties the queue
};

}  // namespace ovik
