/*
 * Round-trips byte buffers through compress and decompress, and feeds decompress hand-made blocks,
 * some well-formed and some malformed. Each packed buffer starts with the input length as four
 * little-endian bytes, followed by at least one block byte. Every malformed input must fail with
 * the same message.
 */
#include "log/compression.h"

#include <random>

#include "testutil.h"

namespace vorn {
namespace {

using testing::hex;

TEST(CompressionTest, RoundTripsWithItsLengthPrefix) {
  std::mt19937 rng(7);
  std::vector<uint8_t> random(10'000);
  for (auto& b : random) b = static_cast<uint8_t>(rng());
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
      {"empty", {}},
      {"one byte", {42}},
      {"repetitive", std::vector<uint8_t>(100'000, 'a')},
      {"random", random},
  };
  for (const auto& [name, input] : cases) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> packed = compress(input);
    // Even the empty input packs to more than the 4-byte prefix.
    ASSERT_GE(packed.size(), 5u);
    const uint32_t n = static_cast<uint32_t>(input.size());
    // For the 100'000-byte case the prefix is A0 86 01 00, lowest byte first.
    EXPECT_EQ(std::vector<uint8_t>(packed.begin(), packed.begin() + 4),
              (std::vector<uint8_t>{uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)}));
    auto back = decompress(packed);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, input);
  }
  // A hand-written block: the literal run "abc".
  EXPECT_EQ(*decompress(hex("03000000 30 616263")), (std::vector<uint8_t>{'a', 'b', 'c'}));
  // A block that produces fewer bytes than the prefix promises yields just those bytes.
  EXPECT_EQ(*decompress(hex("0A000000 30 616263")), (std::vector<uint8_t>{'a', 'b', 'c'}));
}

TEST(CompressionTest, MalformedInputFails) {
  // A prefix smaller than what the block yields fails, while a larger one (the 0A case above) is
  // accepted.
  const std::pair<const char*, std::vector<uint8_t>> cases[] = {
      {"shorter than the prefix", hex("030000")},
      {"prefix only", hex("03000000")},
      {"literal run past the input", hex("05000000 50 6162")},
      {"match offset 0", hex("08000000 14 61 0000")},
      {"match before the start", hex("08000000 14 61 0500")},
      {"output longer than the prefix", hex("02000000 30 616263")},
      // No 2-byte block can produce 4 GiB: refused before anything is allocated.
      {"implausible prefix", hex("FFFFFFFF 1F00")},
      {"empty output, non-empty block", hex("00000000 10 61")},
  };
  for (const auto& [name, input] : cases) {
    SCOPED_TRACE(name);
    auto got = decompress(input);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "Decompression failed");
  }
}

}  // namespace
}  // namespace vorn
