// What the approximate-index benchmarks share: processor time, recall@k, a result row, and
// hnswlib over normalised copies (cosine as inner product) as the peer.
#pragma once

#include <cmath>
#include <ctime>
#include <string>
#include <unordered_set>
#include <vector>

#if defined(VORN_HAVE_HNSWLIB)
#pragma GCC push_options
#pragma GCC target("avx2,avx512f")
#define USE_SSE
#define USE_AVX
#define USE_AVX512
#include <hnswlib/hnswlib.h>
#pragma GCC pop_options
#endif

namespace vorn::bench {

inline double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// The share of `truth` found in `found`, each key counted once.
inline double recall(const std::vector<std::string>& truth, const std::vector<std::string>& found) {
  std::unordered_set<std::string> want(truth.begin(), truth.end());
  size_t hit = 0;
  std::unordered_set<std::string> seen;
  for (const auto& k : found) {
    if (want.contains(k) && seen.insert(k).second) ++hit;
  }
  return static_cast<double>(hit) / static_cast<double>(truth.size());
}

struct Figure {
  const char* name = "";
  double qps = 0;
  double recall = 0;
};

#if defined(VORN_HAVE_HNSWLIB)
// hnswlib (M 16, ef_construction 200, search ef `ef`) on normalised copies of `base`, queried
// with every query for k results. `build_seconds` receives its build time.
inline Figure hnswlib_cosine(const std::vector<std::vector<float>>& base, const std::vector<std::vector<float>>& queries,
                             const std::vector<std::string>& keys, const std::vector<std::vector<std::string>>& truth,
                             size_t dims, size_t k, size_t ef, double& build_seconds) {
  auto normalised = [](std::vector<float> v) {
    float n = 0;
    for (float x : v) n += x * x;
    n = std::sqrt(n);
    for (float& x : v) x /= n;
    return v;
  };
  hnswlib::InnerProductSpace space(dims);
  hnswlib::HierarchicalNSW<float> peer(&space, base.size(), 16, 200, 42);
  double t0 = cpu_seconds();
  for (size_t i = 0; i < base.size(); ++i) peer.addPoint(normalised(base[i]).data(), i);
  build_seconds = cpu_seconds() - t0;
  peer.setEf(ef);
  std::vector<std::vector<float>> qn;
  for (const auto& q : queries) qn.push_back(normalised(q));
  double total = 0;
  t0 = cpu_seconds();
  for (size_t q = 0; q < qn.size(); ++q) {
    auto heap = peer.searchKnn(qn[q].data(), k);
    std::vector<std::string> found;
    while (!heap.empty()) {
      found.push_back(keys[heap.top().second]);
      heap.pop();
    }
    total += recall(truth[q], found);
  }
  Figure f;
  f.name = "hnswlib ef 64";
  f.qps = static_cast<double>(qn.size()) / (cpu_seconds() - t0);
  f.recall = total / static_cast<double>(qn.size());
  return f;
}
#endif

}  // namespace vorn::bench
