// Vector store: exact search over 10,000 and 100,000 stored 128-dimensional vectors, graph search
// after the automatic build, single and batch inserts with and without sync. Peers in the same
// run: an in-memory exact scan of the same vectors, and hnswlib on the same data.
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
#include <string>
#include <unordered_set>
#include <vector>

#include "dense_scan.h"
#include "vector/distance.h"
#include "vector/vector_store.h"

#if defined(VORN_HAVE_HNSWLIB)
#include <hnswlib/hnswlib.h>
#endif

namespace {

using vorn::DistanceMetric;
using vorn::VectorConfig;
using vorn::VectorStore;

// Every flat buffer is cut into rows of this width by row(), and config() gives the same value to
// the store, so row 3 of a buffer starts at float 384.
constexpr uint16_t kDims = 128;
constexpr size_t kK = 10;
constexpr size_t kQueries = 64;
// The store config, the exact scan and the recall baselines all read this metric; the hnswlib peer
// builds its own L2Space and does not read it.
constexpr DistanceMetric kMetric = DistanceMetric::Euclidean;

// Every store file below lives under this directory, and main removes the whole directory after
// the run.
const std::filesystem::path& work_dir() { return vorn::bench::work_dir("vorn-vector-bench-"); }

std::vector<float> make_vectors(size_t n, uint32_t seed) { return vorn::bench::clustered_vectors(n, kDims, seed); }

// Built once on first use and shared by the store fills, the scans, the recall baselines and the
// inserts: 100,000 rows of 128 floats is 12,800,000 floats. The queries use a different seed.
const std::vector<float>& data_100k() {
  static const std::vector<float> data = make_vectors(100000, 1);
  return data;
}

const std::vector<float>& queries() {
  static const std::vector<float> q = make_vectors(kQueries, 2);
  return q;
}

// A view into flat with no copy and no bounds check, so i must be below flat.size() / kDims; the
// buffers passed here are function statics, so the view stays valid.
std::span<const float> row(const std::vector<float>& flat, size_t i) { return {flat.data() + i * kDims, kDims}; }

// The store knows rows only by these keys, so recall maps each scan index back to a key through
// this same function.
std::string key_of(size_t i) { return "key" + std::to_string(i); }

// The search stores keep index_mode 0; the insert benchmarks pass 1.
VectorConfig config(bool sync, uint64_t index_mode = 0) {
  VectorConfig c;
  c.dims = kDims;
  c.metric = kMetric;
  c.sync_on_write = sync;
  c.index_mode = index_mode;
  return c;
}

// A store holding the first n vectors. With `graph`, filled by insert_batch so that the
// automatic build runs; otherwise by insert_batch_fast without a build (exact search).
VectorStore& stored(size_t n, bool graph) {
  // One store per (n, graph) pair, filled on first request and reused by every later benchmark and
  // by the recall count. The exact and graph stores of 10,000 are separate files.
  static std::map<std::pair<size_t, bool>, std::unique_ptr<VectorStore>> stores;
  auto& slot = stores[{n, graph}];
  if (slot) return *slot;
  // For n = 10000 with graph the file is store-10000-graph.db. The fill runs with sync off.
  const std::string path = (work_dir() / ("store-" + std::to_string(n) + (graph ? "-graph" : "") + ".db")).string();
  auto store = VectorStore::open(path, config(false));
  // A failed open or batch aborts the whole process, because the timings and the recall count all
  // rely on this store.
  if (!store) std::abort();
  slot = std::move(*store);
  // 100,000 keys take 20 batches and 10,000 take 2; std::min cuts the last chunk at n.
  const size_t chunk = 5000;
  for (size_t from = 0; from < n; from += chunk) {
    std::vector<std::string> keys;
    std::vector<std::vector<float>> vectors;
    for (size_t i = from; i < std::min(n, from + chunk); ++i) {
      keys.push_back(key_of(i));
      auto r = row(data_100k(), i);
      vectors.emplace_back(r.begin(), r.end());
    }
    auto added = graph ? slot->insert_batch(keys, vectors) : slot->insert_batch_fast(keys, vectors, false);
    if (!added) std::abort();
  }
  return *slot;
}

// Scans the first n rows of data_100k, the rows the stores hold, and returns row indices rather
// than keys.
std::vector<size_t> memory_scan(std::span<const float> query, size_t n, size_t k) {
  return vorn::bench::memory_scan(kMetric, data_100k().data(), kDims, query, n, k);
}

void BM_StoreExactSearch(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  VectorStore& store = stored(n, false);
  size_t q = 0;
  for (auto _ : state) {
    auto r = store.search(row(queries(), q++ % kQueries), kK);
    // Fewer than kK results also marks the run as errored, and the reporter then leaves it out of
    // the ratio table.
    if (!r || r->size() != kK) state.SkipWithError("search failed");
    benchmark::DoNotOptimize(r);
  }
  // Items are iterations times n, so items per second counts vectors covered by the search.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_MemoryExactScan(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  size_t q = 0;
  for (auto _ : state) benchmark::DoNotOptimize(memory_scan(row(queries(), q++ % kQueries), n, kK));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Hits are counted over 64 × 10 = 640 expected keys: 608 returned keys that are in the exact top
// 10 give 0.95.
double store_recall() {
  VectorStore& store = stored(10000, true);
  size_t hits = 0;
  for (size_t q = 0; q < kQueries; ++q) {
    auto exact = memory_scan(row(queries(), q), 10000, kK);
    std::unordered_set<std::string> want;
    for (size_t id : exact) want.insert(key_of(id));
    auto got = store.search(row(queries(), q), kK);
    if (!got) std::abort();
    for (auto& r : *got) hits += want.count(r.key);
  }
  return static_cast<double>(hits) / static_cast<double>(kQueries * kK);
}

void BM_StoreGraphSearch(benchmark::State& state) {
  VectorStore& store = stored(10000, true);
  // Skipping before the loop means the timed loop runs no iterations.
  if (!store.has_index()) state.SkipWithError("no graph after 10,000 keys");
  size_t q = 0;
  for (auto _ : state) {
    auto r = store.search(row(queries(), q++ % kQueries), kK);
    if (!r) state.SkipWithError("search failed");
    benchmark::DoNotOptimize(r);
  }
  // Computed after the timed loop, so its searches and scans add nothing to the timing; it reaches
  // the table as "BM_StoreGraphSearch recall@10".
  state.counters["recall@10"] = store_recall();
}

#if defined(VORN_HAVE_HNSWLIB)
hnswlib::HierarchicalNSW<float>& hnswlib_index() {
  // The index is given this object's address, so it is static and outlives the index.
  static hnswlib::L2Space space(kDims);
  static std::unique_ptr<hnswlib::HierarchicalNSW<float>> index = [] {
    // Capacity 10,000 points, M 16, construction ef 200, random seed 1.
    auto idx = std::make_unique<hnswlib::HierarchicalNSW<float>>(&space, 10000, 16, 200, 1);
    for (size_t i = 0; i < 10000; ++i) idx->addPoint(row(data_100k(), i).data(), i);
    // The search breadth must be at least kK for a search to return ten labels.
    idx->setEf(100);
    return idx;
  }();
  return *index;
}

void BM_HnswlibSearch(benchmark::State& state) {
  auto& index = hnswlib_index();
  size_t q = 0;
  // Only the query search is timed; the recall pass below runs after the loop.
  for (auto _ : state) benchmark::DoNotOptimize(index.searchKnn(row(queries(), q++ % kQueries).data(), kK));
  size_t hits = 0;
  for (size_t q2 = 0; q2 < kQueries; ++q2) {
    auto exact = memory_scan(row(queries(), q2), 10000, kK);
    std::unordered_set<size_t> want(exact.begin(), exact.end());
    auto got = index.searchKnn(row(queries(), q2).data(), kK);
    // searchKnn returns a priority queue, so the results are read by popping; labels are row
    // indices and are compared with the scan directly.
    for (; !got.empty(); got.pop()) hits += want.count(got.top().second);
  }
  state.counters["recall@10"] = static_cast<double>(hits) / static_cast<double>(kQueries * kK);
}
#endif

// Single inserts into an exact-only store (no graph work in the figure).
void BM_StoreInsert(benchmark::State& state) {
  const bool sync = state.range(0) != 0;
  // to_string on the bool yields "0" or "1", giving insert-0.db or insert-1.db; the file is
  // removed first so each run starts empty.
  const std::string path = (work_dir() / ("insert-" + std::to_string(sync) + ".db")).string();
  std::filesystem::remove(path);
  auto store = VectorStore::open(path, config(sync, 1));
  if (!store) std::abort();
  size_t i = 0;
  for (auto _ : state) {
    // Keys keep growing while rows wrap at 100,000, so a long run stores the same vectors again
    // under new keys; a failed insert marks the run errored but the loop goes on.
    if (!(*store)->insert(key_of(i), row(data_100k(), i % 100000))) state.SkipWithError("insert failed");
    ++i;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Batches of 100 pairs; with sync every pair pays its own data sync.
void BM_StoreInsertBatch(benchmark::State& state) {
  const bool sync = state.range(0) != 0;
  const std::string path = (work_dir() / ("batch-" + std::to_string(sync) + ".db")).string();
  std::filesystem::remove(path);
  auto store = VectorStore::open(path, config(sync, 1));
  if (!store) std::abort();
  size_t next = 0;
  std::vector<std::string> keys(100);
  std::vector<std::vector<float>> vectors(100);
  for (auto _ : state) {
    // Building the 100 keys and copying the rows is kept out of the timing, so only insert_batch
    // is measured.
    state.PauseTiming();
    // next carries over between iterations, so batches hold key0 to key99, then key100 to key199,
    // and never reuse a key.
    for (size_t j = 0; j < 100; ++j, ++next) {
      keys[j] = key_of(next);
      auto r = row(data_100k(), next % 100000);
      vectors[j].assign(r.begin(), r.end());
    }
    state.ResumeTiming();
    if (!(*store)->insert_batch(keys, vectors)) state.SkipWithError("batch failed");
  }
  // Items count pairs, so time per item is the cost of one pair.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 100));
}

BENCHMARK(BM_StoreExactSearch)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemoryExactScan)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreGraphSearch)->Unit(benchmark::kMicrosecond);
#if defined(VORN_HAVE_HNSWLIB)
BENCHMARK(BM_HnswlibSearch)->Unit(benchmark::kMicrosecond);
#endif
BENCHMARK(BM_StoreInsert)->Arg(0)->Unit(benchmark::kMicrosecond);
// With sync the counts are fixed (300 singles, 5 batches of 100) to bound the run time.
BENCHMARK(BM_StoreInsert)->Arg(1)->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK(BM_StoreInsertBatch)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreInsertBatch)->Arg(1)->Unit(benchmark::kMicrosecond)->Iterations(5);

// Keeps each run's time per iteration (microseconds) for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      // Wall time per iteration, in microseconds since every benchmark sets that unit, so time
      // spent waiting on syncs counts toward it.
      times[r.benchmark_name()] = r.GetAdjustedRealTime();
      // A counter is stored under the run name and counter name, such as "BM_StoreGraphSearch
      // recall@10".
      for (auto& [name, counter] : r.counters) counters[r.benchmark_name() + " " + name] = counter.value;
    }
  }
  std::map<std::string, double> times;
  std::map<std::string, double> counters;
};

void print_ratio(const RatioReporter& rep, const char* label, const std::string& ours, const std::string& peer) {
  auto a = rep.times.find(ours);
  auto b = rep.times.find(peer);
  // A run that errored, was filtered out or was not built (hnswlib absent) prints no line.
  if (a == rep.times.end() || b == rep.times.end()) return;
  // A store time of 50 us beside a peer time of 100 us prints 2.00.
  std::printf("%-44s %10.1f us  peer %10.1f us  speed ratio %.2f\n", label, a->second, b->second, b->second / a->second);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n-- store beside its peers (speed ratio = peer time / store time)\n");
  // Names must match the run names exactly: Arg adds "/10000", and no MinTime suffix is set here.
  print_ratio(reporter, "exact search, 10,000 keys vs memory scan", "BM_StoreExactSearch/10000",
              "BM_MemoryExactScan/10000");
  print_ratio(reporter, "exact search, 100,000 keys vs memory scan", "BM_StoreExactSearch/100000",
              "BM_MemoryExactScan/100000");
  print_ratio(reporter, "graph search, 10,000 keys vs hnswlib", "BM_StoreGraphSearch", "BM_HnswlibSearch");
  // Here the exact store search stands as the peer, so the ratio shows how much faster the graph
  // search is.
  print_ratio(reporter, "graph search vs exact search, 10,000 keys", "BM_StoreGraphSearch",
              "BM_StoreExactSearch/10000");
  for (auto& [name, value] : reporter.counters) std::printf("%-44s %.3f\n", name.c_str(), value);
  benchmark::Shutdown();
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing at exit.
  std::filesystem::remove_all(work_dir(), ec);
  return 0;
}
