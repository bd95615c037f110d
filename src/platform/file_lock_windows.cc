#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "platform/file_lock.h"
#include "platform/utf16_windows.h"

namespace vorn::platform {

namespace {

// Far past any file this library writes: LockFileEx takes ranges beyond the end of a file, and a
// locked range keeps other handles from writing it, so no data byte may be in one.
constexpr uint64_t kHolderByte = uint64_t{1} << 62;
constexpr uint64_t kSectionByte = kHolderByte + 1;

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
  if (handle_ != kNoHandle) ::CloseHandle(as_handle(handle_));
  handle_ = kNoHandle;
}

Status ProcessLock::own_handle() { return {}; }  // no fork

Result<ProcessLock> ProcessLock::on(const File& file) {
  // Locks belong to the handle that took them: a duplicate is a handle of its own.
  HANDLE dup = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), as_handle(file.native_handle()), ::GetCurrentProcess(), &dup, 0,
                         FALSE, DUPLICATE_SAME_ACCESS)) {
    return fail(last_windows_error());
  }
  return ProcessLock(reinterpret_cast<intptr_t>(dup), 0);
}

Status ProcessLock::hold_shared() {
  if (!lock(handle_, kHolderByte, 0)) return fail(last_windows_error());
  return {};
}

Result<bool> ProcessLock::try_exclusive() {
  if (!unlock(handle_, kHolderByte)) return fail(last_windows_error());
  if (lock(handle_, kHolderByte, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY)) return true;
  const DWORD err = ::GetLastError();
  VORN_TRY(hold_shared());
  if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return false;
  return fail(windows_error(err));
}

Status ProcessLock::back_to_shared() {
  if (!unlock(handle_, kHolderByte)) return fail(last_windows_error());
  return hold_shared();
}

Status ProcessLock::enter_section() {
  if (!lock(handle_, kSectionByte, LOCKFILE_EXCLUSIVE_LOCK)) return fail(last_windows_error());
  return {};
}

void ProcessLock::release_section() noexcept { (void)unlock(handle_, kSectionByte); }

void watch_forks() {}

}  // namespace vorn::platform
