/*
 * Buffers sequential file access. BufferedWriter collects bytes and writes each full buffer at the
 * next file offset; BufferedReader refills its buffer from the file and hands out exact byte
 * counts.
 */
#include "util/buffered_file.h"

#include <algorithm>
#include <cstring>

namespace vorn {

// A size of 0 is raised to 1, so the write and read loops always make progress.
BufferedWriter::BufferedWriter(platform::File file, size_t buffer_size)
    : file_(std::move(file)), capacity_(std::max<size_t>(buffer_size, 1)) {
  buffer_.reserve(capacity_);
}

Status BufferedWriter::write(const void* data, size_t n) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (n > 0) {
    // Flushing only when the buffer is full, and before inserting, keeps it at most capacity_
    // bytes. A failed flush keeps both the buffered bytes and offset_.
    if (buffer_.size() == capacity_) VORN_TRY(flush());
    const size_t take = std::min(n, capacity_ - buffer_.size());
    buffer_.insert(buffer_.end(), bytes, bytes + take);
    bytes += take;
    n -= take;
  }
  return {};
}

Status BufferedWriter::flush() {
  if (buffer_.empty()) return {};
  VORN_TRY(file_.write_at(offset_, buffer_.data(), buffer_.size()));
  offset_ += buffer_.size();
  buffer_.clear();
  return {};
}

BufferedReader::BufferedReader(platform::File file, size_t buffer_size)
    : file_(std::move(file)), buffer_(std::max<size_t>(buffer_size, 1)) {}

Status BufferedReader::refill() {
  VORN_ASSIGN_OR_RETURN(size_t got, file_.read_at(file_offset_, buffer_.data(), buffer_.size()));
  pos_ = 0;
  end_ = got;
  file_offset_ += got;
  // pos_ and end_ are reset first, so after end of file the buffer reads as empty.
  if (got == 0) return fail(VornError::io("unexpected end of file"));
  return {};
}

Status BufferedReader::read(void* out, size_t n) {
  auto* dest = static_cast<uint8_t*>(out);
  while (n > 0) {
    if (pos_ == end_) {
      // A request at least a buffer long bypasses the buffer.
      if (n >= buffer_.size()) {
        // With the buffer empty, a request of 10,000 bytes against an 8,192-byte buffer goes
        // straight into dest in one read.
        VORN_ASSIGN_OR_RETURN(size_t got, file_.read_at(file_offset_, dest, n));
        file_offset_ += got;
        if (got < n) return fail(VornError::io("unexpected end of file"));
        return {};
      }
      VORN_TRY(refill());
    }
    const size_t take = std::min(n, end_ - pos_);
    std::memcpy(dest, buffer_.data() + pos_, take);
    pos_ += take;
    dest += take;
    n -= take;
  }
  return {};
}

}  // namespace vorn
