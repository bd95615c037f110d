// The HNSW graph against hnswlib and a plain exact scan, on seeded synthetic data.
//
// For each data set (Gaussian clusters and uniform, 100,000 x 128 by default):
//   - build: exact insertion of the first 10,000 nodes (the stores' automatic build), then
//     incremental insertion of the rest; hnswlib adds all points with ef_construction 200;
//   - search: k = 10 at ef 100 for every query, QPS and recall@10 against exact results;
//   - the exact scan, one query at a time over all vectors.
// hnswlib is configured with the same neighbour bounds (layer 0: 16, upper layers: 32) and the
// same level scale (1 / ln 16). Every run is single-threaded.
//
// Flags: --n=<vectors> --queries=<count> --exact=<nodes built exactly> plus Google Benchmark's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "vector/distance.h"
#include "vector/hnsw.h"

#if defined(VORN_HAVE_HNSWLIB)
// hnswlib picks its SIMD distance from the compiler's target macros: give it its best.
#pragma GCC push_options
#pragma GCC target("avx2,avx512f")
#define USE_SSE
#define USE_AVX
#define USE_AVX512
#include <hnswlib/hnswlib.h>
#pragma GCC pop_options
#endif

namespace {

using vorn::DistanceMetric;
using vorn::HnswIndex;

constexpr size_t kDims = 128;
constexpr size_t kK = 10;
constexpr uint64_t kEf = 100;

size_t g_n = 100000;
size_t g_queries = 1000;
size_t g_exact = 10000;

struct DataSet {
  std::string name;
  std::vector<float> base;     // g_n x kDims
  std::vector<float> queries;  // g_queries x kDims
  std::vector<std::vector<uint64_t>> truth;  // exact top k per query
};

void fill_clustered(std::vector<float>& out, size_t count, std::mt19937_64& rng,
                    const std::vector<float>& centers, size_t cluster_count) {
  std::normal_distribution<float> noise(0.0f, 0.35f);
  std::uniform_int_distribution<size_t> pick(0, cluster_count - 1);
  out.resize(count * kDims);
  for (size_t i = 0; i < count; ++i) {
    const float* c = centers.data() + pick(rng) * kDims;
    for (size_t e = 0; e < kDims; ++e) out[i * kDims + e] = c[e] + noise(rng);
  }
}

DataSet make_clustered() {
  DataSet d;
  d.name = "clustered";
  std::mt19937_64 rng(20240601);
  constexpr size_t kClusters = 100;
  std::normal_distribution<float> center(0.0f, 1.0f);
  std::vector<float> centers(kClusters * kDims);
  for (float& x : centers) x = center(rng);
  fill_clustered(d.base, g_n, rng, centers, kClusters);
  fill_clustered(d.queries, g_queries, rng, centers, kClusters);
  return d;
}

DataSet make_uniform() {
  DataSet d;
  d.name = "uniform";
  std::mt19937_64 rng(777);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  d.base.resize(g_n * kDims);
  for (float& x : d.base) x = unit(rng);
  d.queries.resize(g_queries * kDims);
  for (float& x : d.queries) x = unit(rng);
  return d;
}

std::span<const float> row(const std::vector<float>& m, size_t i) { return {m.data() + i * kDims, kDims}; }

// The plain exact scan: every vector, sorted stably by distance, first k.
std::vector<uint64_t> exact_scan(const DataSet& d, size_t q, std::vector<vorn::Candidate>& all) {
  all.clear();
  const std::span<const float> query = row(d.queries, q);
  for (size_t i = 0; i < g_n; ++i) all.push_back({i, vorn::distance(DistanceMetric::Euclidean, query, row(d.base, i))});
  std::partial_sort(all.begin(), all.begin() + kK, all.end(), [](const vorn::Candidate& a, const vorn::Candidate& b) {
    return vorn::distance_less(a.distance, b.distance) ||
           (!vorn::distance_less(b.distance, a.distance) && a.id < b.id);
  });
  std::vector<uint64_t> ids(kK);
  for (size_t j = 0; j < kK; ++j) ids[j] = all[j].id;
  return ids;
}

double recall(const DataSet& d, size_t q, const std::vector<uint64_t>& found) {
  const std::unordered_set<uint64_t> truth(d.truth[q].begin(), d.truth[q].end());
  size_t hit = 0;
  for (uint64_t id : found) hit += truth.count(id);
  return static_cast<double>(hit) / static_cast<double>(kK);
}

// Processor time of this (single-threaded) process: the figures stay comparable on a machine
// shared with other work, where wall time is not.
double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

struct Figures {
  double exact_build_s = 0, incremental_build_s = 0, search_qps = 0, search_recall = 0;
  double peer_build_s = 0, peer_qps = 0, peer_recall = 0;
  double scan_qps = 0;
};

struct Prepared {
  DataSet data;
  std::unique_ptr<HnswIndex> index;
#if defined(VORN_HAVE_HNSWLIB)
  std::unique_ptr<hnswlib::L2Space> space;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> peer;
#endif
  Figures f;
};

std::string key_of(size_t i) { return std::to_string(i); }

void prepare(Prepared& p) {
  DataSet& d = p.data;
  // Ground truth, timed as the exact-scan peer.
  std::vector<vorn::Candidate> scratch;
  scratch.reserve(g_n);
  d.truth.resize(g_queries);
  double t0 = cpu_seconds();
  for (size_t q = 0; q < g_queries; ++q) d.truth[q] = exact_scan(d, q, scratch);
  p.f.scan_qps = static_cast<double>(g_queries) / (cpu_seconds() - t0);

  p.index = std::make_unique<HnswIndex>(kDims, DistanceMetric::Euclidean, vorn::HnswConfig{}, 0x5DEECE66DULL);
  const size_t exact = std::min(g_exact, g_n);
  t0 = cpu_seconds();
  for (size_t i = 0; i < exact; ++i) p.index->insert_exact(key_of(i), row(d.base, i));
  p.f.exact_build_s = (cpu_seconds() - t0);
  t0 = cpu_seconds();
  for (size_t i = exact; i < g_n; ++i) p.index->insert(key_of(i), row(d.base, i));
  p.f.incremental_build_s = (cpu_seconds() - t0);

#if defined(VORN_HAVE_HNSWLIB)
  p.space = std::make_unique<hnswlib::L2Space>(kDims);
  // Built with M = 8 for a layer-0 block of 16 links, then given 32 links on the upper layers,
  // 16 neighbours chosen per insertion and the level scale 1 / ln 16, before any point exists.
  p.peer = std::make_unique<hnswlib::HierarchicalNSW<float>>(p.space.get(), g_n, 8, 200, 100);
  auto& h = *p.peer;
  h.M_ = 16;
  h.maxM_ = 32;
  h.maxM0_ = 16;
  h.size_links_per_element_ = h.maxM_ * sizeof(hnswlib::tableint) + sizeof(hnswlib::linklistsizeint);
  h.mult_ = 1.0 / std::log(16.0);
  h.revSize_ = 1.0 / h.mult_;
  t0 = cpu_seconds();
  for (size_t i = 0; i < g_n; ++i) h.addPoint(d.base.data() + i * kDims, i);
  p.f.peer_build_s = (cpu_seconds() - t0);
  h.setEf(kEf);
#endif
}

Prepared& prepared(int which) {
  static Prepared sets[2];
  static bool ready[2] = {false, false};
  if (!ready[which]) {
    sets[which].data = which == 0 ? make_clustered() : make_uniform();
    prepare(sets[which]);
    ready[which] = true;
  }
  return sets[which];
}

void BM_Search(benchmark::State& state) {
  Prepared& p = prepared(static_cast<int>(state.range(0)));
  double total_recall = 0;
  size_t searched = 0;
  for (auto _ : state) {
    for (size_t q = 0; q < g_queries; ++q) {
      const auto hits = p.index->search(row(p.data.queries, q), kK);
      std::vector<uint64_t> ids;
      for (const auto& [key, d] : hits) ids.push_back(std::strtoull(key.c_str(), nullptr, 10));
      total_recall += recall(p.data, q, ids);
      benchmark::DoNotOptimize(hits.data());
    }
    searched += g_queries;
  }
  state.SetItemsProcessed(static_cast<int64_t>(searched));
  p.f.search_recall = total_recall / static_cast<double>(searched);
  state.counters["recall@10"] = p.f.search_recall;
  state.counters["QPS"] = benchmark::Counter(static_cast<double>(searched), benchmark::Counter::kIsRate);
  state.SetLabel(p.data.name);
}

#if defined(VORN_HAVE_HNSWLIB)
void BM_SearchHnswlib(benchmark::State& state) {
  Prepared& p = prepared(static_cast<int>(state.range(0)));
  double total_recall = 0;
  size_t searched = 0;
  for (auto _ : state) {
    for (size_t q = 0; q < g_queries; ++q) {
      auto top = p.peer->searchKnn(p.data.queries.data() + q * kDims, kK);
      std::vector<uint64_t> ids;
      while (!top.empty()) {
        ids.push_back(top.top().second);
        top.pop();
      }
      total_recall += recall(p.data, q, ids);
    }
    searched += g_queries;
  }
  state.SetItemsProcessed(static_cast<int64_t>(searched));
  p.f.peer_recall = total_recall / static_cast<double>(searched);
  state.counters["recall@10"] = p.f.peer_recall;
  state.counters["QPS"] = benchmark::Counter(static_cast<double>(searched), benchmark::Counter::kIsRate);
  state.SetLabel(p.data.name);
}
#endif

void BM_ExactScan(benchmark::State& state) {
  Prepared& p = prepared(static_cast<int>(state.range(0)));
  std::vector<vorn::Candidate> scratch;
  scratch.reserve(g_n);
  size_t q = 0, searched = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(exact_scan(p.data, q, scratch).data());
    q = (q + 1) % g_queries;
    ++searched;
  }
  state.counters["QPS"] = benchmark::Counter(static_cast<double>(searched), benchmark::Counter::kIsRate);
  state.SetLabel(p.data.name);
}

// Exact insertion of a fresh graph alone, repeated: the build the stores run at their threshold.
void BM_ExactBuild(benchmark::State& state) {
  Prepared& p = prepared(static_cast<int>(state.range(0)));
  const size_t exact = std::min(g_exact, g_n);
  for (auto _ : state) {
    HnswIndex index(kDims, DistanceMetric::Euclidean, {}, 0x5DEECE66DULL);
    for (size_t i = 0; i < exact; ++i) index.insert_exact(key_of(i), row(p.data.base, i));
    benchmark::DoNotOptimize(index.size());
  }
  state.counters["nodes"] = static_cast<double>(exact);
  state.SetLabel(p.data.name);
}

void print_summary() {
  std::printf("\n%-10s %12s %12s %12s %10s %10s %12s %10s\n", "data", "vorn QPS", "hnswlib QPS", "QPS ratio",
              "recall", "hnswlib r", "scan QPS", "vs scan");
  for (int which = 0; which < 2; ++which) {
    const Prepared& p = prepared(which);
    const Figures& f = p.f;
    std::printf("%-10s %12.0f %12.0f %12.2f %10.3f %10.3f %12.1f %10.1f\n", p.data.name.c_str(), f.search_qps,
                f.peer_qps, f.peer_qps > 0 ? f.search_qps / f.peer_qps : 0.0, f.search_recall, f.peer_recall,
                f.scan_qps, f.search_qps / f.scan_qps);
  }
  std::printf("\n%-10s %18s %20s %20s %12s   (processor seconds)\n", "data", "exact build", "incremental",
              "vorn total", "hnswlib");
  for (int which = 0; which < 2; ++which) {
    const Prepared& p = prepared(which);
    const Figures& f = p.f;
    std::printf("%-10s %18.3f %20.3f %20.3f %12.3f\n", p.data.name.c_str(), f.exact_build_s,
                f.incremental_build_s, f.exact_build_s + f.incremental_build_s, f.peer_build_s);
  }
  std::printf("(exact build: %zu nodes by exact insertion; incremental: the remaining %zu; hnswlib: all %zu)\n",
              std::min(g_exact, g_n), g_n - std::min(g_exact, g_n), g_n);
}

// The QPS figures of the summary: alternating passes over all queries, graph then peer, so
// that both see the same machine conditions.
void measure_qps() {
  constexpr int kRounds = 3;
  for (int which = 0; which < 2; ++which) {
    Prepared& p = prepared(which);
    double ours = 0, peer = 0;
    size_t sink = 0;
    for (int round = 0; round < kRounds; ++round) {
      double t0 = cpu_seconds();
      for (size_t q = 0; q < g_queries; ++q) sink += p.index->search(row(p.data.queries, q), kK).size();
      ours += cpu_seconds() - t0;
#if defined(VORN_HAVE_HNSWLIB)
      t0 = cpu_seconds();
      for (size_t q = 0; q < g_queries; ++q) sink += p.peer->searchKnn(p.data.queries.data() + q * kDims, kK).size();
      peer += cpu_seconds() - t0;
#endif
    }
    p.f.search_qps = kRounds * static_cast<double>(g_queries) / ours;
    p.f.peer_qps = peer > 0 ? kRounds * static_cast<double>(g_queries) / peer : 0;
    benchmark::DoNotOptimize(sink);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--n=", 4) == 0) {
      g_n = std::strtoull(argv[i] + 4, nullptr, 10);
    } else if (std::strncmp(argv[i], "--queries=", 10) == 0) {
      g_queries = std::strtoull(argv[i] + 10, nullptr, 10);
    } else if (std::strncmp(argv[i], "--exact=", 8) == 0) {
      g_exact = std::strtoull(argv[i] + 8, nullptr, 10);
    } else {
      rest.push_back(argv[i]);
    }
  }
  g_n = std::max<size_t>(g_n, kK);
  g_queries = std::max<size_t>(g_queries, 1);
  int rest_argc = static_cast<int>(rest.size());

  for (int which = 0; which < 2; ++which) {
    benchmark::RegisterBenchmark("Search/ef100", BM_Search)->Arg(which)->Iterations(3)->Unit(benchmark::kMillisecond);
#if defined(VORN_HAVE_HNSWLIB)
    benchmark::RegisterBenchmark("SearchHnswlib/ef100", BM_SearchHnswlib)
        ->Arg(which)->Iterations(3)->Unit(benchmark::kMillisecond);
#endif
    benchmark::RegisterBenchmark("ExactScan", BM_ExactScan)->Arg(which)->Iterations(200)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ExactBuild", BM_ExactBuild)->Arg(which)->Iterations(1)->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&rest_argc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  measure_qps();
  print_summary();
  return 0;
}
