// Process-wide object registries: text key -> owned object, behind one mutex.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vorn {

// A map from text keys to owned objects, guarded by one mutex. The map is reached only through
// locked(), so every access holds the mutex. A failure that unwinds out of the locked section
// releases the mutex on its way (lock_guard); the map and its objects stay in use in whatever
// state the failure left them, so the next caller neither blocks nor fails because of it.
template <class T>
class ObjectRegistry {
 public:
  using Map = std::unordered_map<std::string, std::unique_ptr<T>>;

  ObjectRegistry() = default;
  ObjectRegistry(const ObjectRegistry&) = delete;
  ObjectRegistry& operator=(const ObjectRegistry&) = delete;

  // Runs `fn(map)` while holding the mutex and returns its result.
  template <class F>
  decltype(auto) locked(F&& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    return fn(objects_);
  }

 private:
  std::mutex mutex_;
  Map objects_;
};

// The one registry of objects of type T in the process. Created on first use and never
// destroyed (also not at exit or unload): loading the library runs nothing, and nothing is
// dropped, saved or synced when the process ends.
template <class T>
ObjectRegistry<T>& registry_of() {
  static ObjectRegistry<T>* const registry = new ObjectRegistry<T>();
  return *registry;
}

}  // namespace vorn
