// The parts of MappedFile that are the same on every system; mapping itself is in
// mmap_file_posix.cc and mmap_file_windows.cc.
#include "platform/mmap_file.h"

#include <atomic>

namespace vorn::platform {

MappedFile::~MappedFile() { close(); }

// Takes over the mapping and its handle; zeroing other's fields keeps its destructor from
// unmapping what this object now owns.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : file_(std::move(other.file_)), access_(other.access_), data_(other.data_), size_(other.size_),
      mapping_(other.mapping_) {
  other.data_ = nullptr;
  other.size_ = 0;
  other.mapping_ = 0;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    // Releases this object's own mapping and file first, so nothing leaks when it is overwritten.
    close();
    file_ = std::move(other.file_);
    access_ = other.access_;
    data_ = other.data_;
    size_ = other.size_;
    mapping_ = other.mapping_;
    other.data_ = nullptr;
    other.size_ = 0;
    other.mapping_ = 0;
  }
  return *this;
}

namespace {
// Shared by every MappedFile in the process; it counts the grow() mappings still to fail.
std::atomic<uint32_t> injected_grow_failures{0};
}  // namespace

void MappedFile::fail_next_grows_for_testing(uint32_t count) { injected_grow_failures.store(count); }

bool MappedFile::grow_failure_injected() {
  uint32_t left = injected_grow_failures.load();
  // Decrements only while nonzero; a failed compare_exchange reloads left, so concurrent callers
  // each take one failure, and a count of 2 serves exactly two calls.
  while (left > 0) {
    if (injected_grow_failures.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

Result<MappedFile> MappedFile::open(const std::string& path, OpenMode mode, MapAccess access) {
  VORN_ASSIGN_OR_RETURN(File file, File::open(path, mode));
  return map(std::move(file), access);
}

Result<MappedFile> MappedFile::map(File file, MapAccess access) {
  MappedFile out;
  out.file_ = std::move(file);
  out.access_ = access;
  VORN_TRY(out.map_current());
  return out;
}

}  // namespace vorn::platform
