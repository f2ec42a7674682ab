#include "engine/part_file.hpp"

namespace ovik {

int PartFileShare::flush(const std::function<int()>& flush_to_disk) {
  std::unique_lock lock(mu_);
  // A flush already running may have begun before our writes: only the next one covers them.
  const uint64_t needed = begun_ + 1;
  while (ended_ < needed && failed_ == 0) {
    if (running_) {
      done_cv_.wait(lock);
      continue;
    }
    running_ = true;
    const uint64_t mine = ++begun_;
    lock.unlock();
    const int rc = flush_to_disk();
    lock.lock();
    running_ = false;
    ended_ = mine;
    if (rc != 0 && failed_ == 0) failed_ = rc;
    done_cv_.notify_all();
  }
  return failed_;
}

}  // namespace ovik
