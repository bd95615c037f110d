// The driver's own write: a death inside a write. Armed in one process (die_inside_next_write in
// crash_family.h), it lets the next write of the expected size to the chosen file pass only its
// first bytes to the system and then kills the process with SIGKILL, as a kill at that instant
// would: the library's writer dies inside its append, holding the writer lock.
//
// The library appends an entry with one write() from libc through its procedure linkage table.
// The executable exports this definition (see CMakeLists.txt), and the dynamic linker looks in
// the executable first, so the library's writes come here as the driver's own do (the reports on
// the pipe among them). Unarmed, which every process is until it arms itself, it is one atomic
// load and a call of the real write: the next definition after this one (libc's; under a
// sanitizer, its interceptor), or the system call when none is found.
#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

#include "crash_family.h"

namespace vorn_crash {
namespace {

using Write = ssize_t (*)(int, const void*, size_t);

std::atomic<Write> g_real{nullptr};
std::atomic<bool> g_looked_up{false};

// What the armed process waits for; written before g_armed is set, read only after it is seen.
struct Target {
  pid_t pid = 0;     // the process that armed itself: a child it forks later writes unharmed
  dev_t device = 0;  // the file
  ino_t inode = 0;
  size_t size = 0;   // the length of the write that dies
  size_t keep = 0;   // the bytes of it the system gets
};
Target g_target;
std::atomic<bool> g_armed{false};

ssize_t system_write(int fd, const void* buf, size_t n) { return syscall(SYS_write, fd, buf, n); }

Write real() {
  if (!g_looked_up.load(std::memory_order_acquire)) {
    auto next = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
    g_real.store(next != nullptr ? next : &system_write, std::memory_order_relaxed);
    g_looked_up.store(true, std::memory_order_release);
  }
  return g_real.load(std::memory_order_relaxed);
}

// Armed: a write of the target's size by the process that armed itself to the target file (a
// regular file; a pipe or a terminal never is one) puts its first `keep` bytes and dies.
void die_if_target(int fd, const void* buf, size_t n) {
  const Target& t = g_target;
  if (n != t.size || ::getpid() != t.pid) return;
  const int saved = errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != t.device || st.st_ino != t.inode) {
    errno = saved;
    return;
  }
  (void)real()(fd, buf, t.keep);
  raise(SIGKILL);
  _exit(99);  // not reached
}

}  // namespace

bool die_inside_next_write(const std::string& path, uint64_t size, uint64_t keep) {
  struct stat st {};
  if (keep >= size || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Looked up now, so that the write that dies does not call into the dynamic linker.
  (void)real();
  g_target = {::getpid(), st.st_dev, st.st_ino, static_cast<size_t>(size), static_cast<size_t>(keep)};
  g_armed.store(true, std::memory_order_release);
  return true;
}

}  // namespace vorn_crash

// Default visibility: the build hides symbols unless told, and a hidden one is never exported.
extern "C" __attribute__((visibility("default"))) ssize_t write(int fd, const void* buf, size_t n) {
  if (vorn_crash::g_armed.load(std::memory_order_acquire)) [[unlikely]] vorn_crash::die_if_target(fd, buf, n);
  return vorn_crash::real()(fd, buf, n);
}
