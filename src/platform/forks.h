// Forks: a child made by fork shares its parent's open files, their offsets and locks among them.
// watch_forks() (first call only; loading the library registers nothing) has every later fork
// counted in the child; forks_seen() is that count, one relaxed load. Always 0 on Windows.
#pragma once

#include <atomic>
#include <cstdint>

namespace vorn::platform {

void watch_forks();
inline std::atomic<uint32_t> g_forks_seen{0};
inline uint32_t forks_seen() { return g_forks_seen.load(std::memory_order_relaxed); }

}  // namespace vorn::platform
