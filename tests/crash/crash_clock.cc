// The driver's own clock_gettime: the wall clock of a process, shifted by an offset a family sets
// in it (see crash_family.h), so that a writer can live at 1970, in 2150 or on a clock that jumps.
//
// The library reads the wall clock through std::chrono::system_clock::now(), which libstdc++
// answers with clock_gettime(CLOCK_REALTIME) from libc through its procedure linkage table. The
// executable exports this definition (see CMakeLists.txt), and the dynamic linker looks in the
// executable first, so the library's reads come here as the driver's own do. The real clock is
// the next definition after this one (libc's, which uses the vDSO; under a sanitizer, its
// interceptor), or the system call when none is found.
#include <dlfcn.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "crash_family.h"

namespace vorn_crash {
namespace {

using ClockGettime = int (*)(clockid_t, timespec*);

std::atomic<int64_t> g_offset_ns{0};
std::atomic<ClockGettime> g_real{nullptr};
std::atomic<bool> g_looked_up{false};

int system_clock_gettime(clockid_t id, timespec* ts) { return static_cast<int>(syscall(SYS_clock_gettime, id, ts)); }

int real_clock_gettime(clockid_t id, timespec* ts) {
  if (!g_looked_up.load(std::memory_order_acquire)) {
    auto next = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
    g_real.store(next != nullptr ? next : &system_clock_gettime, std::memory_order_relaxed);
    g_looked_up.store(true, std::memory_order_release);
  }
  return g_real.load(std::memory_order_relaxed)(id, ts);
}

constexpr int64_t kNanos = 1000000000;

}  // namespace

void set_wall_clock_offset(int64_t offset_ns) { g_offset_ns.store(offset_ns, std::memory_order_relaxed); }
int64_t wall_clock_offset() { return g_offset_ns.load(std::memory_order_relaxed); }

int64_t real_wall_clock_ns() {
  timespec ts{};
  real_clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNanos + ts.tv_nsec;
}

}  // namespace vorn_crash

// Default visibility: the build hides symbols unless told, and a hidden one is never exported.
extern "C" __attribute__((visibility("default"))) int clock_gettime(clockid_t id, timespec* ts) {
  const int r = vorn_crash::real_clock_gettime(id, ts);
  const int64_t offset = vorn_crash::g_offset_ns.load(std::memory_order_relaxed);
  if (r != 0 || offset == 0 || (id != CLOCK_REALTIME && id != CLOCK_REALTIME_COARSE)) return r;
  const int64_t shifted = static_cast<int64_t>(ts->tv_sec) * vorn_crash::kNanos + ts->tv_nsec + offset;
  // Floor division: a time before the epoch keeps tv_nsec in 0 .. 999,999,999.
  int64_t sec = shifted / vorn_crash::kNanos;
  int64_t nsec = shifted % vorn_crash::kNanos;
  if (nsec < 0) {
    nsec += vorn_crash::kNanos;
    --sec;
  }
  ts->tv_sec = static_cast<time_t>(sec);
  ts->tv_nsec = static_cast<long>(nsec);
  return 0;
}
