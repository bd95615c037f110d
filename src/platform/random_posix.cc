/*
 * Fills buffers from getrandom in a loop, since a call may return fewer bytes than requested;
 * os_random_u64 draws its eight bytes the same way.
 */
#include <cerrno>
#include <sys/random.h>

#include "util/error.h"
#include "platform/random.h"

namespace vorn::platform {

void os_random_bytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      // A signal interrupt just retries.
      if (errno == EINTR) continue;
      VORN_CHECK(false, "the system's random source failed");
    }
    done += static_cast<size_t>(got);
  }
}

uint64_t os_random_u64() {
  uint64_t v = 0;
  os_random_bytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), sizeof v));
  return v;
}

}  // namespace vorn::platform
