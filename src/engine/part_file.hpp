// What the segment workers of one job share about their partial file: a queue for writes and
// merged flushes to disk. Never touches the store or the network.
//
// Buffered writes to one file serialise on the file system's inode lock, and writers waiting
// for it spin in the kernel; the workers queue on write_lock() instead and sleep. A flush to
// disk covers every handle of the file, so flushes that several workers ask for at once are
// merged into one: flush() returns once a flush that began after the call has ended.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace ovik {

class PartFileShare {
 public:
  // Held around each write into the file. Any thread.
  std::unique_lock<std::mutex> write_lock() { return std::unique_lock(write_mu_); }

  // Makes everything written before the call durable: runs `flush_to_disk` (0 or an errno)
  // itself, or waits for a flush that another caller began after this call. Returns 0 or the
  // errno of a failed flush; once a flush has failed every later call fails with its errno,
  // because the failed pages may have been dropped. Blocks; any thread.
  int flush(const std::function<int()>& flush_to_disk);

 private:
  std::mutex write_mu_;
  std::mutex mu_;
  std::condition_variable done_cv_;
  uint64_t begun_ = 0;  // flushes begun; each has the number begun_ took
  uint64_t ended_ = 0;  // the last flush that ended (they end in order: one runs at a time)
  bool running_ = false;
  int failed_ = 0;  // errno of the first failed flush
};

}  // namespace ovik
