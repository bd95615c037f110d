// Advisory locks that processes take on a shared file, to tell "alone with the file" from
// "others have it open". They bind only processes that take them (every log database does);
// nothing else that opens the file is held back.
//
// A ProcessLock has a handle of its own on the file, and its locks belong to that handle: every
// object of one process that shares one ProcessLock shares its locks, while two ProcessLocks
// conflict even within one process. A child made by fork shares its parent's handle until it
// asks for the file alone or for the section: it then takes a handle of its own. Two ranges, far
// past any data (the lock never keeps a byte of the file from being read or written):
//   the holder range   shared by every process that has the file open; exclusive for work that
//                      needs the file alone (cutting bytes off its end, replacing it);
//   the section range  exclusive, for a read-then-append that other processes must not
//                      interleave with (numbering a new version);
//   the mending range  exclusive, while a process marks bytes other writers left dead.
// POSIX: open file description locks (fcntl F_OFD_SETLK/F_OFD_SETLKW), so that a change from
// shared to exclusive that cannot be granted leaves the shared lock in place. Windows: no holder
// lock (a handle kept for it would keep the file open, and the system refuses to replace an open
// file): the system's own refusal to replace a file another process has open, or to shorten one
// it maps, stands in for it; the section is LockFileEx on a handle held while it is.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/file.h"
#include "util/error.h"

namespace vorn::platform {

class ProcessLock {
 public:
  ProcessLock() = default;
  ~ProcessLock();
  ProcessLock(ProcessLock&& other) noexcept;
  ProcessLock& operator=(ProcessLock&& other) noexcept;
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;

  // A lock object for the file `file` is open on, through a handle of its own, holding nothing.
  // Errors: Io.
  [[nodiscard]] static Result<ProcessLock> on(const File& file);

  bool is_open() const { return handle_ != kNoHandle; }
  // In a child made by fork (POSIX), which shares its parent's handle and so its locks: takes a
  // handle of the child's own, holding the holder range shared. Nothing elsewhere. Errors: Io.
  [[nodiscard]] Status own_handle();
  // Takes the holder range shared, waiting while another process has it exclusive. Errors: Io.
  [[nodiscard]] Status hold_shared();
  // Changes a shared hold to exclusive without waiting: true when granted, false when another
  // process holds the file (the shared hold stays). A child made by fork first takes a handle
  // of its own (see own_handle), so that its parent counts as another process. Errors: Io.
  [[nodiscard]] Result<bool> try_exclusive();
  // Changes an exclusive hold back to shared. Errors: Io (the hold is then lost).
  [[nodiscard]] Status back_to_shared();
  // Takes the section range exclusive, waiting for other processes; release_section() gives it
  // back. Callers of one process serialise between themselves first. Errors: Io.
  // `file` is open on the same file (Windows takes the section through a handle of its own made
  // from it, held only while the section is).
  [[nodiscard]] Status enter_section(const File& file);
  void release_section() noexcept;
  // The same for the mending range: exclusive while a process reads what other writers left
  // dead and marks it, so that no two mend one piece differently. Held only for that.
  [[nodiscard]] Status enter_mending(const File& file);
  void release_mending() noexcept;

 private:
  static constexpr intptr_t kNoHandle = -1;
  ProcessLock(intptr_t handle, int64_t owner) : handle_(handle), owner_(owner) {}
  void close() noexcept;
  intptr_t handle_ = kNoHandle;
  int64_t owner_ = 0;  // the process that made the lock (POSIX)
#ifdef _WIN32
  intptr_t mending_ = kNoHandle;  // the handle that holds the mending range, while it is held
#endif
};

// Forks: a child made by fork shares its parent's open files, their offsets and locks among them.
// watch_forks() (first call only; loading the library registers nothing) has every later fork
// counted in the child; forks_seen() is that count, one relaxed load. Always 0 on Windows.
void watch_forks();
inline std::atomic<uint32_t> g_forks_seen{0};
inline uint32_t forks_seen() { return g_forks_seen.load(std::memory_order_relaxed); }

}  // namespace vorn::platform
