#include "platform/read_advice.h"

namespace vorn::platform {

// The cache manager reads ahead of a handle it sees read sequentially; there is no hint to give
// an open handle afterwards.
void advise_sequential(const File& file, uint64_t offset, uint64_t length) noexcept {
  (void)file;
  (void)offset;
  (void)length;
}

void advise_will_need(const File& file, uint64_t offset, uint64_t length) noexcept {
  (void)file;
  (void)offset;
  (void)length;
}

}  // namespace vorn::platform
