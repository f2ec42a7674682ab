// The managed-state registry: the objects that commands receive by type. setup_app puts the one
// Engine here last; until then a command that needs it is refused. Thread-safe: tasks look
// state up from worker threads while the main thread may still be registering.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

#include "core/lock_rank.hpp"

namespace ovik::app {

class StateRegistry {
 public:
  template <typename T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    items_[std::type_index(typeid(T))] = std::move(value);
  }

  // The registered object, or null when none of that type is registered.
  template <typename T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mu_);
    auto it = items_.find(std::type_index(typeid(T)));
    if (it == items_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable LeafMutex mu_;
  std::map<std::type_index, std::shared_ptr<void>> items_;
};

}  // namespace ovik::app
