// The decompressor on arbitrary bytes: it fails cleanly or yields at most the prefix's length,
// and whatever it is given compresses and decompresses back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "log/compression.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  vorn::Result<std::vector<uint8_t>> out = vorn::decompress(in);
  if (out) {
    const uint32_t promised = static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
                              static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
    if (out->size() > promised) std::abort();
  }
  vorn::Result<std::vector<uint8_t>> back = vorn::decompress(vorn::compress(in));
  if (!back || *back != std::vector<uint8_t>(in.begin(), in.end())) std::abort();
  return 0;
}
