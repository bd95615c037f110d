// What the export families of the path-named stores share beyond frame.h: the replacing
// create, which hands the registered object over to its successor inside one critical section
// of the registry.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "util/registry.h"

namespace vorn::ffi {

// Where a replacing create builds its new object when nothing is registered under the key yet.
enum class OpenWhenFree {
  OutsideLock,  // a long open (a replay) blocks no other call of the family
  UnderLock,    // for objects whose discarded duplicate would write to the file
};

// Registers the object that `open()` builds (a Result<std::unique_ptr<T>>) under `key` and
// returns true; false when `open()` failed, in which case whatever was registered under `key`
// stays registered, untouched but for `hand_over`.
//
// When an object is registered under `key`, everything happens under the registry's lock, so no
// other thread can register, write or drop an object under `key` in between: `hand_over(old)`
// first (it saves what the new object must read), then `open()`, then the old object is replaced
// and dropped. When nothing is registered and `when_free` is OutsideLock, the object is opened
// without the lock and registered only if the key is still free; when another thread registered
// an object meanwhile, the one just opened is discarded and the call takes the first way.
template <class T, class Open, class HandOver>
bool replace_registered(const std::string& key, OpenWhenFree when_free, Open&& open, HandOver&& hand_over) {
  ObjectRegistry<T>& registry = registry_of<T>();
  using Map = typename ObjectRegistry<T>::Map;
  if (when_free == OpenWhenFree::OutsideLock &&
      !registry.locked([&](Map& objects) { return objects.contains(key); })) {
    auto made = open();
    if (!made) return false;
    std::unique_ptr<T> object = std::move(*made);
    const bool registered = registry.locked([&](Map& objects) {
      auto [it, added] = objects.try_emplace(key);
      if (added) it->second = std::move(object);
      return added;
    });
    if (registered) return true;
    object.reset();  // dropped outside the lock: it never served a call
  }
  return registry.locked([&](Map& objects) -> bool {
    auto old = objects.find(key);
    if (old != objects.end()) hand_over(*old->second);
    auto made = open();
    if (!made) return false;
    objects[key] = std::move(*made);
    return true;
  });
}

}  // namespace vorn::ffi
