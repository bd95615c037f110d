#include "platform/memory.h"

#include <windows.h>

namespace vorn::platform {

// Large pages on Windows need a privilege ordinary processes lack: nothing to ask for.
void advise_huge_pages(void* p, size_t n) noexcept {
  (void)p;
  (void)n;
}

// Committed, zero-filled memory at the system's 64 KiB granularity: without huge pages the
// alignment buys nothing.
void* map_pages(size_t bytes) noexcept {
  if (bytes == 0 || bytes % kLargePage != 0) return nullptr;
  return ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void unmap_pages(void* p, size_t bytes) noexcept {
  (void)bytes;
  if (p != nullptr) ::VirtualFree(p, 0, MEM_RELEASE);
}

void discard_pages(void* p, size_t n) noexcept {
  if (p != nullptr && n != 0) (void)::VirtualAlloc(p, n, MEM_RESET, PAGE_READWRITE);
}

}  // namespace vorn::platform
