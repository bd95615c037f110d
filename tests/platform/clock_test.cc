/*
 * Checks that the wall-clock readers count from the Unix epoch and agree across seconds,
 * microseconds and nanoseconds, and that monotonic_nanos never decreases.
 */
#include "platform/clock.h"

#include "testutil.h"

namespace vorn::platform {
namespace {

TEST(ClockTest, WallClockCountsFromTheUnixEpochInEachUnit) {
  // Between 2020-01-01 and 2100-01-01: catches a wrong epoch (Windows counts from 1601) or unit.
  const uint64_t s = wall_clock_seconds();
  EXPECT_GT(s, 1577836800u);
  EXPECT_LT(s, 4102444800u);
  const uint64_t us = wall_clock_micros();
  const uint64_t ns = wall_clock_nanos();
  // The readings are taken in order s, us, ns, so each finer reading, scaled down, is at least the
  // earlier one, with up to two seconds allowed for delay.
  EXPECT_LE(s, us / 1000000);
  EXPECT_LE(us / 1000000, s + 2);
  EXPECT_LE(us, ns / 1000);
  EXPECT_LE(ns / 1000, us + 2000000);
}

TEST(ClockTest, MonotonicNeverGoesBack) {
  uint64_t last = monotonic_nanos();
  // A hundred thousand back-to-back reads, each compared with the one before.
  for (int i = 0; i < 100000; ++i) {
    const uint64_t now = monotonic_nanos();
    ASSERT_GE(now, last);
    last = now;
  }
}

}  // namespace
}  // namespace vorn::platform
