// Wall clock (since the Unix epoch; 0 when the clock reads earlier) and a monotonic clock.
#pragma once

#include <cstdint>

namespace vorn::platform {

uint64_t wall_clock_micros();
uint64_t wall_clock_nanos();
uint64_t wall_clock_seconds();
// Nanoseconds from an arbitrary fixed point; never goes backwards.
uint64_t monotonic_nanos();

}  // namespace vorn::platform
