// Hints about how large in-memory arrays are used, and large blocks straight from the system.
#pragma once

#include <cstddef>

namespace vorn::platform {

// Asks the system to back [p, p + n) with huge pages where it can (fewer TLB misses for arrays
// read at random). A hint only: failure or lack of support changes nothing.
void advise_huge_pages(void* p, size_t n) noexcept;

// The alignment and granule of map_pages: one huge page where the system has them.
inline constexpr size_t kLargePage = size_t{2} << 20;

// `bytes` bytes (a multiple of kLargePage) of fresh memory from the system, zero-filled and, where
// the system has huge pages, aligned to kLargePage and advised as such: a block first touched in
// full then costs one page fault per huge page, not one per 4 KiB page, and never lands in pages
// a general-purpose heap already faulted in small. nullptr when the system has none. Released
// only by unmap_pages(p, bytes).
void* map_pages(size_t bytes) noexcept;
void unmap_pages(void* p, size_t bytes) noexcept;
// Gives back the memory behind [p, p + n), whole kLargePage units of a map_pages block; the range
// stays usable and its contents are unspecified afterwards. A hint: may do nothing.
void discard_pages(void* p, size_t n) noexcept;

}  // namespace vorn::platform
