// The shared state registry: one object per type, registered once at start-up
// in a fixed order and alive for the whole process.
#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace quorvelle::lib {

class DuplicateStateError : public std::logic_error {
 public:
  explicit DuplicateStateError(const std::string& type)
      : std::logic_error("state for type " + type + " is already registered") {}
};

class StateRegistry {
 public:
  // Registers `object`; a second object of the same type is a fatal error.
  template <typename T>
  T& add(std::shared_ptr<T> object) {
    std::lock_guard lock(mutex_);
    std::type_index key(typeid(T));
    if (objects_.count(key) != 0) throw DuplicateStateError(key.name());
    T& ref = *object;
    objects_.emplace(key, std::shared_ptr<void>(std::move(object)));
    order_.push_back(key);
    return ref;
  }

  template <typename T>
  T* try_get() const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(T)));
    return it == objects_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  template <typename T>
  T& get() const {
    if (T* p = try_get<T>()) return *p;
    throw std::logic_error(std::string("state not registered: ") + typeid(T).name());
  }

  // Types in registration order.
  std::vector<std::type_index> order() const {
    std::lock_guard lock(mutex_);
    return order_;
  }

 private:
  mutable std::mutex mutex_;  // guards objects_ and order_ (registration only happens at start-up)
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
  std::vector<std::type_index> order_;
};

}  // namespace quorvelle::lib
