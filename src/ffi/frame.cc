/*
 * Implements the export frame's out-of-line helpers: UTF-8 argument checks, the mapping of
 * registry errors to family codes, C-heap result buffers and vector-path canonicalizing.
 */
#include "ffi/frame.h"

#include "log/engine_registry.h"
#include "util/utf8.h"

namespace vorn::ffi {

bool is_text(const char* text) noexcept {
  return text != nullptr && is_utf8(std::string_view(text));
}

int32_t error_code(const VornError& error, const Codes& codes) noexcept {
  return error.kind() == ErrorKind::DatabaseNotFound ? codes.not_open : codes.error;
}

char* new_text(std::string_view text) {
  // Adding one byte for the NUL would wrap SIZE_MAX to zero, so that size is refused as an
  // allocation failure.
  if (text.size() == SIZE_MAX) throw std::bad_alloc();
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) throw std::bad_alloc();
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

char** new_key_array(const std::vector<std::string>& keys) {
  if (keys.empty()) return nullptr;
  if (keys.size() > SIZE_MAX / sizeof(char*)) throw std::bad_alloc();
  // calloc zeroes every slot, so the catch block can free all of them, unfilled ones included,
  // because free of NULL does nothing.
  auto** out = static_cast<char**>(std::calloc(keys.size(), sizeof(char*)));
  if (out == nullptr) throw std::bad_alloc();
  try {
    for (size_t i = 0; i < keys.size(); ++i) out[i] = new_text(keys[i]);
  } catch (...) {
    for (size_t i = 0; i < keys.size(); ++i) std::free(out[i]);
    std::free(out);
    throw;
  }
  return out;
}

std::optional<std::string> canonicalize_vector_path(std::string_view path) {
  Result<std::string> key = canonicalize_path(path);
  // The error's kind and message are dropped here.
  if (!key) return std::nullopt;
  return std::move(*key);
}

}  // namespace vorn::ffi
