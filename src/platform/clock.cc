/*
 * Each wall-clock reading is one system_clock read in nanoseconds plus the test shift, clamped at
 * 0, then divided down for micros and seconds; the monotonic reading uses steady_clock and ignores
 * the shift.
 */
#include "platform/clock.h"

#include <atomic>
#include <chrono>

namespace vorn::platform {

namespace {

// Added to every wall-clock reading; a negative shift can pull a reading below the epoch.
std::atomic<int64_t> g_shift_for_testing{0};

// Nanoseconds since the epoch, 0 before it.
uint64_t since_epoch_nanos() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() +
                  g_shift_for_testing.load(std::memory_order_relaxed);
  // A sum below zero, say -5 ns, reads as 0 rather than wrapping to a huge unsigned value.
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

}  // namespace

void shift_wall_clock_for_testing(int64_t nanos) { g_shift_for_testing.store(nanos, std::memory_order_relaxed); }

uint64_t wall_clock_nanos() { return since_epoch_nanos(); }
uint64_t wall_clock_micros() { return since_epoch_nanos() / 1000; }
uint64_t wall_clock_seconds() { return since_epoch_nanos() / 1000000000; }

uint64_t monotonic_nanos() {
  const auto d = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

}  // namespace vorn::platform
