/*
 * Checks distance, distance_many and the portable and AVX2 batch kernels bit for bit against
 * reference, and checks the ordering used to sort candidates. Cosine, Euclidean and DotProduct are
 * covered on empty, unequal-length, zero, underflowing and non-finite inputs. They also run on
 * random vectors built to expose reordered sums, given both as pointer lists and as interleaved
 * scan blocks. sort_by_distance is expected to be stable, to put -0.0 before +0.0 and to put every
 * NaN after +inf in input order.
 */
#include "vector/distance.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "vector/distance_kernels.h"

namespace vorn {
namespace {

// Bit patterns make -0.0 against +0.0, NaN payloads and one-ulp rounding differences all count as
// mismatches.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// The sums written out plainly: index order, float accumulators, each product rounded first.
float reference(DistanceMetric m, const std::vector<float>& a, const std::vector<float>& b) {
  // Only the common length is summed, so surplus elements of the longer vector are ignored. The
  // norms are accumulated for every metric, but only Cosine reads them.
  const size_t n = std::min(a.size(), b.size());
  float s = 0.0f, na = 0.0f, nb = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    float t;
    if (m == DistanceMetric::Euclidean) {
      const float d = a[i] - b[i];
      t = d * d;
    } else {
      t = a[i] * b[i];
    }
    s = s + t;
    const float ta = a[i] * a[i];
    const float tb = b[i] * b[i];
    na = na + ta;
    nb = nb + tb;
  }
  if (m == DistanceMetric::Euclidean) return std::sqrt(s);
  // Negating makes a larger dot product nearer; an empty sum of +0.0 returns -0.0.
  if (m == DistanceMetric::DotProduct) return -s;
  const float den = std::sqrt(na * nb);
  // A norm product below 1e-10, including 0 from a zero vector or from underflow, gives 1. For
  // [1,0] against [-1,0], s = -1 and den = 1, so the result is 2.
  return den < 1e-10f ? 1.0f : 1.0f - s / den;
}

TEST(DistanceTest, EmptyAndShortInputs) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    DistanceMetric m;
    std::vector<float> a, b;
    float want;
  };
  // For [1,1] against [2,3,100], only two elements count: 1*2 + 1*3 = 5, returned as -5.
  const Case cases[] = {
      {"empty cosine", DistanceMetric::Cosine, {}, {}, 1.0f},
      {"empty euclidean", DistanceMetric::Euclidean, {}, {}, 0.0f},
      {"empty dot", DistanceMetric::DotProduct, {}, {}, -0.0f},
      {"one side empty", DistanceMetric::DotProduct, {1, 2}, {}, -0.0f},
      {"surplus ignored", DistanceMetric::Euclidean, {1, 2, 3}, {1, 2}, 0.0f},
      {"surplus ignored, other side", DistanceMetric::DotProduct, {1, 1}, {2, 3, 100}, -5.0f},
      {"dot of [1,1] and [2,3]", DistanceMetric::DotProduct, {1, 1}, {2, 3}, -5.0f},
      {"three four five", DistanceMetric::Euclidean, {0, 0}, {3, 4}, 5.0f},
      {"zero vector under cosine", DistanceMetric::Cosine, {0, 0, 0}, {1, 2, 3}, 1.0f},
      // 1e-20 squared is a denormal; the product of the two norms underflows to 0.
      {"norm product underflows", DistanceMetric::Cosine, {1e-20f}, {1e-20f}, 1.0f},
      {"opposite vectors", DistanceMetric::Cosine, {1, 0}, {-1, 0}, 2.0f},
      {"identical vectors", DistanceMetric::Cosine, {3, 4}, {3, 4}, 0.0f},
      {"NaN under cosine", DistanceMetric::Cosine, {nan, 1}, {1, 1}, nan},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);  // bit equality: -0.0 and +0.0 differ
    const float got = distance(c.m, c.a, c.b);
    // A NaN never equals itself and its bits may vary, so NaN expectations only ask for some NaN.
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(got));
    } else {
      EXPECT_EQ(bits(got), bits(c.want));
    }
  }
}

TEST(DistanceTest, MetricCodesNamesAndConversion) {
  EXPECT_EQ(metric_name(DistanceMetric::Cosine), "Cosine");
  EXPECT_EQ(metric_name(DistanceMetric::Euclidean), "Euclidean");
  EXPECT_EQ(metric_name(DistanceMetric::DotProduct), "DotProduct");
  EXPECT_EQ(metric_from_code(0), DistanceMetric::Cosine);
  EXPECT_EQ(metric_from_code(1), DistanceMetric::Euclidean);
  EXPECT_EQ(metric_from_code(2), DistanceMetric::DotProduct);
  // Codes above 2 are refused rather than mapped.
  EXPECT_EQ(metric_from_code(3), std::nullopt);
  EXPECT_EQ(metric_from_code(255), std::nullopt);

  // Unlike metric_from_code, metric_from_int maps every value other than 1 and 2, negative or out
  // of range, to Cosine.
  const std::pair<int32_t, DistanceMetric> ints[] = {
      {0, DistanceMetric::Cosine},        {3, DistanceMetric::Cosine},   {-1, DistanceMetric::Cosine},
      {1000, DistanceMetric::Cosine},     {INT32_MIN, DistanceMetric::Cosine},
      {1, DistanceMetric::Euclidean},     {2, DistanceMetric::DotProduct},
  };
  for (const auto& [value, metric] : ints) {
    SCOPED_TRACE(value);
    EXPECT_EQ(metric_from_int(value), metric);
  }
}

TEST(DistanceTest, SortOrdersByDistanceStably) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The two 0.5 entries test stability, so 7 stays before 4. The signed zeros put 9 (-0.0) before
  // 3 (+0.0), and the NaN goes last.
  std::vector<Candidate> list = {{7, 0.5f}, {3, +0.0f}, {9, -0.0f}, {4, 0.5f}, {5, nan}};
  sort_by_distance(list);
  const uint64_t want[] = {9, 3, 7, 4, 5};
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].id, want[i]) << i;
}

TEST(DistanceTest, EveryNaNSortsAfterInfinityInInputOrder) {
  // x86 gives a NaN with the sign bit set for inf - inf; it must not rank as the nearest.
  const float inf = std::numeric_limits<float>::infinity();
  // Three NaNs that differ in sign bit and payload.
  const float negative_nan = std::bit_cast<float>(0xFFC00000u);
  const float positive_nan = std::bit_cast<float>(0x7FC00001u);
  const float big_payload_nan = std::bit_cast<float>(0x7FFFFFFFu);
  std::vector<Candidate> list = {{1, positive_nan}, {2, inf}, {3, negative_nan}, {4, -inf},
                                 {5, big_payload_nan}, {6, -1.0f}, {7, std::numeric_limits<float>::denorm_min()}};
  sort_by_distance(list);
  // Non-NaN values rank -inf, -1, the smallest denormal, then +inf. The NaNs follow in input order
  // (1, 3, 5), whatever their sign or payload.
  const uint64_t want[] = {4, 6, 7, 2, 1, 3, 5};
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].id, want[i]) << i;
  EXPECT_TRUE(distance_less(inf, negative_nan));
  // Two NaNs are equivalent in both directions, which lets a stable sort keep their input order.
  EXPECT_FALSE(distance_less(negative_nan, positive_nan));
  EXPECT_FALSE(distance_less(positive_nan, negative_nan));
}

TEST(DistanceTest, LongListsSortStably) {
  // Beyond the short-list path: many equal distances must keep their input order.
  std::mt19937 rng(7);
  std::vector<Candidate> list;
  // rng() % 10 - 5 gives the integers -5 to 4, so about 100 entries share each distance; the zero
  // produced here is +0.0.
  for (uint64_t i = 0; i < 1000; ++i) list.push_back({i, static_cast<float>(rng() % 10) - 5.0f});
  list.push_back({1000, -0.0f});
  list.push_back({1001, 0.0f});
  sort_by_distance(list);
  for (size_t i = 1; i < list.size(); ++i) {
    const float a = list[i - 1].distance, b = list[i].distance;
    // Ids were assigned in input order, so entries with equal bits must have ascending ids. -0.0
    // and +0.0 differ in bits, so their relative order is checked only through distance_less.
    ASSERT_FALSE(distance_less(b, a)) << i;
    if (bits(a) == bits(b)) ASSERT_LT(list[i - 1].id, list[i].id) << i;
  }
}

// Vectors whose sums cancel and round differently in any other order, so that a kernel that
// reassociates or fuses shows up as a bit difference.
std::vector<float> awkward_vector(std::mt19937& rng, size_t n) {
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) {
    // Magnitudes cycle through 1e4, 1 and 1e-4, so adding a small term to a large partial sum
    // drops bits and any other order of additions changes the result.
    const float scale = (i % 3 == 0) ? 1e4f : (i % 3 == 1 ? 1.0f : 1e-4f);
    v[i] = unit(rng) * scale;
  }
  return v;
}

TEST(DistanceTest, BatchKernelsMatchTheSequentialSums) {
  std::mt19937 rng(42);
  const DistanceMetric metrics[] = {DistanceMetric::Cosine, DistanceMetric::Euclidean, DistanceMetric::DotProduct};
  const size_t lengths[] = {0, 1, 7, 8, 9, 31, 128, 133};
  const size_t counts[] = {1, 5, 8, 13, 16, 17, 40};
  for (DistanceMetric m : metrics) {
    for (size_t n : lengths) {
      for (size_t count : counts) {
        SCOPED_TRACE(testing::Message() << metric_name(m) << " n=" << n << " count=" << count);
        const std::vector<float> query = awkward_vector(rng, n);
        std::vector<std::vector<float>> vectors;
        std::vector<const float*> pointers;
        // Vector j has n + j % 3 elements. The kernels are given n, so only the first n are read,
        // matching the shorter length reference uses.
        for (size_t j = 0; j < count; ++j) vectors.push_back(awkward_vector(rng, n + j % 3));
        vectors[0] = query;  // a zero distance among them
        // Pointers are taken only now, because assigning the query to vectors[0] can replace that
        // vector's buffer.
        for (auto& v : vectors) pointers.push_back(v.data());

        std::vector<float> want(count);
        for (size_t j = 0; j < count; ++j) {
          want[j] = reference(m, query, vectors[j]);
          // The single-pair distance must already match reference exactly before the batch kernels
          // are measured against the same values.
          ASSERT_EQ(bits(distance(m, query, vectors[j])), bits(want[j])) << j;
        }
        std::vector<float> got(count);
        kernels::distance_many_portable(m, query.data(), n, pointers.data(), count, got.data());
        for (size_t j = 0; j < count; ++j) ASSERT_EQ(bits(got[j]), bits(want[j])) << "portable " << j;
        // The AVX2 kernels are checked only where avx2_available says the CPU has them.
        if (kernels::avx2_available()) {
          kernels::distance_many_avx2(m, query.data(), n, pointers.data(), count, got.data());
          for (size_t j = 0; j < count; ++j) ASSERT_EQ(bits(got[j]), bits(want[j])) << "avx2 " << j;
        }

        // The same vectors laid out in scan blocks.
        const size_t W = kDistanceBlockWidth;
        // The count is rounded up to whole blocks. With W = 8, for example, 13 vectors take 2
        // blocks and the last 3 lanes stay zero.
        const size_t block_count = (count + W - 1) / W;
        std::vector<float> blocks(block_count * W * n, 0.0f);
        for (size_t j = 0; j < count; ++j) {
          // Element e of vector j goes into block j / W, row e, lane j % W. Only the first n
          // elements of a longer vector are copied.
          for (size_t e = 0; e < n; ++e) blocks[(j / W) * W * n + e * W + j % W] = vectors[j][e];
        }
        // out holds a value for every lane, padding included; only the first count are compared.
        std::vector<float> out(block_count * W);
        kernels::distance_blocks_portable(m, query.data(), n, blocks.data(), block_count, out.data());
        for (size_t j = 0; j < count; ++j) ASSERT_EQ(bits(out[j]), bits(want[j])) << "portable blocks " << j;
        if (kernels::avx2_available()) {
          kernels::distance_blocks_avx2(m, query.data(), n, blocks.data(), block_count, out.data());
          for (size_t j = 0; j < count; ++j) ASSERT_EQ(bits(out[j]), bits(want[j])) << "avx2 blocks " << j;
        }
      }
    }
  }
}

TEST(DistanceTest, BatchKernelsKeepSpecialValues) {
  // Infinities, NaN, signed zeros and a cosine denominator just around the threshold.
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The query mixes -0.0, 1e-6 and 1e-30 so that products round to zero or keep their sign.
  // reference supplies the expected bits, including NaN and signed-zero results.
  const std::vector<float> query = {1.0f, -0.0f, 2.0f, 1e-6f, 3.0f, -1.0f, 0.5f, 0.25f, 1e-30f};
  std::vector<std::vector<float>> vectors = {
      {inf, 0, 0, 0, 0, 0, 0, 0, 0},      {-inf, inf, 0, 0, 0, 0, 0, 0, 0}, {nan, 1, 1, 1, 1, 1, 1, 1, 1},
      {0, 0, 0, 0, 0, 0, 0, 0, 0},        {-0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f},
      {1e-6f, 0, 0, 0, 0, 0, 0, 0, 0},    {1e-30f, 0, 0, 0, 0, 0, 0, 0, 1e-30f},
      {-1.0f, 0, -2.0f, -1e-6f, -3.0f, 1.0f, -0.5f, -0.25f, 0},
  };
  std::vector<const float*> pointers;
  for (auto& v : vectors) pointers.push_back(v.data());
  for (DistanceMetric m : {DistanceMetric::Cosine, DistanceMetric::Euclidean, DistanceMetric::DotProduct}) {
    std::vector<float> got(vectors.size());
    // This goes through the public distance_many rather than a named kernel.
    distance_many(m, query, query.size(), pointers.data(), pointers.size(), got.data());
    for (size_t j = 0; j < vectors.size(); ++j) {
      EXPECT_EQ(bits(got[j]), bits(reference(m, query, vectors[j]))) << metric_name(m) << " " << j;
    }
  }
}

}  // namespace
}  // namespace vorn
