/*
 * Computes distances between float vectors under three metrics, where smaller is nearer. Also maps
 * metrics to and from names and codes, and orders candidate lists by distance. The many and block
 * entry points go through a kernel table chosen once, at first use, between AVX2 and the portable
 * loops here; distance() always uses the portable loop.
 */
#include "vector/distance.h"

#include <algorithm>
#include <cmath>

#include "vector/distance_kernels.h"

namespace vorn {

namespace {

// The 32-bit float nearest to 1e-10 (bits 0x2EDBE6FF).
constexpr float kCosineThreshold = 1e-10f;

}  // namespace

std::string_view metric_name(DistanceMetric metric) noexcept {
  switch (metric) {
    case DistanceMetric::Cosine: return "Cosine";
    case DistanceMetric::Euclidean: return "Euclidean";
    case DistanceMetric::DotProduct: return "DotProduct";
  }
  // An out-of-range enum value falls back to Cosine.
  return "Cosine";
}

std::optional<DistanceMetric> metric_from_code(uint8_t code) noexcept {
  // Codes 0 to 2 are cast straight to the enum; anything larger has no metric.
  if (code > 2) return std::nullopt;
  return static_cast<DistanceMetric>(code);
}

DistanceMetric metric_from_int(int32_t value) noexcept {
  if (value == 1) return DistanceMetric::Euclidean;
  if (value == 2) return DistanceMetric::DotProduct;
  // Every value other than 1 and 2, negatives included, means Cosine.
  return DistanceMetric::Cosine;
}

namespace kernels {

float finish_cosine(float dot, float na, float nb) noexcept {
  const float denominator = std::sqrt(na * nb);
  // A zero vector on either side gives distance 1, as for orthogonal vectors. (1,0) against (1,0)
  // gives 1 - 1/1 = 0, and (1,0) against (-1,0) gives 2.
  if (denominator < kCosineThreshold) return 1.0f;
  return 1.0f - dot / denominator;
}

namespace {

// The sequential sums of distance.h; `b` is aligned floats or an unaligned vector's bytes.
template <class V>
float sequential(DistanceMetric metric, const float* a, V b, size_t n) noexcept {
  switch (metric) {
    case DistanceMetric::Euclidean: {
      float sum = 0.0f;
      for (size_t i = 0; i < n; ++i) {
        const float d = a[i] - element(b, i);
        const float sq = d * d;
        sum += sq;
      }
      // The square root of the summed squared differences; (0,0) to (3,4) gives 5.
      return std::sqrt(sum);
    }
    case DistanceMetric::DotProduct: {
      float sum = 0.0f;
      for (size_t i = 0; i < n; ++i) {
        const float p = a[i] * element(b, i);
        sum += p;
      }
      // The dot product is negated so that a larger product ranks nearer under the
      // smaller-is-nearer order.
      return -sum;
    }
    case DistanceMetric::Cosine:
      break;
  }
  // Cosine gathers the dot product and both squared norms in one pass over the elements.
  float dot = 0.0f, na = 0.0f, nb = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float bi = element(b, i);
    const float p = a[i] * bi;
    const float qa = a[i] * a[i];
    const float qb = bi * bi;
    dot += p;
    na += qa;
    nb += qb;
  }
  return finish_cosine(dot, na, nb);
}

}  // namespace

float distance_portable(DistanceMetric metric, const float* a, const float* b, size_t n) noexcept {
  return sequential(metric, a, b, n);
}

void distance_many_portable(DistanceMetric metric, const float* query, size_t n, const float* const* vectors,
                            size_t count, float* out) noexcept {
  // Each of `count` vectors is scored against the query over the same n elements.
  for (size_t j = 0; j < count; ++j) out[j] = sequential(metric, query, vectors[j], n);
}

void distance_many_unaligned_portable(DistanceMetric metric, const float* query, size_t n,
                                      const uint8_t* const* vectors, size_t count, float* out) noexcept {
  for (size_t j = 0; j < count; ++j) out[j] = sequential(metric, query, vectors[j], n);
}

void distance_blocks_portable(DistanceMetric metric, const float* query, size_t n, const float* blocks,
                              size_t block_count, float* out) noexcept {
  constexpr size_t W = kDistanceBlockWidth;
  for (size_t b = 0; b < block_count; ++b) {
    // Each block holds W vectors interleaved by element: element e of lane l sits at block[e * W +
    // l]. A block therefore spans n * W floats and yields W outputs.
    const float* block = blocks + b * n * W;
    float* o = out + b * W;
    if (metric == DistanceMetric::Cosine) {
      float dot[W] = {}, na[W] = {}, nb[W] = {};
      for (size_t e = 0; e < n; ++e) {
        const float q = query[e];
        const float qq = q * q;
        for (size_t l = 0; l < W; ++l) {
          const float v = block[e * W + l];
          const float p = q * v;
          const float vv = v * v;
          dot[l] += p;
          // The query's squared norm is summed per lane, so each lane repeats the sums of the
          // sequential cosine.
          na[l] += qq;
          nb[l] += vv;
        }
      }
      for (size_t l = 0; l < W; ++l) o[l] = finish_cosine(dot[l], na[l], nb[l]);
      continue;
    }
    float sum[W] = {};
    const bool euclidean = metric == DistanceMetric::Euclidean;
    for (size_t e = 0; e < n; ++e) {
      const float q = query[e];
      for (size_t l = 0; l < W; ++l) {
        const float v = block[e * W + l];
        float t;
        if (euclidean) {
          const float d = q - v;
          t = d * d;
        } else {
          t = q * v;
        }
        sum[l] += t;
      }
    }
    // Lanes finish like the sequential loops: square root for Euclidean, negation for dot product.
    for (size_t l = 0; l < W; ++l) o[l] = euclidean ? std::sqrt(sum[l]) : -sum[l];
  }
}

}  // namespace kernels

namespace {

struct KernelTable {
  decltype(&kernels::distance_many_portable) many;
  decltype(&kernels::distance_many_unaligned_portable) many_unaligned;
  decltype(&kernels::distance_blocks_portable) blocks;
};

KernelTable choose_kernels() noexcept {
  if (kernels::avx2_available()) {
    return {kernels::distance_many_avx2, kernels::distance_many_unaligned_avx2, kernels::distance_blocks_avx2};
  }
  return {kernels::distance_many_portable, kernels::distance_many_unaligned_portable,
          kernels::distance_blocks_portable};
}

const KernelTable& kernel_table() noexcept {
  // Initialized once on first call; every later call sees the same table.
  static const KernelTable table = choose_kernels();
  return table;
}

}  // namespace

float distance(DistanceMetric metric, std::span<const float> a, std::span<const float> b) noexcept {
  // Only the common length of the two spans is compared, through the portable loop.
  return kernels::distance_portable(metric, a.data(), b.data(), std::min(a.size(), b.size()));
}

void distance_many(DistanceMetric metric, std::span<const float> query, size_t n, const float* const* vectors,
                   size_t count, float* out) noexcept {
  kernel_table().many(metric, query.data(), n, vectors, count, out);
}

void distance_many_unaligned(DistanceMetric metric, std::span<const float> query, size_t n,
                             const uint8_t* const* vectors, size_t count, float* out) noexcept {
  kernel_table().many_unaligned(metric, query.data(), n, vectors, count, out);
}

void distance_blocks(DistanceMetric metric, std::span<const float> query, size_t n, const float* blocks,
                     size_t block_count, float* out) noexcept {
  kernel_table().blocks(metric, query.data(), n, blocks, block_count, out);
}

void sort_by_distance(std::span<Candidate> list) {
  // Insertion sort for the short lists the graph sorts after every link; a merge sort beyond.
  if (list.size() <= 32) {
    for (size_t i = 1; i < list.size(); ++i) {
      const Candidate c = list[i];
      const int32_t key = distance_key(c.distance);
      size_t j = i;
      // The strict comparison never moves an element past an equal one, so ties keep their order,
      // as stable_sort keeps them beyond 32.
      while (j > 0 && distance_key(list[j - 1].distance) > key) {
        list[j] = list[j - 1];
        --j;
      }
      list[j] = c;
    }
    return;
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const Candidate& a, const Candidate& b) { return distance_less(a.distance, b.distance); });
}

}  // namespace vorn
