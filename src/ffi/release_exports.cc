// The release functions: each takes back one kind of buffer made by the frame's buffer makers
// (all from the C heap). They touch no shared state and take no lock.
#include <cstdlib>

#include "ffi/frame.h"
#include "vorndb/vorndb.h"

using vorn::ffi::guarded;

extern "C" VORN_API void VORN_free_text(char* text, size_t len) {
  // `len` + 1 bytes: an empty text is still its one-byte buffer.
  std::free(text);
}

extern "C" VORN_API void VORN_free_bytes(uint8_t* data, size_t len) {
  if (data == nullptr || len == 0) return;
  std::free(data);
}

extern "C" VORN_API void VORN_free_vector(float* data, uint16_t dims) {
  if (data == nullptr || dims == 0) return;
  std::free(data);
}

extern "C" VORN_API void VORN_free_tensor(double* data, size_t len) {
  if (data == nullptr || len == 0) return;
  std::free(data);
}

extern "C" VORN_API void VORN_free_keys(char** keys, size_t count) {
  if (keys == nullptr || count == 0) return;
  for (size_t i = 0; i < count; ++i) std::free(keys[i]);  // free(NULL) skips a NULL entry
  std::free(keys);
}

extern "C" VORN_API void VORN_free_json(char* json) {
  guarded<int>(0, [&] {
    std::free(json);
    return 0;
  });
}
