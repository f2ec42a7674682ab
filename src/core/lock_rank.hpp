// Lock ranks: the one map of which lock may be held while another is taken. A thread takes
// ranked locks in strictly rising rank: holding one, it may take only a lock ranked above it,
// and never a second lock of the same rank (one store, one range at a time). Release them in
// any order. Debug and sanitizer builds (OVIK_LOCK_RANK_CHECKS) keep the ranks each thread
// holds and abort, naming both locks, when a take breaks the order; other builds carry a plain
// std::mutex and check nothing.
//
//   rank           the lock                              what its holder takes under it
//   QueueRuns      Scheduler: a queue run's start or stop  the jobs lock, the status lock, the
//                                                        store (the run's downloads written)
//   EngineJobs     Engine: the running jobs              the status lock; the store (a start
//                                                        reads the download and the limit)
//   EngineStatus   Engine: status writes and events      the store, then the state events
//   SegmentList    SegmentContext: the job's ranges      one range at a time, and under it
//                                                        the store
//   SegmentRange   SegmentState: one range's bytes       the store (a split is stored under it)
//   Store          Db: the one connection                nothing ranked
//   EngineStates   Engine: the gathered state events     the event sink: the remote state
//   ArchiveProgress  an archive's progress reporter      the event sink: the remote state
//   RelayTasks     RemoteControl: the relay's threads    the remote state
//   RemoteState    RemoteShared: remote control          a connection's writer queue
//   RemoteWriter   WriterChannel: queued frames          nothing of ours (the wake posts)
//
// The order is the way the work flows: a queue run starts or stops as a whole before its
// downloads do; a start is decided under the jobs lock, which hands over
// to the status lock for the write; a job's ranges are walked under the list lock, and a split
// is stored while its range is held; the store is the last thing that holds data; events are
// announced after the data they tell of, so the locks on their way out come last.
//
// Leaves are LeafMutex: they guard their own fields, and nothing that takes a ranked lock runs
// under them, so one may be taken whatever ranks are held (and under another leaf). The checks
// hold them to that: a ranked lock taken while the thread holds a leaf aborts. Engine's
// cookies, catches, hooks, tasks, unstored states and layer slots; the scheduler's run, pending
// action and runner; SpeedLimiter; PartFileShare's writes and flushes; a job's first error; the
// file removals; the data key (vault); new ids; the clocks' waits and every WakeSignal;
// HttpClientSlot, the HTTP share's locks and the HTTP client's pool of idle transfer handles; the
// timed fetch's wait; StateRegistry, WindowSet, TraySpeeds, the dispatcher's and the handle's
// threads; the grabber's countdowns and online checks; the bridge's connections, each
// connection's state and a request's outcome; the archive passwords; the tray icon's tooltip;
// the shell window's call queue.
#pragma once

#include <mutex>
#include <string_view>

namespace ovik {

enum class LockRank : int {
  QueueRuns = 5,
  EngineJobs = 10,
  EngineStatus = 20,
  SegmentList = 30,
  SegmentRange = 40,
  Store = 50,
  EngineStates = 60,
  ArchiveProgress = 70,
  RelayTasks = 80,
  RemoteState = 90,
  RemoteWriter = 100,
};

std::string_view lock_rank_name(LockRank rank);

#ifdef OVIK_LOCK_RANK_CHECKS
inline constexpr bool kLockRankChecks = true;
#else
inline constexpr bool kLockRankChecks = false;
#endif

namespace lock_ranks {
// The calling thread's record of the ranked locks it holds. `taking` aborts when `rank` is not
// above every rank held, else notes it (before the wait, so a take that could deadlock aborts
// instead); `took_without_waiting` notes a try_lock's, which cannot deadlock; `released`
// forgets one lock of `rank`.
void taking(LockRank rank);
void took_without_waiting(LockRank rank);
void released(LockRank rank);
// The leaves the calling thread holds: while it holds one, `taking` and `took_without_waiting`
// abort.
void leaf_taken();
void leaf_released();
}  // namespace lock_ranks

// A std::mutex with its place in the map above. Meets Lockable: std::lock_guard and
// std::unique_lock take it; waits need std::condition_variable_any.
template <LockRank R>
class RankedMutex {
 public:
  void lock() {
    if constexpr (kLockRankChecks) lock_ranks::taking(R);
    mu_.lock();
  }
  bool try_lock() {
    if (!mu_.try_lock()) return false;
    if constexpr (kLockRankChecks) lock_ranks::took_without_waiting(R);
    return true;
  }
  void unlock() {
    if constexpr (kLockRankChecks) lock_ranks::released(R);
    mu_.unlock();
  }

 private:
  std::mutex mu_;
};

// A std::mutex for a leaf of the map above: it may be taken whatever is held, and no ranked lock
// may be taken while it is held. Meets Lockable, as RankedMutex does.
class LeafMutex {
 public:
  void lock() {
    mu_.lock();
    if constexpr (kLockRankChecks) lock_ranks::leaf_taken();
  }
  bool try_lock() {
    if (!mu_.try_lock()) return false;
    if constexpr (kLockRankChecks) lock_ranks::leaf_taken();
    return true;
  }
  void unlock() {
    if constexpr (kLockRankChecks) lock_ranks::leaf_released();
    mu_.unlock();
  }

 private:
  std::mutex mu_;
};

}  // namespace ovik
