// AVX2 distance kernels: one vector per lane, so every lane runs the sequential sum of the
// portable kernel and yields its bits (plain multiply then add; no fused multiply-add). The
// unaligned kernel is the same code reading its vectors through unaligned loads.
#include <cstdint>

#include "vector/distance_kernels.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
// Defined only for GCC-compatible compilers on x86; it selects the AVX2 kernels below, and
// otherwise the wrappers at the end forward to the portable kernels.
#define VORN_AVX2_KERNELS 1
// The target attribute lets these functions use AVX2 instructions without building the whole file
// for AVX2, so any caller must first see avx2_available() return true.
#define VORN_AVX2 __attribute__((target("avx2")))
#endif

namespace vorn::kernels {

#if defined(VORN_AVX2_KERNELS)

namespace {

constexpr size_t W = kDistanceBlockWidth;
// blocks_run reads each 16-lane block as two 8-lane halves, picked by h % 2, so it only works when
// the block width is 16.
static_assert(W == 16, "the block kernel covers a block with two 8-lane halves");

// Rows r[j] = 8 consecutive elements of vector j become columns: r[t] lane j = element t of
// vector j.
VORN_AVX2 inline void transpose8(__m256 r[8]) {
  // A standard 8x8 transpose: unpack interleaves pairs of rows, shuffle gathers 4-element groups,
  // and permute2f128 joins 128-bit halves (0x20 takes both low halves, 0x31 both high). Afterwards
  // lanes 0-3 of r[t] come from vectors 0-3 and lanes 4-7 from vectors 4-7.
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]);
  const __m256 t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]);
  const __m256 t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]);
  const __m256 t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]);
  const __m256 t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
  r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// Elements e .. e+7 of a vector: aligned floats, or an unaligned vector's bytes (the unaligned
// load reads any address; no misaligned float is dereferenced).
VORN_AVX2 inline __m256 load8(const float* v, size_t e) { return _mm256_loadu_ps(v + e); }
// Reads the 32 bytes at v + 4e as an integer vector and reinterprets them as 8 floats, in the
// host's byte order, just as memcpy in element() reads them.
VORN_AVX2 inline __m256 load8(const uint8_t* v, size_t e) {
  return _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i_u*>(v + 4 * e)));
}

// One step of the sums: element value q of the query against column v.
template <DistanceMetric M>
VORN_AVX2 inline void step(__m256 q, __m256 v, __m256& acc, __m256& nb) {
  // The difference and its square are each rounded on their own before the add; keeping mul and
  // add apart (no FMA) is what gives the portable bits.
  if constexpr (M == DistanceMetric::Euclidean) {
    const __m256 d = _mm256_sub_ps(q, v);
    acc = _mm256_add_ps(acc, _mm256_mul_ps(d, d));
  } else if constexpr (M == DistanceMetric::DotProduct) {
    acc = _mm256_add_ps(acc, _mm256_mul_ps(q, v));
  } else {
    // Cosine keeps the dot product in acc and the stored vector's squared norm in nb; the query's
    // norm is summed once by query_norm.
    acc = _mm256_add_ps(acc, _mm256_mul_ps(q, v));
    nb = _mm256_add_ps(nb, _mm256_mul_ps(v, v));
  }
}

template <DistanceMetric M>
VORN_AVX2 inline __m256 finish(__m256 acc, __m256 nb, float na) {
  if constexpr (M == DistanceMetric::Euclidean) {
    return _mm256_sqrt_ps(acc);
  } else if constexpr (M == DistanceMetric::DotProduct) {
    // XOR with -0.0 flips only the sign bit, so an empty sum of +0.0 comes out as -0.0, as
    // distance.h states for DotProduct.
    return _mm256_xor_ps(acc, _mm256_set1_ps(-0.0f));
  } else {
    const __m256 one = _mm256_set1_ps(1.0f);
    // The product na * nb is rounded before the sqrt. When both inputs are empty the denominator
    // is 0, which is below 1e-10, so the lane gives exactly 1.0.
    const __m256 denominator = _mm256_sqrt_ps(_mm256_mul_ps(_mm256_set1_ps(na), nb));
    const __m256 value = _mm256_sub_ps(one, _mm256_div_ps(acc, denominator));
    // This is an ordered compare, so a NaN denominator is never "below" and the lane keeps its
    // computed value.
    const __m256 below = _mm256_cmp_ps(denominator, _mm256_set1_ps(1e-10f), _CMP_LT_OQ);
    return _mm256_blendv_ps(value, one, below);
  }
}

// The query's own squared norm, summed in index order.
float query_norm(const float* query, size_t n) {
  // Starts at +0.0 and adds each rounded square in index order, the same chain that every lane's
  // nb follows.
  float na = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float q = query[i] * query[i];
    na += q;
  }
  return na;
}

// G groups of 8 vectors at once. Each sum is a chain of dependent additions; the groups'
// independent chains overlap, which is what makes a batch cheaper than its vectors one by one.
// V: const float* (distance_many) or const uint8_t* (distance_many_unaligned).
template <DistanceMetric M, int G, class V>
VORN_AVX2 void many_groups(const float* query, size_t n, const V* v, float na, float* out) {
  __m256 acc[G], nb[G];
  for (int g = 0; g < G; ++g) acc[g] = nb[g] = _mm256_setzero_ps();
  size_t e = 0;
  // Each full chunk of 8 elements loads one row per vector and transposes it, so cols[t] lane j
  // holds element e + t of vector g*8 + j. The steps then run t = 0..7, and every lane adds its
  // elements in index order.
  for (; e + 8 <= n; e += 8) {
    for (int g = 0; g < G; ++g) {
      __m256 cols[8];
      for (int j = 0; j < 8; ++j) cols[j] = load8(v[g * 8 + j], e);
      transpose8(cols);
      for (int t = 0; t < 8; ++t) step<M>(_mm256_set1_ps(query[e + t]), cols[t], acc[g], nb[g]);
    }
  }
  // The n % 8 tail elements are gathered one lane at a time through element(). When n < 8 the
  // whole sum runs here.
  for (; e < n; ++e) {
    const __m256 q = _mm256_set1_ps(query[e]);
    for (int g = 0; g < G; ++g) {
      const V* p = v + g * 8;
      const __m256 col = _mm256_setr_ps(element(p[0], e), element(p[1], e), element(p[2], e), element(p[3], e),
                                        element(p[4], e), element(p[5], e), element(p[6], e), element(p[7], e));
      step<M>(q, col, acc[g], nb[g]);
    }
  }
  // Writes G*8 results. many() passes either 32 free slots of out or its tmp buffer.
  for (int g = 0; g < G; ++g) _mm256_storeu_ps(out + g * 8, finish<M>(acc[g], nb[g], na));
}

template <DistanceMetric M, class V>
VORN_AVX2 void many(const float* query, size_t n, const V* vectors, size_t count, float* out) {
  const float na = M == DistanceMetric::Cosine ? query_norm(query, n) : 0.0f;
  constexpr size_t kMaxGroups = 4;
  size_t j = 0;
  // Full runs of 32 vectors (4 groups) write straight into out.
  for (; j + 8 * kMaxGroups <= count; j += 8 * kMaxGroups) {
    many_groups<M, kMaxGroups, V>(query, n, vectors + j, na, out + j);
  }
  if (j == count) return;
  // The rest in one call, its last group padded with copies of the first vector.
  const size_t rest = count - j;
  // Example: rest = 13 gives 2 groups. pad[0..12] holds vectors j..j+12 and pad[13..15] repeat
  // vectors[j], so every padded lane reads a real vector. Only tmp[0..12] is copied out. Because
  // rest < 32, groups is at most 4, which is the default case.
  const size_t groups = (rest + 7) / 8;
  V pad[8 * kMaxGroups];
  float tmp[8 * kMaxGroups];
  for (size_t l = 0; l < groups * 8; ++l) pad[l] = vectors[j + (l < rest ? l : 0)];
  switch (groups) {
    case 1: many_groups<M, 1, V>(query, n, pad, na, tmp); break;
    case 2: many_groups<M, 2, V>(query, n, pad, na, tmp); break;
    case 3: many_groups<M, 3, V>(query, n, pad, na, tmp); break;
    default: many_groups<M, 4, V>(query, n, pad, na, tmp); break;
  }
  for (size_t l = 0; l < rest; ++l) out[j + l] = tmp[l];
}

// B blocks of 16 lanes at once.
template <DistanceMetric M, int B>
VORN_AVX2 void blocks_run(const float* query, size_t n, const float* blocks, float na, float* out) {
  __m256 acc[2 * B], nb[2 * B];
  for (int h = 0; h < 2 * B; ++h) acc[h] = nb[h] = _mm256_setzero_ps();
  // Block b starts at b * n * W floats. Within it, element e of half h % 2 is the 8 floats at e *
  // W + (h % 2) * 8. The layout is already columnar, so no transpose or tail loop is needed.
  const size_t stride = n * W;
  for (size_t e = 0; e < n; ++e) {
    const __m256 q = _mm256_set1_ps(query[e]);
    for (int h = 0; h < 2 * B; ++h) {
      const __m256 v = _mm256_loadu_ps(blocks + (h / 2) * stride + e * W + (h % 2) * 8);
      step<M>(q, v, acc[h], nb[h]);
    }
  }
  // Half h of the run lands at out + h*8, so each block's 16 lanes are written contiguously in
  // lane order.
  for (int h = 0; h < 2 * B; ++h) _mm256_storeu_ps(out + h * 8, finish<M>(acc[h], nb[h], na));
}

template <DistanceMetric M>
VORN_AVX2 void blocks(const float* query, size_t n, const float* blocks, size_t block_count, float* out) {
  const float na = M == DistanceMetric::Cosine ? query_norm(query, n) : 0.0f;
  size_t b = 0;
  // Blocks go in pairs, and an odd last block runs alone.
  for (; b + 2 <= block_count; b += 2) blocks_run<M, 2>(query, n, blocks + b * n * W, na, out + b * W);
  if (b < block_count) blocks_run<M, 1>(query, n, blocks + b * n * W, na, out + b * W);
}

}  // namespace

bool avx2_available() noexcept {
  // A function-local static, so the CPU query runs only once and later calls return the cached
  // answer.
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}

void distance_many_avx2(DistanceMetric metric, const float* query, size_t n, const float* const* vectors,
                        size_t count, float* out) noexcept {
  // The switch turns the run-time metric into a template argument, so the metric branches in
  // step() and finish() are resolved at compile time.
  switch (metric) {
    case DistanceMetric::Euclidean: return many<DistanceMetric::Euclidean>(query, n, vectors, count, out);
    case DistanceMetric::DotProduct: return many<DistanceMetric::DotProduct>(query, n, vectors, count, out);
    case DistanceMetric::Cosine: return many<DistanceMetric::Cosine>(query, n, vectors, count, out);
  }
}

void distance_many_unaligned_avx2(DistanceMetric metric, const float* query, size_t n, const uint8_t* const* vectors,
                                  size_t count, float* out) noexcept {
  switch (metric) {
    case DistanceMetric::Euclidean: return many<DistanceMetric::Euclidean>(query, n, vectors, count, out);
    case DistanceMetric::DotProduct: return many<DistanceMetric::DotProduct>(query, n, vectors, count, out);
    case DistanceMetric::Cosine: return many<DistanceMetric::Cosine>(query, n, vectors, count, out);
  }
}

void distance_blocks_avx2(DistanceMetric metric, const float* query, size_t n, const float* blocks_in,
                          size_t block_count, float* out) noexcept {
  switch (metric) {
    case DistanceMetric::Euclidean: return blocks<DistanceMetric::Euclidean>(query, n, blocks_in, block_count, out);
    case DistanceMetric::DotProduct: return blocks<DistanceMetric::DotProduct>(query, n, blocks_in, block_count, out);
    case DistanceMetric::Cosine: return blocks<DistanceMetric::Cosine>(query, n, blocks_in, block_count, out);
  }
}

#else  // no x86 SIMD: the portable kernels serve

// Without the SIMD build, availability is false and each _avx2 entry point simply forwards to its
// portable kernel, so the dispatching code links either way.
bool avx2_available() noexcept { return false; }
void distance_many_avx2(DistanceMetric metric, const float* query, size_t n, const float* const* vectors,
                        size_t count, float* out) noexcept {
  distance_many_portable(metric, query, n, vectors, count, out);
}
void distance_many_unaligned_avx2(DistanceMetric metric, const float* query, size_t n, const uint8_t* const* vectors,
                                  size_t count, float* out) noexcept {
  distance_many_unaligned_portable(metric, query, n, vectors, count, out);
}
void distance_blocks_avx2(DistanceMetric metric, const float* query, size_t n, const float* blocks,
                          size_t block_count, float* out) noexcept {
  distance_blocks_portable(metric, query, n, blocks, block_count, out);
}

#endif

}  // namespace vorn::kernels
