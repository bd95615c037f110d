#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/file_lock.h"

namespace vorn::platform {

namespace {

// Far past any file this library writes, below the largest offset the lock calls take.
constexpr off_t kHolderByte = off_t{1} << 62;
constexpr off_t kSectionByte = kHolderByte + 1;
constexpr off_t kMendingByte = kHolderByte + 2;

VornError lock_error(int err) {
  return VornError::io(std::string("file lock: ") + std::strerror(err) + " (os error " + std::to_string(err) + ")");
}

// One fcntl lock request on the byte at `at`; waits when `wait` is set. EINTR is retried.
int set_lock(int fd, short type, off_t at, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = 1;
  fl.l_pid = 0;  // required for open file description locks
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

ProcessLock::~ProcessLock() { close(); }

ProcessLock::ProcessLock(ProcessLock&& other) noexcept : handle_(other.handle_), owner_(other.owner_) {
  other.handle_ = kNoHandle;
}

ProcessLock& ProcessLock::operator=(ProcessLock&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    owner_ = other.owner_;
    other.handle_ = kNoHandle;
  }
  return *this;
}

void ProcessLock::close() noexcept {
  if (handle_ != kNoHandle) ::close(static_cast<int>(handle_));
  handle_ = kNoHandle;
}

Result<ProcessLock> ProcessLock::on(const File& file) {
  // A duplicate shares the open file description, which owns the locks: they stay while the
  // duplicate is open, whatever becomes of the descriptor it was made from.
  const int fd = ::fcntl(static_cast<int>(file.native_handle()), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(lock_error(errno));
  return ProcessLock(fd, ::getpid());
}

Status ProcessLock::hold_shared() {
  if (int err = set_lock(static_cast<int>(handle_), F_RDLCK, kHolderByte, true); err != 0) return fail(lock_error(err));
  return {};
}

Status ProcessLock::own_handle() {
  if (::getpid() == owner_) [[likely]] return {};
  // A child made by fork shares the parent's open file description, and with it the parent's
  // locks: it takes a description of its own (through the descriptor's entry in /proc, which
  // names the very file even when its path no longer does), holding the holder range shared
  // as the parent's did. Without /proc the child cannot tell itself from its parent: it then
  // never takes the file as alone.
  const std::string self = "/proc/self/fd/" + std::to_string(handle_);
  const int fd = ::open(self.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail(lock_error(errno));
  if (int err = set_lock(fd, F_RDLCK, kHolderByte, true); err != 0) {
    ::close(fd);
    return fail(lock_error(err));
  }
  // Closing the inherited descriptor here leaves the parent's locks with the parent.
  ::close(static_cast<int>(handle_));
  handle_ = fd;
  owner_ = ::getpid();
  return {};
}

Result<bool> ProcessLock::try_exclusive() {
  if (!own_handle()) return false;
  const int err = set_lock(static_cast<int>(handle_), F_WRLCK, kHolderByte, false);
  if (err == 0) return true;
  if (err == EAGAIN || err == EACCES) return false;
  return fail(lock_error(err));
}

Status ProcessLock::back_to_shared() { return hold_shared(); }

Status ProcessLock::enter_section(const File&) {
  VORN_TRY(own_handle());
  if (int err = set_lock(static_cast<int>(handle_), F_WRLCK, kSectionByte, true); err != 0) return fail(lock_error(err));
  return {};
}

void ProcessLock::release_section() noexcept { (void)set_lock(static_cast<int>(handle_), F_UNLCK, kSectionByte, false); }

Status ProcessLock::enter_mending(const File&) {
  VORN_TRY(own_handle());
  if (int err = set_lock(static_cast<int>(handle_), F_WRLCK, kMendingByte, true); err != 0) return fail(lock_error(err));
  return {};
}

void ProcessLock::release_mending() noexcept { (void)set_lock(static_cast<int>(handle_), F_UNLCK, kMendingByte, false); }

void watch_forks() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)::pthread_atfork(nullptr, nullptr, [] { g_forks_seen.fetch_add(1, std::memory_order_relaxed); });
  });
}

}  // namespace vorn::platform
