// Sequential reading and writing of a platform::File through a fixed buffer (8,192 bytes by
// default), for file formats written and read in one pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/error.h"
#include "platform/file.h"

namespace vorn {

inline constexpr size_t kFileBufferSize = 8192;

// Writes from offset 0 onward. Nothing reaches the file until the buffer fills or flush();
// the destructor does not flush, so a writer dropped after a failure leaves what it wrote.
class BufferedWriter {
 public:
  explicit BufferedWriter(platform::File file, size_t buffer_size = kFileBufferSize);

  // Errors: Io from the write that emptied the buffer.
  [[nodiscard]] Status write(const void* data, size_t n);
  // Writes out the buffer. Errors: Io.
  [[nodiscard]] Status flush();
  // Bytes accepted so far.
  uint64_t position() const { return offset_ + buffer_.size(); }
  platform::File& file() { return file_; }

 private:
  platform::File file_;
  std::vector<uint8_t> buffer_;
  size_t capacity_;
  uint64_t offset_ = 0;  // file offset of buffer_[0]
};

// Reads from offset 0 onward.
class BufferedReader {
 public:
  explicit BufferedReader(platform::File file, size_t buffer_size = kFileBufferSize);

  // Exactly `n` bytes into `out`. Errors: Io, "unexpected end of file" when the file ends first
  // (the bytes before the end are consumed).
  [[nodiscard]] Status read(void* out, size_t n);
  // Bytes consumed so far.
  uint64_t position() const { return file_offset_ - (end_ - pos_); }

 private:
  [[nodiscard]] Status refill();

  platform::File file_;
  std::vector<uint8_t> buffer_;
  size_t pos_ = 0;
  size_t end_ = 0;
  uint64_t file_offset_ = 0;  // file offset just past buffer_[end_ - 1]
};

}  // namespace vorn
