/*
 * Checks HyperplaneLSH through its public calls, on objects from the constructor, which draws
 * random unit hyperplanes, or from from_bytes fed by lsh_bytes. lsh_bytes writes three
 * little-endian u32 counts (tables, bits, dims) and then each plane's float bits. compute_hash
 * gives one bit per plane of a table, set when the vector's dot with that plane is positive.
 * get_probe_sequence lists that hash and then its one- and two-bit flips, lowest margin first.
 * to_bytes and from_bytes must round-trip to identical hashes.
 */
#include "index/cascade/lsh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>

namespace vorn::cascade {
namespace {

// The byte form of hash tables with the given hyperplanes.
std::vector<uint8_t> lsh_bytes(uint32_t tables, uint32_t bits, uint32_t dims, const std::vector<float>& planes) {
  std::vector<uint8_t> out;
  auto u32 = [&](uint32_t v) {
    // Low byte first: 3 becomes 03 00 00 00, the layout the header check in
    // BytesRoundTripHashesAlike expects.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  u32(tables);
  u32(bits);
  u32(dims);
  for (float f : planes) {
    uint32_t u;
    // memcpy copies the float's bit pattern into an integer without breaking aliasing rules.
    std::memcpy(&u, &f, 4);
    u32(u);
  }
  return out;
}

TEST(HyperplaneLshTest, HashIsTheSignPatternOverTheCommonLength) {
  // One table of the three axes in three dimensions.
  auto lsh = HyperplaneLSH::from_bytes(lsh_bytes(1, 3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1}));
  ASSERT_TRUE(lsh);
  struct Case {
    const char* name;
    std::vector<float> v;
    uint64_t want;
  };
  // With the identity planes, bit b is the sign of component b, taken over min(size, dims)
  // coordinates. So {1, 0, -1} sets only bit 0, a zero of either sign sets nothing, and a NaN
  // makes every dot NaN, which is not above zero.
  const Case cases[] = {
      {"all negative", {-1, -2, -3}, 0},
      {"mixed", {1, 0, -1}, 0b001},
      {"zero is not positive", {0, -0.0f, 2}, 0b100},
      {"NaN poisons every product", {NAN, 1, 1}, 0},
      {"shorter: own length", {1}, 0b001},
      {"longer: first dims", {1, 1, 1, -5}, 0b111},
      {"empty", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lsh->compute_hash(c.v, 0), c.want);
  }
}

TEST(HyperplaneLshTest, NewDrawsUnitHyperplanesThatDifferPerObject) {
  // Two objects built alike must still draw different planes, and each of the 6 × 10 = 60 planes
  // of 32 floats must have unit length.
  HyperplaneLSH a(6, 10, 32);
  HyperplaneLSH b(6, 10, 32);
  ASSERT_EQ(a.hyperplanes().size(), 6u * 10 * 32);
  EXPECT_NE(a.hyperplanes(), b.hyperplanes());
  for (size_t p = 0; p < 60; ++p) {
    double sum = 0;
    // Squares are summed in double so the check measures the planes, not float rounding.
    for (size_t i = 0; i < 32; ++i) sum += double(a.hyperplanes()[p * 32 + i]) * a.hyperplanes()[p * 32 + i];
    EXPECT_NEAR(sum, 1.0, 1e-5);
  }
}

TEST(HyperplaneLshTest, ProbeSequenceFlipsBitsByMargin) {
  HyperplaneLSH lsh(6, 2, 8);
  std::mt19937 gen(7);
  std::normal_distribution<float> normal;
  for (int round = 0; round < 20; ++round) {
    std::vector<float> q(8);
    for (float& x : q) x = normal(gen);
    // Alternating tables 0 and 1 checks that table t's planes start at float (t * 6) * 8.
    const uint64_t t = round % 2;
    // Bits ordered by |dot|, computed here from the stored hyperplanes.
    std::vector<float> margin(6);
    for (int b = 0; b < 6; ++b) {
      float s = -0.0f;
      for (int i = 0; i < 8; ++i) s += q[i] * lsh.hyperplanes()[(t * 6 + b) * 8 + i];
      margin[b] = std::fabs(s);
    }
    std::vector<int> order(6);
    std::iota(order.begin(), order.end(), 0);
    // stable_sort keeps equal margins in bit order, the tie order this expected sequence assumes.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return margin[a] < margin[b]; });

    const uint64_t h0 = lsh.compute_hash(q, t);
    std::vector<uint64_t> want{h0};
    for (int b : order) want.push_back(h0 ^ (1u << b));
    // Sixteen probes are the home hash, six single flips and these nine pairs, which join each of
    // the two lowest-margin bits with every later bit, in this order.
    const int pairs[9][2] = {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {1, 2}, {1, 3}, {1, 4}, {1, 5}};
    for (auto& p : pairs) want.push_back(h0 ^ (1u << order[p[0]]) ^ (1u << order[p[1]]));
    EXPECT_EQ(lsh.get_probe_sequence(q, t, 16), want);

    EXPECT_EQ(lsh.get_probe_sequence(q, t, 0), std::vector<uint64_t>{h0});
    EXPECT_EQ(lsh.get_probe_sequence(q, t, 1), std::vector<uint64_t>{h0});
    std::vector<uint64_t> all = lsh.get_probe_sequence(q, t, 1000);
    // 22 = 1 + 6 + 15: every pair of the six bits appears, and no probe flips three bits.
    EXPECT_EQ(all.size(), 22u);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
  }
}

TEST(HyperplaneLshTest, BytesRoundTripHashesAlike) {
  // Built as (bits 6, tables 3, dims 5); the header stores tables first, so it reads 3, 6, 5, and
  // the whole form is 12 + 4 × 90 = 372 bytes.
  HyperplaneLSH lsh(6, 3, 5);
  const std::vector<uint8_t> bytes = lsh.to_bytes();
  ASSERT_EQ(bytes.size(), 12u + 4 * 6 * 3 * 5);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 12),
            (std::vector<uint8_t>{3, 0, 0, 0, 6, 0, 0, 0, 5, 0, 0, 0}));
  auto back = HyperplaneLSH::from_bytes(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->hyperplanes(), lsh.hyperplanes());
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> u(-1, 1);
  for (int i = 0; i < 50; ++i) {
    std::vector<float> v(5);
    for (float& x : v) x = u(gen);
    for (uint64_t t = 0; t < 3; ++t) EXPECT_EQ(back->compute_hash(v, t), lsh.compute_hash(v, t));
  }
}

TEST(HyperplaneLshTest, FromBytesRefusesShortInput) {
  const std::vector<uint8_t> good = lsh_bytes(1, 2, 2, {1, 0, 0, 1});
  // Eleven bytes is one short of the 12-byte header; the next line keeps the header but cuts the
  // last plane.
  EXPECT_FALSE(HyperplaneLSH::from_bytes(std::span(good).first(11)));
  EXPECT_FALSE(HyperplaneLSH::from_bytes(std::span(good).first(good.size() - 1)));
  // Counts whose product overflows 64 bits.
  EXPECT_FALSE(HyperplaneLSH::from_bytes(lsh_bytes(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, {})));
  std::vector<uint8_t> trailing = good;
  trailing.insert(trailing.end(), {9, 9, 9});
  // Bytes after the last plane are ignored.
  auto lsh = HyperplaneLSH::from_bytes(trailing);
  ASSERT_TRUE(lsh);
  EXPECT_EQ(lsh->hyperplanes(), (std::vector<float>{1, 0, 0, 1}));
  // No hyperplanes at all is a valid form: every hash is 0.
  auto empty = HyperplaneLSH::from_bytes(lsh_bytes(2, 0, 4, {}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->compute_hash(std::vector<float>{1, 2, 3, 4}, 1), 0u);
}

}  // namespace
}  // namespace vorn::cascade
