/*
 * Registers, once per process, a fork handler that bumps the child's fork count after each fork.
 */
#include <pthread.h>

#include <mutex>

#include "platform/forks.h"

namespace vorn::platform {

void watch_forks() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)::pthread_atfork(nullptr, nullptr, [] { g_forks_seen.fetch_add(1, std::memory_order_relaxed); });
  });
}

}  // namespace vorn::platform
