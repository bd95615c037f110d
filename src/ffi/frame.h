// What every C export shares: the catch-all, argument checks, registry lookup, the return
// codes of each family, and the result buffers that only the release exports take back.
//
// The road of an export, in order: guarded() around the whole body; every pointer and text
// argument checked (is_text, is_span, out-pointers non-NULL) before anything is locked, read,
// allocated or written; the caller's arrays copied; the registry key formed; the registry
// locked and the object looked up (with_registered, or with_db for databases); the operation
// run under the lock; then, unlocked, the outcome mapped to the family's code, the result
// buffer made and the out-pointers written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/registry.h"

namespace vorn::ffi {

// The return codes of one export family. Pointer-returning exports report every failure as NULL.
struct Codes {
  int32_t not_open;  // the registry holds nothing under the key
  int32_t bad_arg;   // a NULL, non-UTF-8 or mismatched argument
  int32_t error;     // the operation reported an error (its value is dropped)
  int32_t caught;    // an internal failure reached the catch-all
};

// Key/value family: success is 1, an entry offset or a count.
inline constexpr Codes kKv{.not_open = -1, .bad_arg = -2, .error = 0, .caught = -100};
inline constexpr int32_t kKvAbsent = -5;     // key never written or deleted
inline constexpr int32_t kKvWrongType = -6;  // the value is of another variant

// Runs `body` and returns its result; an internal failure or any exception that reaches here
// returns `caught` instead. VORN_CHECK failures were reported where they were raised; other
// exceptions (std::bad_alloc and the like) are reported here. Nothing else is written, and
// every lock the unwinding passed has been released.
template <class R, class Body>
R guarded(R caught, Body&& body) noexcept {
  try {
    return body();
  } catch (const InternalFailure&) {
  } catch (const std::exception& e) {
    report_internal_failure(e.what());
  } catch (...) {
    report_internal_failure("unknown failure");
  }
  return caught;
}

// True when `text` is non-NULL and its bytes up to the NUL are valid UTF-8 (RFC 3629).
bool is_text(const char* text) noexcept;

// True when `data` may be read as `count` elements: NULL is allowed only with a count of 0.
template <class T>
bool is_span(const T* data, size_t count) noexcept {
  return data != nullptr || count == 0;
}

// The `count` elements at `data` copied out of the caller's memory (empty for a zero count).
// The caller has checked is_span(data, count).
template <class T>
std::vector<T> copy_span(const T* data, size_t count) {
  if (count == 0) return {};
  return std::vector<T>(data, data + count);
}

// Locks T's registry, looks `key` up and runs `op(T&)` under the lock. Returns `not_open`
// when nothing is registered under `key`.
template <class T, class R, class Op>
R with_registered(const std::string& key, R not_open, Op&& op) {
  return registry_of<T>().locked([&](typename ObjectRegistry<T>::Map& objects) -> R {
    auto it = objects.find(key);
    if (it == objects.end()) return not_open;
    return op(*it->second);
  });
}

// The family's code for an error of a registry operation: DatabaseNotFound is "not open",
// every other error is the family's "error".
int32_t error_code(const VornError& error, const Codes& codes) noexcept;

// Result buffers. Each is allocated from the C heap for exactly its content and handed to the
// caller, who returns it to the one release export of its kind. Allocation failure throws
// std::bad_alloc, which the catch-all turns into the family's caught code.

// `text`'s bytes followed by one NUL (size + 1 bytes); an empty text is a one-byte buffer.
// Released by VORN_free_text(text, size).
char* new_text(std::string_view text);

// A copy of `items`, or NULL when there are none. Released by VORN_free_bytes,
// VORN_free_vector or VORN_free_tensor with the element count.
template <class T>
T* new_array(std::span<const T> items) {
  if (items.empty()) return nullptr;
  if (items.size() > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
  void* raw = std::malloc(items.size() * sizeof(T));
  if (raw == nullptr) throw std::bad_alloc();
  std::memcpy(raw, items.data(), items.size() * sizeof(T));
  return static_cast<T*>(raw);
}

// An array of NUL-terminated copies of `keys`, or NULL when there are none. On an allocation
// failure everything made so far is released before the failure goes on.
// Released by VORN_free_keys(keys, keys.size()).
char** new_key_array(const std::vector<std::string>& keys);

// The canonical form of a vector-store path (the rule of canonicalize_path), or nothing on
// any failure.
std::optional<std::string> canonicalize_vector_path(std::string_view path);

}  // namespace vorn::ffi
