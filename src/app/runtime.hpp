// The asynchronous runtime of the application: a fixed pool of worker threads for command tasks
// and background work. Tasks are fire-and-forget; nothing cancels a started task.
#pragma once

#include <functional>
#include <memory>

namespace ovik::app {

class Runtime {
 public:
  explicit Runtime(unsigned threads);
  ~Runtime();  // stops taking work and joins the workers
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void spawn(std::function<void()> task);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovik::app
