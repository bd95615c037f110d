// Compressed form of a stored value: the u32 little-endian length of the uncompressed bytes,
// then those bytes as one LZ4 block (no frame, no checksum).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "util/error.h"

namespace vorn {

// The compressed form of `bytes`. The input must be shorter than 4 GiB (callers bound it far lower).
std::vector<uint8_t> compress(std::span<const uint8_t> bytes);

// The uncompressed bytes, or DecompressionFailed for input shorter than the prefix, a malformed
// block, or a prefix larger than any block of this compressed size can produce. A block that
// produces fewer bytes than the prefix promises yields just those bytes.
Result<std::vector<uint8_t>> decompress(std::span<const uint8_t> bytes);

}  // namespace vorn
