// A whole file mapped into memory, shared with the file: stores through data() reach the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "util/error.h"
#include "platform/file.h"

namespace vorn::platform {

enum class MapAccess { ReadOnly, ReadWrite };

// Owns the open file and its mapping. Move-only. An empty file has no mapping: data() is null and
// size() is 0 until resize() gives it a length. Every error is VornError::io.
//
// Pointers into the mapping stay valid until resize(), unmap() or destruction.
class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Opens `path` (ReadOnly access needs OpenMode::ReadOnly or any writable mode; ReadWrite a
  // writable one) and maps the whole of it.
  [[nodiscard]] static Result<MappedFile> open(const std::string& path, OpenMode mode, MapAccess access);
  // Takes `file` over and maps the whole of it as it is now.
  [[nodiscard]] static Result<MappedFile> map(File file, MapAccess access);

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }
  std::span<uint8_t> bytes() { return {data_, static_cast<size_t>(size_)}; }
  std::span<const uint8_t> bytes() const { return {data_, static_cast<size_t>(size_)}; }
  bool writable() const { return access_ == MapAccess::ReadWrite; }
  bool is_open() const { return file_.is_open(); }

  // Writes the changed pages to the file and waits until the file's data is on disk.
  [[nodiscard]] Status flush();
  // Gives the file `new_size` bytes (growing fills with zeros) and maps it again: the old mapping
  // is released before the length changes, as some systems refuse to resize a mapped file.
  // Invalidates every pointer into the mapping. On failure the object is left unmapped; the file
  // stays open and remap() may be tried again. ReadWrite access only.
  [[nodiscard]] Status resize(uint64_t new_size);
  // Gives the file at least `new_size` bytes with their blocks allocated (reserve_space), maps
  // the whole of it anew and only then releases the old mapping: on failure (no space, no address
  // space or mappings left) the old mapping stays in use, with its pointers, and the file may be
  // left longer, its added bytes zero. A size not above size() changes nothing.
  // Invalidates every pointer into the mapping on success. ReadWrite access only.
  [[nodiscard]] Status grow(uint64_t new_size);
  // Testing: the next `count` mappings made by grow() fail as an exhausted address space would.
  static void fail_next_grows_for_testing(uint32_t count);
  // Maps the file again at its current length (after it was changed through file()).
  [[nodiscard]] Status remap();
  // Releases the mapping; the file stays open. Changes already stored stay in the file.
  void unmap() noexcept;
  // Unmaps and closes the file.
  void close() noexcept;

  File& file() { return file_; }
  const File& file() const { return file_; }

 private:
  Status map_current();
  static bool grow_failure_injected();

  File file_;
  MapAccess access_ = MapAccess::ReadOnly;
  uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
  intptr_t mapping_ = 0;  // the section handle where the system has one (Windows), else 0
};

}  // namespace vorn::platform
