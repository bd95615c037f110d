// The in-memory peer of the dense stores' exact search: one pass over contiguous vectors,
// sixteen at a time through the library's distance kernel, keeping the k best (ties by
// position, NaN last, as the stores do).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <span>
#include <utility>
#include <vector>

#include "vector/distance.h"
#include "util/top_k.h"

namespace vorn::bench {

// A scratch directory for one benchmark program, made on first use.
inline const std::filesystem::path& work_dir(const std::string& prefix) {
  static const std::filesystem::path dir = [&] {
    auto d = std::filesystem::temp_directory_path() / (prefix + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// `n` vectors of `dims` floats in 64 seeded Gaussian clusters: row i at flat[i * dims].
inline std::vector<float> clustered_vectors(size_t n, size_t dims, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> centres(64 * dims);
  for (float& c : centres) c = normal(rng) * 4.0f;
  std::vector<float> flat(n * dims);
  std::uniform_int_distribution<size_t> pick(0, 63);
  for (size_t i = 0; i < n; ++i) {
    const float* c = &centres[pick(rng) * dims];
    for (size_t d = 0; d < dims; ++d) flat[i * dims + d] = c[d] + normal(rng);
  }
  return flat;
}

// Positions of the k nearest of the first `n` rows of `base` (rows of `dims` floats).
inline std::vector<size_t> memory_scan(DistanceMetric metric, const float* base, size_t dims,
                                       std::span<const float> query, size_t n, size_t k) {
  using Scored = std::pair<float, size_t>;
  auto before = [](const Scored& a, const Scored& b) {
    const bool an = std::isnan(a.first), bn = std::isnan(b.first);
    if (an != bn) return bn;
    if (!an && a.first != b.first) return a.first < b.first;
    return a.second < b.second;
  };
  TopK<Scored, decltype(before)> top(k, before, n);
  const float* ptrs[16];
  float out[16];
  for (size_t i = 0; i < n; i += 16) {
    const size_t m = std::min<size_t>(16, n - i);
    for (size_t j = 0; j < m; ++j) ptrs[j] = base + (i + j) * dims;
    distance_many(metric, query, dims, ptrs, m, out);
    for (size_t j = 0; j < m; ++j) top.offer(Scored{out[j], i + j});
  }
  std::vector<size_t> ids;
  for (const Scored& s : top.take_sorted()) ids.push_back(s.second);
  return ids;
}

}  // namespace vorn::bench
