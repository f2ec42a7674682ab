#include "engine/part_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/lock_rank.hpp"

namespace ovik {

int stat_part_file(int fd, PartFileId& id, int64_t& length) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  length = static_cast<int64_t>(st.st_size);
  return 0;
}

bool part_file_intact(int fd, const PartFileId& want, std::optional<int64_t> size,
                      int64_t written) {
  PartFileId id;
  int64_t length = 0;
  if (stat_part_file(fd, id, length) != 0) return true;
  return id == want && (size ? length == *size : length >= written);
}

void PartFileShare::note_written(int64_t end) {
  std::lock_guard lock(write_mu_);
  if (end > written_end_.load(std::memory_order_relaxed))
    written_end_.store(end, std::memory_order_release);
}

PartFileShare::PartFileShare(SyncFn sync, ThreadStarter start)
    : sync_(std::move(sync)), start_(std::move(start)) {
  if (!sync_) sync_ = [](int fd) { return ::fdatasync(fd) == 0 ? 0 : errno; };
}

PartFileShare::~PartFileShare() {
  if (flusher_.joinable()) {
    stop_flusher_.request_stop();
    flusher_.join();
  }
  if (own_fd_ >= 0) ::close(own_fd_);
}

void PartFileShare::run_flush(std::unique_lock<LeafMutex>& lock, int fd) {
  running_ = true;
  const uint64_t mine = ++begun_;
  lock.unlock();
  const int rc = sync_(fd);
  lock.lock();
  // Requests made before this flush began are met by it; later ones wait for the next.
  std::vector<Request> met;
  std::erase_if(requests_, [&](Request& r) {
    if (r.ticket > mine) return false;
    met.push_back(std::move(r));
    return true;
  });
  if (rc == 0 && !met.empty()) {
    // Still marked running, so no other flush begins before the callbacks are through.
    lock.unlock();
    for (auto& r : met) r.on_durable();
    lock.lock();
  }
  running_ = false;
  ended_ = mine;
  if (rc != 0 && failed_ == 0) failed_.store(rc, std::memory_order_release);
  cv_.notify_all();
}

PartFileShare::Written PartFileShare::write(int fd, int64_t offset, std::string_view data) {
  std::lock_guard lock(write_mu_);
  Written out;
  while (!data.empty()) {
    const ssize_t w = ::pwrite(fd, data.data(), data.size(), offset + out.bytes);
    if (w < 0) {
      if (errno == EINTR) continue;
      out.error = errno;
      break;
    }
    data.remove_prefix(static_cast<size_t>(w));
    out.bytes += w;
  }
  if (out.bytes > 0 && offset + out.bytes > written_end_.load(std::memory_order_relaxed))
    written_end_.store(offset + out.bytes, std::memory_order_release);
  return out;
}

int PartFileShare::flush(int fd) {
  std::unique_lock lock(mu_);
  // A flush already running may have begun before our writes: only the next one covers them.
  const uint64_t needed = begun_ + 1;
  while (ended_ < needed && failed_ == 0) {
    if (running_) {
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !running_; });
      --waiting_;
      continue;
    }
    run_flush(lock, fd);
  }
  return failed_;
}

Result<uint64_t> PartFileShare::flush_later(int fd, std::function<void()> on_durable) {
  std::unique_lock lock(mu_);
  if (own_fd_ < 0) own_fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own_fd_ < 0) {
    // No handle of our own (out of descriptors): flush here instead.
    lock.unlock();
    if (flush(fd) == 0) on_durable();
    return uint64_t{0};
  }
  if (!flusher_.joinable()) {
    // The thread waits for the lock held here before it looks at the requests.
    auto started =
        start_thread_with(start_, [this, stop = stop_flusher_.get_token()] { flusher_loop(stop); });
    if (!started) return fail(started.error());
    flusher_ = std::move(*started);
  }
  const uint64_t ticket = begun_ + 1;
  requests_.push_back({ticket, std::move(on_durable)});
  cv_.notify_all();
  return ticket;
}

int PartFileShare::wait(uint64_t ticket) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return ended_ >= ticket || failed_ != 0; });
  return failed_;
}

bool PartFileShare::wait_flush_waiters(int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return waiting_ >= n; });
}

void PartFileShare::flusher_loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!cv_.wait(lock, stop, [&] { return !requests_.empty() && !running_; })) return;
    if (stop.stop_requested()) return;
    if (failed_ != 0) {
      requests_.clear();  // nothing they asked for can be made durable any more
      continue;
    }
    run_flush(lock, own_fd_);
  }
}

}  // namespace ovik
