// Hints about how large in-memory arrays are used.
#pragma once

#include <cstddef>

namespace vorn::platform {

// Asks the system to back [p, p + n) with huge pages where it can (fewer TLB misses for arrays
// read at random). A hint only: failure or lack of support changes nothing.
void advise_huge_pages(void* p, size_t n) noexcept;

}  // namespace vorn::platform
