/*
 * Turns a value into a u32 little-endian length prefix plus one raw LZ4 block, and back.
 * compress() sizes its output for LZ4's worst case and trims it afterwards. decompress() checks
 * the prefix against what a block of this size could produce before allocating anything, so a
 * damaged prefix cannot ask for a huge buffer.
 */
#include "log/compression.h"

#include <lz4.h>

#include <climits>

namespace vorn {

namespace {

constexpr size_t kPrefixSize = 4;
// One block byte yields at most 255 output bytes (a run of 255-valued length bytes), plus the
// few bytes of a final token and its literals.
constexpr uint64_t kMaxExpansion = 255;
constexpr uint64_t kExpansionSlack = 64;

}  // namespace

std::vector<uint8_t> compress(std::span<const uint8_t> bytes) {
  VORN_CHECK(bytes.size() <= static_cast<size_t>(LZ4_MAX_INPUT_SIZE), "value too large to compress");
  const int src_size = static_cast<int>(bytes.size());
  // LZ4's worst-case size for incompressible input, so the buffer always holds the block.
  const int bound = LZ4_compressBound(src_size);
  std::vector<uint8_t> out(kPrefixSize + static_cast<size_t>(bound));
  const auto n = static_cast<uint32_t>(bytes.size());
  out[0] = static_cast<uint8_t>(n);
  out[1] = static_cast<uint8_t>(n >> 8);
  out[2] = static_cast<uint8_t>(n >> 16);
  out[3] = static_cast<uint8_t>(n >> 24);
  const int written = LZ4_compress_default(reinterpret_cast<const char*>(bytes.data()),
                                           reinterpret_cast<char*>(out.data() + kPrefixSize), src_size, bound);
  VORN_CHECK(written > 0 || src_size == 0, "LZ4 compression failed");
  out.resize(kPrefixSize + static_cast<size_t>(written > 0 ? written : 0));
  return out;
}

Result<std::vector<uint8_t>> decompress(std::span<const uint8_t> bytes) {
  if (bytes.size() < kPrefixSize) return fail(VornError::decompression_failed());
  const uint32_t len = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                       static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  const auto block = bytes.subspan(kPrefixSize);
  // A 10-byte block, for example, may promise at most 10 * 255 + 64 = 2614 bytes; a larger prefix
  // fails here before any allocation.
  if (static_cast<uint64_t>(len) > block.size() * kMaxExpansion + kExpansionSlack) {
    return fail(VornError::decompression_failed());
  }
  // LZ4 takes sizes as int, so both lengths must fit in INT_MAX before the casts below.
  if (block.size() > static_cast<size_t>(INT_MAX) || len > static_cast<uint32_t>(INT_MAX)) {
    return fail(VornError::decompression_failed());
  }
  std::vector<uint8_t> out(len);
  if (len == 0) {
    // An empty output accepts only the one-byte empty block.
    if (block.size() == 1 && block[0] == 0) return out;
    return fail(VornError::decompression_failed());
  }
  const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(out.data()),
                                      static_cast<int>(block.size()), static_cast<int>(len));
  // A negative count marks a malformed block, or one that would write more than len bytes.
  if (got < 0) return fail(VornError::decompression_failed());
  // A block that decodes to fewer bytes than the prefix promised shrinks the output to what it
  // gave.
  out.resize(static_cast<size_t>(got));
  return out;
}

}  // namespace vorn
