// The distance kernels behind distance.h: a portable one and an AVX2 one chosen at run time.
// Both give the bits of the sequential sums described in distance.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vector/distance.h"

namespace vorn::kernels {

// Element i of a vector a kernel reads: aligned floats, or the floats of an unaligned kernel at
// any byte address, read through memcpy so that no misaligned float is ever dereferenced. Every
// kernel is written once over both, so the two read the same values and run the same sums.
inline float element(const float* v, size_t i) noexcept { return v[i]; }
inline float element(const uint8_t* v, size_t i) noexcept {
  float f;
  std::memcpy(&f, v + 4 * i, sizeof f);
  return f;
}

float finish_cosine(float dot, float na, float nb) noexcept;
float distance_portable(DistanceMetric metric, const float* a, const float* b, size_t n) noexcept;

void distance_many_portable(DistanceMetric metric, const float* query, size_t n, const float* const* vectors,
                            size_t count, float* out) noexcept;
void distance_many_unaligned_portable(DistanceMetric metric, const float* query, size_t n,
                                      const uint8_t* const* vectors, size_t count, float* out) noexcept;
void distance_blocks_portable(DistanceMetric metric, const float* query, size_t n, const float* blocks,
                              size_t block_count, float* out) noexcept;

// True when the processor and the operating system support AVX2.
bool avx2_available() noexcept;
// Callable only when avx2_available().
void distance_many_avx2(DistanceMetric metric, const float* query, size_t n, const float* const* vectors,
                        size_t count, float* out) noexcept;
void distance_many_unaligned_avx2(DistanceMetric metric, const float* query, size_t n, const uint8_t* const* vectors,
                                  size_t count, float* out) noexcept;
void distance_blocks_avx2(DistanceMetric metric, const float* query, size_t n, const float* blocks,
                          size_t block_count, float* out) noexcept;

}  // namespace vorn::kernels
