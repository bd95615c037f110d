// Random-hyperplane hashing: `num_tables` tables of `num_bits` unit hyperplanes through the
// origin. A vector's hash in a table is the bit pattern of the signs of its dot products.
//
// Byte form (little-endian, no padding):
//   u32 num_tables | u32 num_bits | u32 dims | f32 hyperplanes[num_tables * num_bits * dims]
// Hyperplane (t, b) is the `dims` floats from (t * num_bits + b) * dims.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vorn::cascade {

class HyperplaneLSH {
 public:
  // Freshly drawn standard-normal hyperplanes, each scaled to unit length (a length at or below
  // 1e-10 is left as drawn). The generator is seeded from the operating system.
  HyperplaneLSH(uint64_t num_bits, uint64_t num_tables, uint64_t dims);

  // Bit b (at position b mod 64) is set when the dot product of v's first min(dims, |v|)
  // elements with hyperplane (t, b) is strictly positive. `t` must be below num_tables().
  uint64_t compute_hash(std::span<const float> v, uint64_t t) const;

  // The query's own hash first, then single-bit flips in order of increasing margin, then pair
  // flips; no duplicates, at most `num_probes` hashes and at most 1 + B + B(B-1)/2.
  std::vector<uint64_t> get_probe_sequence(std::span<const float> q, uint64_t t, uint64_t num_probes) const;

  std::vector<uint8_t> to_bytes() const;
  // The object, or nothing when the bytes are shorter than the header says (trailing bytes are
  // ignored).
  static std::optional<HyperplaneLSH> from_bytes(std::span<const uint8_t> bytes);

  uint64_t num_bits() const { return num_bits_; }
  uint64_t num_tables() const { return num_tables_; }
  uint64_t dims() const { return dims_; }
  const std::vector<float>& hyperplanes() const { return hyperplanes_; }

 private:
  HyperplaneLSH() = default;
  float dot(std::span<const float> v, uint64_t t, uint64_t b) const;

  std::vector<float> hyperplanes_;
  uint64_t num_bits_ = 0;
  uint64_t num_tables_ = 0;
  uint64_t dims_ = 0;
};

}  // namespace vorn::cascade
