#include "platform/read_advice.h"

#include <fcntl.h>

#include <limits>

namespace vorn::platform {
namespace {

// posix_fadvise takes signed offsets: a range past what they hold is clipped (or, when it
// starts there, advised nothing).
void advise(const File& file, uint64_t offset, uint64_t length, [[maybe_unused]] int advice) noexcept {
#if defined(POSIX_FADV_SEQUENTIAL)
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  if (!file.is_open() || offset > kMax) return;
  if (length > kMax - offset) length = 0;  // to the end of the file
  (void)::posix_fadvise(static_cast<int>(file.native_handle()), static_cast<off_t>(offset), static_cast<off_t>(length),
                        advice);
#else
  (void)file;
  (void)offset;
  (void)length;
#endif
}

}  // namespace

void advise_sequential(const File& file, uint64_t offset, uint64_t length) noexcept {
#if defined(POSIX_FADV_SEQUENTIAL)
  advise(file, offset, length, POSIX_FADV_SEQUENTIAL);
#else
  advise(file, offset, length, 0);
#endif
}

void advise_will_need(const File& file, uint64_t offset, uint64_t length) noexcept {
#if defined(POSIX_FADV_WILLNEED)
  if (length != 0) advise(file, offset, length, POSIX_FADV_WILLNEED);
#else
  advise(file, offset, length, 0);
#endif
}

}  // namespace vorn::platform
