#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "platform/file_lock.h"
#include "platform/utf16_windows.h"

namespace vorn::platform {

namespace {

// Far past any file this library writes: LockFileEx takes ranges beyond the end of a file, and a
// locked range keeps other handles from writing it, so no data byte may be in one.
constexpr uint64_t kSectionByte = (uint64_t{1} << 62) + 1;
constexpr uint64_t kMendingByte = (uint64_t{1} << 62) + 2;

HANDLE as_handle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

OVERLAPPED at(uint64_t offset) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return ov;
}

bool lock(intptr_t handle, uint64_t offset, DWORD flags) {
  OVERLAPPED ov = at(offset);
  return ::LockFileEx(as_handle(handle), flags, 0, 1, 0, &ov) != 0;
}

bool unlock(intptr_t handle, uint64_t offset) {
  OVERLAPPED ov = at(offset);
  return ::UnlockFileEx(as_handle(handle), 0, 1, 0, &ov) != 0;
}

// A handle of its own on `file`'s file holding `byte` exclusive (waiting for it): locks belong
// to the handle that took them, and closing it gives them back.
Result<intptr_t> lock_through_duplicate(const File& file, uint64_t byte) {
  HANDLE dup = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), as_handle(file.native_handle()), ::GetCurrentProcess(), &dup, 0,
                         FALSE, DUPLICATE_SAME_ACCESS)) {
    return fail(last_windows_error());
  }
  if (!lock(reinterpret_cast<intptr_t>(dup), byte, LOCKFILE_EXCLUSIVE_LOCK)) {
    const DWORD err = ::GetLastError();
    ::CloseHandle(dup);
    return fail(windows_error(err));
  }
  return reinterpret_cast<intptr_t>(dup);
}

}  // namespace

ProcessLock::~ProcessLock() { close(); }

ProcessLock::ProcessLock(ProcessLock&& other) noexcept
    : handle_(other.handle_), owner_(other.owner_), mending_(other.mending_) {
  other.handle_ = kNoHandle;
  other.mending_ = kNoHandle;
}

ProcessLock& ProcessLock::operator=(ProcessLock&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    owner_ = other.owner_;
    mending_ = other.mending_;
    other.handle_ = kNoHandle;
    other.mending_ = kNoHandle;
  }
  return *this;
}

void ProcessLock::close() noexcept {
  if (handle_ != kNoHandle) ::CloseHandle(as_handle(handle_));
  handle_ = kNoHandle;
}

Status ProcessLock::own_handle() { return {}; }  // no fork

// Windows keeps no holder lock: a handle held for it would keep the log open, and the system
// refuses to replace an open file, the compaction's own included. The system's own refusals
// stand in for it: a file that another process has open is not replaced, nor one that another
// process maps shortened (every open log is mapped); the cut or compaction then fails and
// changes nothing.
Result<ProcessLock> ProcessLock::on(const File&) { return ProcessLock(); }

Status ProcessLock::hold_shared() { return {}; }

Result<bool> ProcessLock::try_exclusive() { return true; }

Status ProcessLock::back_to_shared() { return {}; }

Status ProcessLock::enter_section(const File& file) {
  close();
  VORN_ASSIGN_OR_RETURN(handle_, lock_through_duplicate(file, kSectionByte));
  return {};
}

void ProcessLock::release_section() noexcept {
  if (handle_ == kNoHandle) return;
  (void)unlock(handle_, kSectionByte);
  close();
}

Status ProcessLock::enter_mending(const File& file) {
  VORN_ASSIGN_OR_RETURN(mending_, lock_through_duplicate(file, kMendingByte));
  return {};
}

void ProcessLock::release_mending() noexcept {
  if (mending_ == kNoHandle) return;
  (void)unlock(mending_, kMendingByte);
  ::CloseHandle(as_handle(mending_));
  mending_ = kNoHandle;
}

void watch_forks() {}

}  // namespace vorn::platform
