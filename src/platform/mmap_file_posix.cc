/*
 * Maps a file with MAP_SHARED on POSIX systems. map_current drops any view and maps the file's
 * whole present length; resize and remap reach it after changing or checking the file, while grow
 * maps the longer file before releasing the old view. unmap leaves data_ null and size_ 0, the
 * empty-file state.
 */
#include <cerrno>
#include <cstring>
#include <sys/mman.h>

#include "platform/mmap_file.h"

namespace vorn::platform {

namespace {

VornError last_error() {
  const int err = errno;
  // Saves errno before the string calls that follow could overwrite it.
  return VornError::io(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

}  // namespace

Status MappedFile::map_current() {
  unmap();
  VORN_ASSIGN_OR_RETURN(uint64_t length, file_.size());
  // A zero-length file stays unmapped, since mmap rejects a length of 0.
  if (length == 0) return {};
  // Keeps the cast to size_t below from truncating on 32-bit systems.
  if (length > SIZE_MAX) return fail(VornError::io("file too large to map"));
  const int prot = access_ == MapAccess::ReadWrite ? PROT_READ | PROT_WRITE : PROT_READ;
  void* p = ::mmap(nullptr, static_cast<size_t>(length), prot, MAP_SHARED, static_cast<int>(file_.native_handle()), 0);
  if (p == MAP_FAILED) return fail(last_error());
  data_ = static_cast<uint8_t*>(p);
  size_ = length;
  return {};
}

Status MappedFile::flush() {
  if (data_ != nullptr && access_ == MapAccess::ReadWrite) {
    if (::msync(data_, static_cast<size_t>(size_), MS_SYNC) != 0) return fail(last_error());
  }
  // msync covers the mapped pages; sync_data then flushes the file's data through the descriptor.
  if (access_ == MapAccess::ReadWrite) return file_.sync_data();
  return {};
}

Status MappedFile::resize(uint64_t new_size) {
  if (access_ != MapAccess::ReadWrite) return fail(VornError::io("mapping is read-only"));
  if (!file_.is_open()) return fail(VornError::io("file is not open"));
  unmap();
  VORN_TRY(file_.set_length(new_size));
  return map_current();
}

Status MappedFile::grow(uint64_t new_size) {
  if (access_ != MapAccess::ReadWrite) return fail(VornError::io("mapping is read-only"));
  if (!file_.is_open()) return fail(VornError::io("file is not open"));
  // Already large enough: the mapping and its pointers stay as they are.
  if (new_size <= size_) return {};
  VORN_TRY(reserve_space(file_, new_size));
  // reserve_space may leave the file longer than asked, so the real length is what gets mapped.
  VORN_ASSIGN_OR_RETURN(uint64_t length, file_.size());
  if (length > SIZE_MAX) return fail(VornError::io("file too large to map"));
  if (grow_failure_injected()) return fail(VornError::io("Cannot allocate memory (injected)"));
  // The new mapping is made while the old one still stands: a failure leaves the old one in use.
  void* p = ::mmap(nullptr, static_cast<size_t>(length), PROT_READ | PROT_WRITE, MAP_SHARED,
                   static_cast<int>(file_.native_handle()), 0);
  if (p == MAP_FAILED) return fail(last_error());
  unmap();
  data_ = static_cast<uint8_t*>(p);
  size_ = length;
  return {};
}

Status MappedFile::remap() {
  if (!file_.is_open()) return fail(VornError::io("file is not open"));
  return map_current();
}

void MappedFile::unmap() noexcept {
  if (data_ != nullptr) ::munmap(data_, static_cast<size_t>(size_));
  data_ = nullptr;
  size_ = 0;
}

void MappedFile::close() noexcept {
  unmap();
  file_.close();
}

}  // namespace vorn::platform
