// What the export families of the path-named stores share beyond frame.h: the preamble of an
// export on a registered store, the key texts of a batch, and the replacing create, which hands
// the registered object over to its successor inside one critical section of the registry.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ffi/frame.h"
#include "util/registry.h"

namespace vorn::ffi {

// The preamble of an export on a registered store: `path` must be text (else `codes.bad_arg`),
// `key_of(path)` forms the registry key (nothing: `codes.bad_arg`), and `op(T&)` runs on the
// store under the registry's lock (nothing registered: `codes.not_open`).
template <class T, class R, class KeyOf, class Op>
R on_store(const char* path, const Codes& codes, KeyOf&& key_of, Op&& op) {
  if (!is_text(path)) return codes.bad_arg;
  const std::optional<std::string> key = key_of(path);
  if (!key) return codes.bad_arg;
  return with_registered<T>(*key, R{codes.not_open}, std::forward<Op>(op));
}

// The `count` key texts of a batch, copied; nothing when any of them is NULL or not UTF-8 (the
// whole call is then a bad argument, before any store is touched).
inline std::optional<std::vector<std::string>> key_texts(const char* const* keys, size_t count) {
  std::vector<std::string> texts;
  texts.reserve(std::min<size_t>(count, size_t{1} << 16));
  for (size_t i = 0; i < count; ++i) {
    if (!is_text(keys[i])) return std::nullopt;
    texts.emplace_back(keys[i]);
  }
  return texts;
}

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
