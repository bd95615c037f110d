// The cascade index's search against a plain exact scan and hnswlib, on seeded clustered data
// (cosine distance, 64 dimensions).
//
//   - cascade: the default settings (6 bits x 10 tables, buckets of 400, M 20/40), every
//     vector inserted; searched at (probes 16, ef 80) and (probes 4, ef 40);
//   - exact scan: the graph's own distance against every vector, then the k nearest;
//   - hnswlib: inner-product space over normalised copies, M 16, ef_construction 200, ef 64.
// QPS is queries per second of processor time; recall@10 against the exact scan.
// Options: --n=<vectors> (default 10000), --queries=<count> (default 200).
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

#include "index/cascade/index.h"

#include "index_peers.h"

namespace {

using vorn::bench::cpu_seconds;
using vorn::bench::Figure;
using vorn::bench::recall;

using vorn::cascade::CascadeGraph;
using vorn::cascade::CascadeIndex;

// Builds 100-cluster Gaussian data from a fixed seed and takes exact top-10 keys with the graph's
// own distance. It then inserts every vector into a cascade index in a temporary file and times
// two search settings, an exact scan and, when compiled in, hnswlib. make_data must run before the
// inserts, since both the index and the truth come from the same Data. Every QPS is queries over
// process CPU seconds, and the printed table divides each one by the exact scan's.
constexpr uint16_t kDims = 64;
constexpr size_t kK = 10;
constexpr size_t kClusters = 100;

// Defaults. main's options replace them before make_data runs, and every loop bound reads them.
size_t g_n = 10000;
size_t g_queries = 200;

struct Data {
  std::vector<std::vector<float>> base;
  std::vector<std::vector<float>> queries;
  std::vector<std::vector<std::string>> truth;  // exact top k keys per query
  std::vector<std::string> keys;
};

using Scored = std::pair<float, size_t>;

// Scores every base row against q as a (distance, row) pair and partially sorts so the first kK
// are the nearest. Pairs compare by distance, then by row, so ties go to the lower row. This needs
// at least kK rows, which main's floor of 100 on --n keeps.
void top_k(const CascadeGraph& metric, const std::vector<float>& q, const Data& d, std::vector<Scored>& all) {
  all.resize(d.base.size());
  for (size_t i = 0; i < d.base.size(); ++i) all[i] = {metric.compute_distance(q, d.base[i]), i};
  std::partial_sort(all.begin(), all.begin() + kK, all.end());
}

void make_data(Data& d, const CascadeGraph& metric) {
  std::mt19937_64 rng(42);
  std::normal_distribution<float> unit(0.0f, 1.0f);
  std::vector<std::vector<float>> centres(kClusters, std::vector<float>(kDims));
  for (auto& c : centres) {
    for (float& x : c) x = unit(rng);
  }
  std::uniform_int_distribution<size_t> pick(0, kClusters - 1);
  // Each point is a random centre plus noise of standard deviation 0.35 per coordinate. Queries
  // are drawn the same way after all base rows, so a given --n and --queries always produce the
  // same data.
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
  std::vector<Scored> all;
  for (const auto& q : d.queries) {
    top_k(metric, q, d, all);
    std::vector<std::string> top;
    for (size_t r = 0; r < kK; ++r) top.push_back(d.keys[all[r].second]);
    d.truth.push_back(std::move(top));
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // A value that does not parse reads as 0 and is raised to the floor: 100 vectors or 1 query.
    if (std::strncmp(argv[i], "--n=", 4) == 0) g_n = std::max<size_t>(std::strtoull(argv[i] + 4, nullptr, 10), 100);
    if (std::strncmp(argv[i], "--queries=", 10) == 0) g_queries = std::max<size_t>(std::strtoull(argv[i] + 10, nullptr, 10), 1);
  }
  // Used here only for compute_distance, so the truth and the exact scan share one cosine
  // distance.
  const CascadeGraph metric(20, 40, vorn::DistanceMetric::Cosine, true);
  Data d;
  make_data(d, metric);

  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("cascade-bench-" + std::to_string(std::random_device{}()));
  vorn::cascade::CascadeConfig config;
  config.dims = kDims;
  auto made = CascadeIndex::create((dir / "bench.casc").string(), config);
  if (!made) {
    std::fprintf(stderr, "create: %s\n", made.error().message().c_str());
    return 1;
  }
  std::unique_ptr<CascadeIndex> index = std::move(*made);
  index->detach();  // nothing to keep
  // Process CPU time, so the insert figure sums the time of every thread rather than wall time.
  double t0 = cpu_seconds();
  for (size_t i = 0; i < g_n; ++i) {
    if (!index->insert(d.keys[i], d.base[i])) return 1;
  }
  const double insert_s = cpu_seconds() - t0;

  std::vector<Figure> figures;
  struct Setting {
    const char* name;
    uint64_t probes, ef;
  };
  for (const Setting& s : {Setting{"cascade 16/80", 16, 80}, Setting{"cascade 4/40", 4, 40}}) {
    Figure f;
    f.name = s.name;
    double total = 0;
    t0 = cpu_seconds();
    for (size_t q = 0; q < g_queries; ++q) {
      auto hits = index->search_with_params(d.queries[q], kK, s.probes, s.ef);
      std::vector<std::string> keys;
      for (auto& h : *hits) keys.push_back(std::move(h.key));
      total += recall(d.truth[q], keys);
    }
    // The timed span includes copying keys and computing recall, not the search alone.
    f.qps = static_cast<double>(g_queries) / (cpu_seconds() - t0);
    f.recall = total / static_cast<double>(g_queries);
    figures.push_back(f);
  }
  {
    Figure f;
    f.name = "exact scan";
    // Each query's best row is added to the sum and passed to DoNotOptimize, so the scan is not
    // removed as unused.
    size_t sink = 0;
    std::vector<Scored> all;
    t0 = cpu_seconds();
    for (size_t q = 0; q < g_queries; ++q) {
      top_k(metric, d.queries[q], d, all);
      sink += all[0].second;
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
  std::printf("cascade build: inserts %.2f s", insert_s);
#if defined(VORN_HAVE_HNSWLIB)
  std::printf("; hnswlib build %.2f s", peer_build_s);
#endif
  std::printf("\n\n%-16s %12s %10s %12s\n", "search", "QPS", "recall@10", "vs scan");
  // The two cascade settings are pushed first, so index 2 is the scan and hnswlib, when compiled
  // in, is index 3. A setting at 2,000 QPS against a scan at 400 prints 5.0x.
  const double scan_qps = figures[2].qps;
  for (const Figure& f : figures) std::printf("%-16s %12.0f %10.3f %11.1fx\n", f.name, f.qps, f.recall, f.qps / scan_qps);
#if defined(VORN_HAVE_HNSWLIB)
  std::printf("\ncascade 16/80 / hnswlib QPS: %.2f; cascade 4/40 / hnswlib QPS: %.2f\n", figures[0].qps / figures[3].qps,
              figures[1].qps / figures[3].qps);
#endif
  return 0;
}
