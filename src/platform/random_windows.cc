/*
 * Fills buffers from BCryptGenRandom's system-preferred source in chunks; os_random_u64 takes
 * eight such bytes.
 */
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

#include "util/error.h"
#include "platform/random.h"

namespace vorn::platform {

void os_random_bytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // The count is a ULONG, so each pass asks for at most 2^30 bytes: a 3 GiB buffer takes three
    // passes.
    const ULONG n = static_cast<ULONG>(std::min<size_t>(out.size() - done, ULONG{1} << 30));
    const NTSTATUS st = ::BCryptGenRandom(nullptr, out.data() + done, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    VORN_CHECK(BCRYPT_SUCCESS(st), "the system's random source failed");
    done += n;
  }
}

uint64_t os_random_u64() {
  uint64_t v = 0;
  os_random_bytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), sizeof v));
  return v;
}

}  // namespace vorn::platform
