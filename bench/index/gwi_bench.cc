// The gravity-well index's probe search against a plain exact scan and hnswlib, on seeded
// clustered data (cosine distance, 128 dimensions).
//
//   - gravity-well: B = 16, L = 2 (256 leaves), tree built from 4,000 samples, every vector
//     inserted through the map; searched at nprobe 3 and 10;
//   - exact scan: GravityWellIndex::distance against every vector, then the k nearest;
//   - hnswlib: inner-product space over normalised copies, M 16, ef_construction 200, ef 64.
// QPS is queries per second of processor time; recall@10 against the exact scan.
// Options: --n=<vectors> (default 20000), --queries=<count> (default 300).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "vector/distance.h"
#include "index/gwi.h"

#include "index_peers.h"

namespace {

using vorn::bench::cpu_seconds;
using vorn::bench::Figure;
using vorn::bench::recall;

using vorn::GravityWellIndex;

// Generates 200-cluster Gaussian data from a fixed seed and takes exact top-10 keys by
// GravityWellIndex::distance. It then builds a gravity-well index in a fresh temporary directory
// in two steps that must run in order: first the tree from evenly spaced samples through
// initialize_attractors, then every vector through insert. Searches at two nprobe values, an exact
// scan and, when compiled in, hnswlib are timed in process CPU seconds and printed against the
// scan. The directory is removed at the end.
constexpr uint16_t kDims = 128;
constexpr size_t kK = 10;
constexpr size_t kClusters = 200;
// The number of rows fed to initialize_attractors. --n is floored at this count so the sampling
// stride g_n / kSamples is at least 1.
constexpr size_t kSamples = 4000;

size_t g_n = 20000;
size_t g_queries = 300;

struct Data {
  std::vector<std::vector<float>> base;
  std::vector<std::vector<float>> queries;
  std::vector<std::vector<std::string>> truth;  // exact top k keys per query
  std::vector<std::string> keys;
};

void make_data(Data& d) {
  std::mt19937_64 rng(42);
  std::normal_distribution<float> unit(0.0f, 1.0f);
  std::vector<std::vector<float>> centres(kClusters, std::vector<float>(kDims));
  for (auto& c : centres) {
    for (float& x : c) x = unit(rng);
  }
  std::uniform_int_distribution<size_t> pick(0, kClusters - 1);
  auto point = [&] {
    std::vector<float> v = centres[pick(rng)];
    for (float& x : v) x += 0.35f * unit(rng);
    return v;
  };
  for (size_t i = 0; i < g_n; ++i) {
    d.base.push_back(point());
    d.keys.push_back("v" + std::to_string(i));
  }
  for (size_t q = 0; q < g_queries; ++q) d.queries.push_back(point());
  for (const auto& q : d.queries) {
    std::vector<vorn::Candidate> all;
    all.reserve(g_n);
    // The truth pairs each row with its distance. The comparator looks at distance only, so which
    // of two equally distant rows ranks first is left to partial_sort.
    for (size_t i = 0; i < g_n; ++i) all.push_back({i, GravityWellIndex::distance(0, q, d.base[i])});
    std::partial_sort(all.begin(), all.begin() + kK, all.end(),
                      [](const vorn::Candidate& a, const vorn::Candidate& b) { return vorn::distance_less(a.distance, b.distance); });
    std::vector<std::string> top;
    for (size_t r = 0; r < kK; ++r) top.push_back(d.keys[all[r].id]);
    d.truth.push_back(std::move(top));
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // Values that do not parse read as 0 and are raised to the floor: kSamples vectors or 1 query.
    if (std::strncmp(argv[i], "--n=", 4) == 0) g_n = std::max<size_t>(std::strtoull(argv[i] + 4, nullptr, 10), kSamples);
    if (std::strncmp(argv[i], "--queries=", 10) == 0) g_queries = std::max<size_t>(std::strtoull(argv[i] + 10, nullptr, 10), 1);
  }
  Data d;
  make_data(d);

  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("gwi-bench-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  vorn::GwiConfig config;
  config.dims = kDims;
  config.branching_factor = 16;
  config.num_levels = 2;
  // Capacity is set to the number of vectors inserted below.
  config.initial_capacity = g_n;
  // The tree time spans creating the file as well as building the tree from the samples.
  double t0 = cpu_seconds();
  auto made = GravityWellIndex::create((dir / "bench.gwi").string(), config);
  if (!made) {
    std::fprintf(stderr, "create: %s\n", made.error().message().c_str());
    return 1;
  }
  std::unique_ptr<GravityWellIndex> index = std::move(*made);
  std::vector<std::vector<float>> samples;
  // Takes evenly spaced rows. At 20,000 vectors the stride is 5, taking rows 0, 5, ..., 19,995. At
  // 10,001 the stride is 2, taking rows 0 to 7,998 and leaving the rest unsampled.
  for (size_t i = 0; i < kSamples; ++i) samples.push_back(d.base[i * (g_n / kSamples)]);
  if (!index->initialize_attractors(samples)) return 1;
  const double tree_s = cpu_seconds() - t0;
  t0 = cpu_seconds();
  for (size_t i = 0; i < g_n; ++i) {
    if (!index->insert(d.keys[i], d.base[i])) return 1;
  }
  const double insert_s = cpu_seconds() - t0;

  std::vector<Figure> figures;
  for (uint64_t nprobe : {uint64_t{3}, uint64_t{10}}) {
    Figure f;
    f.name = nprobe == 3 ? "gwi nprobe 3" : "gwi nprobe 10";
    double total = 0;
    t0 = cpu_seconds();
    for (size_t q = 0; q < g_queries; ++q) {
      // Each timed query includes moving keys out of the hits and scoring recall against the
      // truth.
      auto hits = index->search_with_nprobe(d.queries[q], kK, nprobe);
      std::vector<std::string> keys;
      for (auto& h : *hits) keys.push_back(std::move(h.key));
      total += recall(d.truth[q], keys);
    }
    f.qps = static_cast<double>(g_queries) / (cpu_seconds() - t0);
    f.recall = total / static_cast<double>(g_queries);
    figures.push_back(f);
  }
  {
    Figure f;
    f.name = "exact scan";
    size_t sink = 0;
    // Sized once outside the timed loop; each query overwrites every slot.
    std::vector<vorn::Candidate> all(g_n);
    t0 = cpu_seconds();
    for (size_t q = 0; q < g_queries; ++q) {
      for (size_t i = 0; i < g_n; ++i) all[i] = {i, GravityWellIndex::distance(0, d.queries[q], d.base[i])};
      std::partial_sort(all.begin(), all.begin() + kK, all.end(), [](const vorn::Candidate& a, const vorn::Candidate& b) {
        return vorn::distance_less(a.distance, b.distance);
      });
      // The sum of best ids goes to DoNotOptimize, so the scan is not dropped as unused.
      sink += all[0].id;
    }
    f.qps = static_cast<double>(g_queries) / (cpu_seconds() - t0);
    f.recall = 1.0;
    benchmark::DoNotOptimize(sink);
    figures.push_back(f);
  }
#if defined(VORN_HAVE_HNSWLIB)
  double peer_build_s = 0;
  figures.push_back(vorn::bench::hnswlib_cosine(d.base, d.queries, d.keys, d.truth, kDims, kK, 64, peer_build_s));
#endif

  std::printf("%zu vectors of %u floats in %zu clusters, %zu queries, k = %zu (cosine)\n", g_n, kDims, kClusters,
              g_queries, kK);
  std::printf("gravity-well build: tree %.2f s, inserts %.2f s", tree_s, insert_s);
#if defined(VORN_HAVE_HNSWLIB)
  std::printf("; hnswlib build %.2f s", peer_build_s);
#endif
  std::printf("\n\n%-16s %12s %10s %12s\n", "search", "QPS", "recall@10", "vs scan");
  // Figures 0 and 1 are the two nprobe runs, so the scan is at index 2 and hnswlib, if built, at
  // index 3.
  const double scan_qps = figures[2].qps;
  for (const Figure& f : figures) std::printf("%-16s %12.0f %10.3f %11.1fx\n", f.name, f.qps, f.recall, f.qps / scan_qps);
#if defined(VORN_HAVE_HNSWLIB)
  std::printf("\ngwi nprobe 3 / hnswlib QPS: %.2f; gwi nprobe 10 / hnswlib QPS: %.2f\n", figures[0].qps / figures[3].qps,
              figures[1].qps / figures[3].qps);
#endif
  // Destroys the index before its directory is removed. The error_code form keeps a failed removal
  // from throwing.
  index.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
