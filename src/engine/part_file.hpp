// What the segment workers of one job share about their partial file: a queue for writes and
// merged flushes to disk. Never touches the store or the network.
//
// Buffered writes to one file serialise on the file system's inode lock, and writers waiting
// for it spin in the kernel; the workers' writes (write) queue on a lock instead and sleep. Both
// of the share's locks are leaves of the lock map (core/lock_rank.hpp). A flush to
// disk covers every handle of the file, so flushes that several workers ask for at once are
// merged into one: a request is met by the first flush that begins after it. Flushes run one
// at a time, in order, either in the caller (flush) or on a thread of the share's own
// (flush_later), so that a worker can go on receiving while the disk catches up. That thread
// starts through the starter the share is given, at the first flush_later, and is joined when
// the share goes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/lock_rank.hpp"
#include "core/thread_start.hpp"

namespace ovik {

// Which file a handle reaches: its device and inode.
struct PartFileId {
  uint64_t dev = 0, ino = 0;
  bool operator==(const PartFileId&) const = default;
};
// The identity and length of the file behind `fd`: 0, or the errno of a failed fstat.
int stat_part_file(int fd, PartFileId& id, int64_t& length);
// Whether the file behind `fd` is still `want` and as long as the job knows it to be: exactly
// `size` when that is known (the file has it from the start), else at least `written`, the end
// of what the job has written into it. A shorter file was cut, and a write past its end would
// leave a hole of zeros that passes for data. A handle whose state can't be read counts as
// intact: the write or flush that follows reports the failure itself.
bool part_file_intact(int fd, const PartFileId& want, std::optional<int64_t> size,
                      int64_t written = 0);

// The job's error when another program truncated, replaced or resized the partial file.
inline constexpr std::string_view kPartFileChanged =
    "The partial file was changed by another program, so the download has to start over.";

class PartFileShare {
 public:
  // `sync` makes everything written through a handle of the file durable: 0 or an errno.
  using SyncFn = std::function<int(int fd)>;
  // `start` starts the share's flush thread.
  explicit PartFileShare(SyncFn sync = {}, ThreadStarter start = start_system_thread);
  // Waits for a flush under way; requests not yet begun are dropped with their callbacks.
  ~PartFileShare();
  PartFileShare(const PartFileShare&) = delete;
  PartFileShare& operator=(const PartFileShare&) = delete;

  // Writes all of `data` at `offset` through the handle `fd`, one writer of the file at a time
  // (an interrupted write goes on). Answers the bytes that reached the file and, when a write
  // failed before the end, its errno (else 0). Blocks; any thread.
  struct Written {
    int64_t bytes = 0;
    int error = 0;
  };
  Written write(int fd, int64_t offset, std::string_view data);
  // The end of what has reached the file: the furthest byte written through write(), or noted
  // by note_written() for what an earlier run left in it. Takes no lock.
  int64_t written_end() const { return written_end_.load(std::memory_order_acquire); }
  // Notes that the file already holds bytes up to `end` (ranges taken up from the store).
  void note_written(int64_t end);

  // Makes everything written before the call durable, through the handle `fd`: runs a flush
  // itself or waits for one that began after this call. Returns 0 or the errno of a failed
  // flush; once a flush has failed every later call fails with its errno, because the failed
  // pages may have been dropped. Blocks; any thread.
  int flush(int fd);

  // Asks for the same without waiting: the share's thread flushes (through its own duplicate
  // of `fd`) and then runs `on_durable`, unless that flush fails. Returns a ticket for wait(),
  // or the error of a share thread that could not start: then nothing was asked for and
  // `on_durable` never runs.
  Result<uint64_t> flush_later(int fd, std::function<void()> on_durable);
  // Blocks until the flush that meets `ticket` has ended and its callbacks have run; 0 or the
  // errno of a failed flush.
  int wait(uint64_t ticket);
  // Blocks until at least `n` callers of flush() wait for a flush under way to end (true), or
  // `limit` has passed (false). A test's way to know that a caller has asked.
  bool wait_flush_waiters(int n, std::chrono::milliseconds limit);
  // The errno of the first failed flush, or 0. Takes no lock: workers ask after every chunk.
  int failed() const { return failed_.load(std::memory_order_acquire); }

 private:
  struct Request {
    uint64_t ticket;  // the number of the first flush that meets it
    std::function<void()> on_durable;
  };
  // Runs flush number ++begun_ through `fd`, then the callbacks it meets. Holds `lock` on
  // entry and on return; releases it meanwhile.
  void run_flush(std::unique_lock<LeafMutex>& lock, int fd);
  void flusher_loop(std::stop_token stop);

  SyncFn sync_;
  ThreadStarter start_;
  LeafMutex write_mu_;
  LeafMutex mu_;
  std::condition_variable_any cv_;  // a flush ended, or a request came for the thread
  uint64_t begun_ = 0;              // flushes begun; each has the number begun_ took
  uint64_t ended_ = 0;  // the last flush that ended (they end in order: one runs at a time)
  bool running_ = false;
  int waiting_ = 0;                      // flush() callers waiting for the flush under way
  std::atomic<int> failed_{0};           // errno of the first failed flush; written under mu_
  std::atomic<int64_t> written_end_{0};  // raised under write_mu_, or by note_written
  int own_fd_ = -1;                      // the thread's duplicate handle
  std::vector<Request> requests_;
  std::stop_source stop_flusher_;
  std::jthread flusher_;  // started by the first flush_later
};

}  // namespace ovik
