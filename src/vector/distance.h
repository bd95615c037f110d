// Distance metrics between 32-bit float vectors and the one ordering of candidate lists.
//
// Every distance is bit-exact on every machine and kernel: sums run over i = 0 .. n-1 in index
// order in 32-bit floats starting from +0.0, each product or squared difference is rounded to
// a float before it is added, and nothing is fused. The SIMD kernels get their speed by
// computing one query against several vectors at once, one vector per lane, so each lane's sum
// is the same sequential sum the portable code computes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vorn {

// Stored as its code in every file that names a metric.
enum class DistanceMetric : uint8_t {
  Cosine = 0,      // 1 - cosine similarity; exactly 1.0 when the norm product is below 1e-10
  Euclidean = 1,   // straight-line distance
  DotProduct = 2,  // the negated dot product
};

// "Cosine", "Euclidean" or "DotProduct".
std::string_view metric_name(DistanceMetric metric) noexcept;

// The metric of a stored code, or nothing for a code above 2.
std::optional<DistanceMetric> metric_from_code(uint8_t code) noexcept;

// The metric of a C integer argument: 1 Euclidean, 2 DotProduct, anything else Cosine.
DistanceMetric metric_from_int(int32_t value) noexcept;

// The distance of `a` and `b` under `metric`, smaller meaning nearer. Only the first
// min(a.size(), b.size()) elements take part; the surplus of the longer input is ignored.
// Empty inputs give Cosine 1.0, Euclidean +0.0, DotProduct -0.0. Pure; never fails.
float distance(DistanceMetric metric, std::span<const float> a, std::span<const float> b) noexcept;

// Distances of `query` to `count` vectors at once: out[j] = distance(metric, query[0, n),
// vectors[j][0, n)) with the bits of distance(). Every vectors[j] holds at least `n` floats and
// n <= query.size(). `out` holds `count` floats.
void distance_many(DistanceMetric metric, std::span<const float> query, size_t n, const float* const* vectors,
                   size_t count, float* out) noexcept;

// distance_many over vectors that lie at any byte address, such as entries read in place from a
// file: vectors[j] points at the n floats of vector j (4 bytes each, in the host's byte order,
// as std::memcpy would read them) with no alignment. out[j] has the bits distance_many() gives
// for the same floats copied into aligned storage.
void distance_many_unaligned(DistanceMetric metric, std::span<const float> query, size_t n,
                             const uint8_t* const* vectors, size_t count, float* out) noexcept;

// Vectors laid out for a scan: blocks of kDistanceBlockWidth vectors of n floats each, element
// e of lane l of a block at block[e * kDistanceBlockWidth + l]. `out` receives one distance per
// lane of every block (count = blocks * kDistanceBlockWidth), bit-equal to distance().
inline constexpr size_t kDistanceBlockWidth = 16;
void distance_blocks(DistanceMetric metric, std::span<const float> query, size_t n, const float* blocks,
                     size_t block_count, float* out) noexcept;

// A (node or entry id, distance) pair of a candidate list.
struct Candidate {
  uint64_t id = 0;
  float distance = 0.0f;

  friend bool operator==(const Candidate& a, const Candidate& b) = default;
};

// The ordering key of a distance: ascending keys give the IEEE 754 total order of non-NaN
// values (-infinity, negatives, -0.0, +0.0, positives, +infinity), then every NaN, all NaNs
// with one key. NaN sorts last whatever its sign bit: x86 yields a negative NaN for inf - inf
// and 0 * inf, and an undefined distance must never rank as the nearest.
inline int32_t distance_key(float d) noexcept {
  uint32_t bits;
  static_assert(sizeof bits == sizeof d);
  __builtin_memcpy(&bits, &d, sizeof bits);
  const int32_t x = static_cast<int32_t>(bits);
  const int32_t key = x ^ static_cast<int32_t>(static_cast<uint32_t>(x >> 31) >> 1);
  return (bits & 0x7FFFFFFFu) > 0x7F800000u ? INT32_MAX : key;  // a select, so loops vectorize
}

// True when `a` orders strictly before `b` under distance_key.
inline bool distance_less(float a, float b) noexcept { return distance_key(a) < distance_key(b); }

// Sorts `list` stably by distance_key of the distance; the id never takes part.
void sort_by_distance(std::span<Candidate> list);
inline void sort_by_distance(std::vector<Candidate>& list) { sort_by_distance(std::span<Candidate>(list)); }

}  // namespace vorn
