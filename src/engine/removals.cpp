#include "engine/removals.hpp"

#include <unistd.h>

#include <mutex>

#include "engine/engine.hpp"

namespace ovik {

void FileRemovals::remove_later(Engine& engine, const std::vector<std::string>& paths) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    for (const auto& path : paths) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      queue_.push_back({path, st.st_dev, st.st_ino, st.st_ctim});
    }
    start = !draining_ && !queue_.empty();
    if (start) draining_ = true;
  }
  if (!start) return;
  if (!engine.spawn([this, &engine] { drain(engine); })) drain(engine);
}

void FileRemovals::drain(Engine& engine) {
  for (;;) {
    Doomed next;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        draining_ = false;
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    struct stat st {};
    if (::lstat(next.path.c_str(), &st) != 0 || st.st_dev != next.dev || st.st_ino != next.ino ||
        st.st_ctim.tv_sec != next.ctime.tv_sec || st.st_ctim.tv_nsec != next.ctime.tv_nsec)
      continue;  // gone already, or another file has the name now
    // A file that cannot be removed is nobody's failure: the delete has answered.
    const auto& unlink = engine.files().unlink;
    (void)(unlink ? unlink(next.path.c_str()) : ::unlink(next.path.c_str()));
  }
}

}  // namespace ovik
