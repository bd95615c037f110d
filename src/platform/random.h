// Randomness from the operating system, for seeds, hash keys and identifiers.
#pragma once

#include <cstdint>
#include <span>

namespace vorn::platform {

// Fills `out` with cryptographically strong random bytes. A failing system source is an internal
// failure (VORN_CHECK): there is no weaker fallback.
void os_random_bytes(std::span<uint8_t> out);

uint64_t os_random_u64();

}  // namespace vorn::platform
