// Wall clock (since the Unix epoch; 0 when the clock reads earlier) and a monotonic clock.
#pragma once

#include <cstdint>

namespace vorn::platform {

uint64_t wall_clock_micros();
uint64_t wall_clock_nanos();
uint64_t wall_clock_seconds();
// Test seam: the wall clock reads `nanos` later (earlier when negative) than the system's.
void shift_wall_clock_for_testing(int64_t nanos);
// Nanoseconds from an arbitrary fixed point; never goes backwards.
uint64_t monotonic_nanos();

}  // namespace vorn::platform
