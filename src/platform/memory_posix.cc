#include "platform/memory.h"

#include <sys/mman.h>

namespace vorn::platform {

void advise_huge_pages(void* p, size_t n) noexcept {
#if defined(MADV_HUGEPAGE)
  (void)::madvise(p, n, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace vorn::platform
