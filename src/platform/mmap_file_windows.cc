#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "platform/mmap_file.h"
#include "platform/utf16_windows.h"

namespace vorn::platform {

Status MappedFile::map_current() {
  unmap();
  VORN_ASSIGN_OR_RETURN(uint64_t length, file_.size());
  if (length == 0) return {};  // a section of an empty file cannot be created
  if (length > SIZE_MAX) return fail(VornError::io("file too large to map"));
  const bool rw = access_ == MapAccess::ReadWrite;
  const HANDLE section = ::CreateFileMappingW(reinterpret_cast<HANDLE>(file_.native_handle()), nullptr,
                                              rw ? PAGE_READWRITE : PAGE_READONLY, 0, 0, nullptr);
  if (section == nullptr) return fail(last_windows_error());
  void* view = ::MapViewOfFile(section, rw ? FILE_MAP_WRITE : FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(length));
  if (view == nullptr) {
    const VornError err = last_windows_error();
    ::CloseHandle(section);
    return fail(err);
  }
  mapping_ = reinterpret_cast<intptr_t>(section);
  data_ = static_cast<uint8_t*>(view);
  size_ = length;
  return {};
}

Status MappedFile::flush() {
  if (access_ != MapAccess::ReadWrite) return {};
  if (data_ != nullptr && !::FlushViewOfFile(data_, 0)) return fail(last_windows_error());
  return file_.sync_data();
}

Status MappedFile::resize(uint64_t new_size) {
  if (access_ != MapAccess::ReadWrite) return fail(VornError::io("mapping is read-only"));
  if (!file_.is_open()) return fail(VornError::io("file is not open"));
  // The system refuses to change the length of a file while a view of it is mapped
  // (ERROR_USER_MAPPED_FILE): release the view and the section first.
  unmap();
  VORN_TRY(file_.set_length(new_size));
  return map_current();
}

Status MappedFile::grow(uint64_t new_size) {
  if (access_ != MapAccess::ReadWrite) return fail(VornError::io("mapping is read-only"));
  if (!file_.is_open()) return fail(VornError::io("file is not open"));
  if (new_size <= size_) return {};
  if (new_size > SIZE_MAX) return fail(VornError::io("file too large to map"));
  // A section larger than its file extends the file, allocating its clusters (the length cannot
  // be set directly while a view is mapped); the old view and section are released only once the
  // new view stands, so a failure leaves them in use.
  const HANDLE section = ::CreateFileMappingW(reinterpret_cast<HANDLE>(file_.native_handle()), nullptr, PAGE_READWRITE,
                                              static_cast<DWORD>(new_size >> 32), static_cast<DWORD>(new_size), nullptr);
  if (section == nullptr) return fail(last_windows_error());
  if (grow_failure_injected()) {
    ::CloseHandle(section);
    return fail(VornError::io("Not enough memory resources (injected)"));
  }
  void* view = ::MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, static_cast<SIZE_T>(new_size));
  if (view == nullptr) {
    const VornError err = last_windows_error();
    ::CloseHandle(section);
    return fail(err);
  }
  unmap();
  mapping_ = reinterpret_cast<intptr_t>(section);
  data_ = static_cast<uint8_t*>(view);
  size_ = new_size;
  return {};
}

Status MappedFile::remap() {
  if (!file_.is_open()) return fail(VornError::io("file is not open"));
  return map_current();
}

void MappedFile::unmap() noexcept {
  if (data_ != nullptr) ::UnmapViewOfFile(data_);
  if (mapping_ != 0) ::CloseHandle(reinterpret_cast<HANDLE>(mapping_));
  data_ = nullptr;
  size_ = 0;
  mapping_ = 0;
}

void MappedFile::close() noexcept {
  unmap();
  file_.close();
}

}  // namespace vorn::platform
