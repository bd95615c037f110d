/*
 * Gives the page hints and large blocks through mmap and madvise: map_pages maps one granule more
 * than asked, trims both ends to a kLargePage-aligned block, then advises huge pages.
 */
#include "platform/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace vorn::platform {

void advise_huge_pages(void* p, size_t n) noexcept {
#if defined(MADV_HUGEPAGE)
  (void)::madvise(p, n, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

void* map_pages(size_t bytes) noexcept {
  // The last check keeps bytes + kLargePage from wrapping around.
  if (bytes == 0 || bytes % kLargePage != 0 || bytes > SIZE_MAX - kLargePage) return nullptr;
  // One granule more than asked, so that an aligned block lies inside; the rest is given back.
  const size_t span = bytes + kLargePage;
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(raw);
  // Rounds up to the next 2 MiB boundary: a start of 0x1ff000 gives 0x200000, and the 0x1000 bytes
  // in front are unmapped.
  const uintptr_t aligned = (start + kLargePage - 1) & ~(uintptr_t{kLargePage} - 1);
  if (aligned > start) (void)::munmap(raw, aligned - start);
  const uintptr_t tail = aligned + bytes;
  if (start + span > tail) (void)::munmap(reinterpret_cast<void*>(tail), start + span - tail);
  void* p = reinterpret_cast<void*>(aligned);
  advise_huge_pages(p, bytes);
  return p;
}

void unmap_pages(void* p, size_t bytes) noexcept {
  if (p != nullptr) (void)::munmap(p, bytes);
}

void discard_pages(void* p, size_t n) noexcept { (void)::madvise(p, n, MADV_DONTNEED); }

}  // namespace vorn::platform
