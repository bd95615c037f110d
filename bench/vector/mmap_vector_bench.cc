// Memory-mapped vector store: exact search over 10,000 and 100,000 stored 128-dimensional
// vectors, graph search after the build at 10,000 keys, single inserts without and with a graph.
// Peers in the same run: an in-memory exact scan of the same vectors, an in-memory append of the
// same pairs, and hnswlib on the same data (search and insertion).
//
// Prints Google Benchmark's table, then each store figure beside its peer with the ratio
// (peer time / store time: 1.0 is parity, 0.5 is half the peer's speed) and recall@10.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dense_scan.h"
#include "vector/distance.h"
#include "vector/mmap_vector.h"

#if defined(VORN_HAVE_HNSWLIB)
#include <hnswlib/hnswlib.h>
#endif

namespace {

using vorn::DistanceMetric;
using vorn::MmapVectorConfig;
using vorn::MmapVectorStore;

constexpr uint16_t kDims = 128;
constexpr size_t kK = 10;
constexpr size_t kQueries = 64;
constexpr size_t kInsertRows = 20000;  // insert benchmarks cycle through fresh keys over these rows
constexpr DistanceMetric kMetric = DistanceMetric::Euclidean;

const std::filesystem::path& work_dir() { return vorn::bench::work_dir("vorn-mmap-bench-"); }

std::vector<float> make_vectors(size_t n, uint32_t seed) { return vorn::bench::clustered_vectors(n, kDims, seed); }

const std::vector<float>& data_100k() {
  static const std::vector<float> data = make_vectors(100000, 1);
  return data;
}

const std::vector<float>& queries() {
  static const std::vector<float> q = make_vectors(kQueries, 2);
  return q;
}

std::span<const float> row(const std::vector<float>& flat, size_t i) { return {flat.data() + i * kDims, kDims}; }

std::string key_of(size_t i) { return "key" + std::to_string(i); }

MmapVectorConfig config(uint64_t threshold, uint64_t capacity) {
  MmapVectorConfig c;
  c.initial_capacity = capacity;
  c.index_threshold = threshold;
  c.dims = kDims;
  c.metric = kMetric;
  return c;
}

// A store holding the first n vectors, filled by batches. With `graph`, the graph is built once
// the keys are in (threshold 10,000); otherwise the store never builds one and scans.
MmapVectorStore& stored(size_t n, bool graph) {
  static std::map<std::pair<size_t, bool>, std::unique_ptr<MmapVectorStore>> stores;
  auto& slot = stores[{n, graph}];
  if (slot) return *slot;
  const std::string path = (work_dir() / ("store-" + std::to_string(n) + (graph ? "-graph" : "") + ".mvec")).string();
  auto store = MmapVectorStore::create(path, config(graph ? 10000 : 0, n));
  if (!store) std::abort();
  slot = std::move(*store);
  std::vector<std::string> keys;
  std::vector<std::span<const float>> rows;
  for (size_t i = 0; i < n; ++i) {
    keys.push_back(key_of(i));
    rows.push_back(row(data_100k(), i));
  }
  auto added = slot->insert_batch(keys, rows);
  if (!added || *added != n) std::abort();
  if (graph && !slot->build_index()) std::abort();
  return *slot;
}

std::vector<size_t> memory_scan(std::span<const float> query, size_t n, size_t k) {
  return vorn::bench::memory_scan(kMetric, data_100k().data(), kDims, query, n, k);
}

void BM_MmapExactSearch(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  MmapVectorStore& store = stored(n, false);
  size_t q = 0;
  for (auto _ : state) {
    auto r = store.search(row(queries(), q++ % kQueries), kK);
    if (!r || r->size() != kK) state.SkipWithError("search failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_MemoryExactScan(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  size_t q = 0;
  for (auto _ : state) benchmark::DoNotOptimize(memory_scan(row(queries(), q++ % kQueries), n, kK));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_MmapGraphSearch(benchmark::State& state) {
  MmapVectorStore& store = stored(10000, true);
  if (!store.has_index()) state.SkipWithError("no graph");
  size_t q = 0;
  for (auto _ : state) {
    auto r = store.search(row(queries(), q++ % kQueries), kK);
    if (!r) state.SkipWithError("search failed");
    benchmark::DoNotOptimize(r);
  }
  size_t hits = 0;
  for (size_t q2 = 0; q2 < kQueries; ++q2) {
    auto exact = memory_scan(row(queries(), q2), 10000, kK);
    std::unordered_set<std::string> want;
    for (size_t id : exact) want.insert(key_of(id));
    auto got = store.search(row(queries(), q2), kK);
    if (!got) std::abort();
    for (auto& r : *got) hits += want.count(r.key);
  }
  state.counters["recall@10"] = static_cast<double>(hits) / static_cast<double>(kQueries * kK);
}

// Single inserts of new keys into a store without a graph: an append into the mapping.
void BM_MmapInsert(benchmark::State& state) {
  const std::string path = (work_dir() / "insert.mvec").string();
  std::filesystem::remove(path);
  auto store = MmapVectorStore::create(path, config(0, 1000));
  if (!store) std::abort();
  size_t i = 0;
  for (auto _ : state) {
    if (!(*store)->insert(key_of(i), row(data_100k(), i % kInsertRows))) state.SkipWithError("insert failed");
    ++i;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The in-memory peer of an append: the key into a hash map, the floats onto a growing array.
void BM_MemoryAppend(benchmark::State& state) {
  std::unordered_map<std::string, size_t> keys;
  std::vector<float> floats;
  size_t i = 0;
  for (auto _ : state) {
    auto r = row(data_100k(), i % kInsertRows);
    if (keys.emplace(key_of(i), floats.size()).second) floats.insert(floats.end(), r.begin(), r.end());
    ++i;
  }
  benchmark::DoNotOptimize(floats.data());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Single inserts into a store whose graph exists: the append and an incremental graph insert.
void BM_MmapInsertWithGraph(benchmark::State& state) {
  const std::string path = (work_dir() / "insert-graph.mvec").string();
  std::filesystem::remove(path);
  std::filesystem::remove(path + ".hnsw");
  MmapVectorConfig c = config(0, 1000);
  c.checkpoint_interval_secs = 0;  // the figure holds no graph saves
  auto store = MmapVectorStore::create(path, c);
  if (!store || !(*store)->build_index()) std::abort();
  size_t i = 0;
  for (auto _ : state) {
    if (!(*store)->insert(key_of(i), row(data_100k(), i % kInsertRows))) state.SkipWithError("insert failed");
    ++i;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

#if defined(VORN_HAVE_HNSWLIB)
hnswlib::L2Space& l2_space() {
  static hnswlib::L2Space space(kDims);
  return space;
}

hnswlib::HierarchicalNSW<float>& hnswlib_index() {
  static std::unique_ptr<hnswlib::HierarchicalNSW<float>> index = [] {
    auto idx = std::make_unique<hnswlib::HierarchicalNSW<float>>(&l2_space(), 10000, 16, 200, 1);
    for (size_t i = 0; i < 10000; ++i) idx->addPoint(row(data_100k(), i).data(), i);
    idx->setEf(100);
    return idx;
  }();
  return *index;
}

void BM_HnswlibSearch(benchmark::State& state) {
  auto& index = hnswlib_index();
  size_t q = 0;
  for (auto _ : state) benchmark::DoNotOptimize(index.searchKnn(row(queries(), q++ % kQueries).data(), kK));
  size_t hits = 0;
  for (size_t q2 = 0; q2 < kQueries; ++q2) {
    auto exact = memory_scan(row(queries(), q2), 10000, kK);
    std::unordered_set<size_t> want(exact.begin(), exact.end());
    auto got = index.searchKnn(row(queries(), q2).data(), kK);
    for (; !got.empty(); got.pop()) hits += want.count(got.top().second);
  }
  state.counters["recall@10"] = static_cast<double>(hits) / static_cast<double>(kQueries * kK);
}

void BM_HnswlibInsert(benchmark::State& state) {
  const size_t capacity = static_cast<size_t>(state.max_iterations);
  hnswlib::HierarchicalNSW<float> index(&l2_space(), capacity, 16, 200, 1);
  size_t i = 0;
  for (auto _ : state) {
    index.addPoint(row(data_100k(), i % kInsertRows).data(), i);
    ++i;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
#endif

// Fixed iteration counts keep the run short and make the insert figures cover the same keys.
constexpr int64_t kInsertIterations = 5000;

BENCHMARK(BM_MmapExactSearch)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemoryExactScan)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MmapGraphSearch)->Unit(benchmark::kMicrosecond);
#if defined(VORN_HAVE_HNSWLIB)
BENCHMARK(BM_HnswlibSearch)->Unit(benchmark::kMicrosecond);
#endif
BENCHMARK(BM_MmapInsert)->Unit(benchmark::kMicrosecond)->Iterations(kInsertIterations * 4);
BENCHMARK(BM_MemoryAppend)->Unit(benchmark::kMicrosecond)->Iterations(kInsertIterations * 4);
BENCHMARK(BM_MmapInsertWithGraph)->Unit(benchmark::kMicrosecond)->Iterations(kInsertIterations);
#if defined(VORN_HAVE_HNSWLIB)
BENCHMARK(BM_HnswlibInsert)->Unit(benchmark::kMicrosecond)->Iterations(kInsertIterations);
#endif

// Keeps each run's time per iteration (microseconds) for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      times[r.benchmark_name()] = r.GetAdjustedRealTime();
      for (auto& [name, counter] : r.counters) counters[r.benchmark_name() + " " + name] = counter.value;
    }
  }
  std::map<std::string, double> times;
  std::map<std::string, double> counters;
};

void print_ratio(const RatioReporter& rep, const char* label, const std::string& ours, const std::string& peer) {
  auto a = rep.times.find(ours);
  auto b = rep.times.find(peer);
  if (a == rep.times.end() || b == rep.times.end()) return;
  std::printf("%-48s %10.2f us  peer %10.2f us  speed ratio %.2f\n", label, a->second, b->second,
              b->second / a->second);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string insert_iters = "/iterations:" + std::to_string(kInsertIterations);
  const std::string append_iters = "/iterations:" + std::to_string(kInsertIterations * 4);
  std::printf("\n-- store beside its peers (speed ratio = peer time / store time)\n");
  print_ratio(reporter, "exact search, 10,000 keys vs memory scan", "BM_MmapExactSearch/10000",
              "BM_MemoryExactScan/10000");
  print_ratio(reporter, "exact search, 100,000 keys vs memory scan", "BM_MmapExactSearch/100000",
              "BM_MemoryExactScan/100000");
  print_ratio(reporter, "graph search, 10,000 keys vs hnswlib", "BM_MmapGraphSearch", "BM_HnswlibSearch");
  print_ratio(reporter, "insert without graph vs memory append", "BM_MmapInsert" + append_iters,
              "BM_MemoryAppend" + append_iters);
  print_ratio(reporter, "insert with graph vs hnswlib addPoint", "BM_MmapInsertWithGraph" + insert_iters,
              "BM_HnswlibInsert" + insert_iters);
  for (auto& [name, value] : reporter.counters) std::printf("%-48s %.3f\n", name.c_str(), value);
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(work_dir(), ec);
  return 0;
}
