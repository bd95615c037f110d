#include "platform/memory.h"

namespace vorn::platform {

// Large pages on Windows need a privilege ordinary processes lack: nothing to ask for.
void advise_huge_pages(void* p, size_t n) noexcept {
  (void)p;
  (void)n;
}

}  // namespace vorn::platform
