// Sparse vector store: top-10 search over seeded synthetic corpora of 10,000 and 100,000
// documents (about 40 weights each over a 30,000-term vocabulary with a skewed term
// distribution; queries of 8 terms), beside a plain in-memory dot-product scan of the same
// vectors; also the cost of indexing a document.
//
// Prints Google Benchmark's table, then each store figure beside its peer with the ratio
// (peer time / store time in processor time: 1.0 is parity, above 1 the store is faster).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vector/sparse_vector.h"
#include "vector/sparse_vector_store.h"

namespace {

using vorn::SparseVector;
using vorn::SparseVectorStore;

constexpr uint32_t kVocabulary = 30000;
constexpr size_t kK = 10;
constexpr size_t kQueries = 64;

// Term ids drawn with probability falling as 1 / (rank + 10), weights uniform in (0, 1].
class Corpus {
 public:
  explicit Corpus(uint32_t seed) : rng_(seed) {
    std::vector<double> w(kVocabulary);
    for (uint32_t t = 0; t < kVocabulary; ++t) w[t] = 1.0 / (t + 10.0);
    term_ = std::discrete_distribution<uint32_t>(w.begin(), w.end());
  }
  SparseVector next(int terms) {
    std::vector<uint32_t> t(static_cast<size_t>(terms));
    std::vector<float> w(static_cast<size_t>(terms));
    std::uniform_real_distribution<float> weight(0.001f, 1.0f);
    for (int i = 0; i < terms; ++i) {
      t[static_cast<size_t>(i)] = term_(rng_);
      w[static_cast<size_t>(i)] = weight(rng_);
    }
    return SparseVector::from_pairs(t, w);
  }

 private:
  std::mt19937 rng_;
  std::discrete_distribution<uint32_t> term_;
};

const std::vector<SparseVector>& documents() {
  static const std::vector<SparseVector> docs = [] {
    Corpus corpus(1);
    std::vector<SparseVector> out;
    out.reserve(100000);
    for (size_t i = 0; i < 100000; ++i) out.push_back(corpus.next(40));
    return out;
  }();
  return docs;
}

const std::vector<SparseVector>& queries() {
  static const std::vector<SparseVector> q = [] {
    Corpus corpus(2);
    std::vector<SparseVector> out;
    for (size_t i = 0; i < kQueries; ++i) out.push_back(corpus.next(8));
    return out;
  }();
  return q;
}

SparseVectorStore& stored(size_t n) {
  static std::map<size_t, std::unique_ptr<SparseVectorStore>> stores;
  auto& slot = stores[n];
  if (!slot) {
    slot = std::make_unique<SparseVectorStore>();
    for (size_t i = 0; i < n; ++i) slot->index_with_key("doc" + std::to_string(i), documents()[i]);
  }
  return *slot;
}

// The peer: every document's dot product with the query by merging the two sorted entry lists,
// keeping the k best of the documents that share a term (ties by position).
std::vector<std::pair<float, size_t>> memory_scan(const SparseVector& query, size_t n, size_t k) {
  std::vector<std::pair<float, size_t>> best;  // min-heap on score
  auto better = [](const std::pair<float, size_t>& a, const std::pair<float, size_t>& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  };
  const auto& q = query.entries();
  for (size_t d = 0; d < n; ++d) {
    const auto& e = documents()[d].entries();
    float s = 0.0f;
    bool shared = false;
    for (size_t i = 0, j = 0; i < q.size() && j < e.size();) {
      if (q[i].term < e[j].term) {
        ++i;
      } else if (e[j].term < q[i].term) {
        ++j;
      } else {
        s = q[i].weight * e[j].weight + s;
        shared = true;
        ++i;
        ++j;
      }
    }
    if (!shared) continue;
    std::pair<float, size_t> c{s, d};
    if (best.size() < k) {
      best.push_back(c);
      std::push_heap(best.begin(), best.end(), better);
    } else if (better(c, best.front())) {
      std::pop_heap(best.begin(), best.end(), better);
      best.back() = c;
      std::push_heap(best.begin(), best.end(), better);
    }
  }
  std::sort_heap(best.begin(), best.end(), better);
  return best;
}

void BM_StoreSearch(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  SparseVectorStore& store = stored(n);
  // The two must agree before either is timed.
  for (size_t q = 0; q < kQueries; ++q) {
    auto got = store.search(queries()[q], kK);
    auto want = memory_scan(queries()[q], n, kK);
    bool same = got.size() == want.size();
    for (size_t i = 0; same && i < got.size(); ++i) same = got[i].id == want[i].second && got[i].score == want[i].first;
    if (!same) {
      state.SkipWithError("store and scan disagree");
      return;
    }
  }
  size_t q = 0;
  for (auto _ : state) benchmark::DoNotOptimize(store.search(queries()[q++ % kQueries], kK));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_MemoryScan(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  size_t q = 0;
  for (auto _ : state) benchmark::DoNotOptimize(memory_scan(queries()[q++ % kQueries], n, kK));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_StoreIndex(benchmark::State& state) {
  SparseVectorStore store;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.index_with_key("doc" + std::to_string(i), documents()[i % 100000]));
    ++i;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_StoreSearch)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)->MinTime(0.3);
BENCHMARK(BM_MemoryScan)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)->MinTime(0.3);
BENCHMARK(BM_StoreIndex)->Unit(benchmark::kMicrosecond)->Iterations(100000);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (!r.error_occurred) times[r.benchmark_name()] = r.GetAdjustedCPUTime();
    }
  }
  std::map<std::string, double> times;
};

void print_ratio(const RatioReporter& rep, const char* label, const std::string& ours, const std::string& peer) {
  auto a = rep.times.find(ours);
  auto b = rep.times.find(peer);
  if (a == rep.times.end() || b == rep.times.end()) return;
  std::printf("%-44s %10.1f us  peer %10.1f us  speed ratio %.2f\n", label, a->second, b->second, b->second / a->second);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n-- store beside a plain scan (speed ratio = scan time / store time)\n");
  print_ratio(reporter, "top-10 search, 10,000 documents", "BM_StoreSearch/10000/min_time:0.300",
              "BM_MemoryScan/10000/min_time:0.300");
  print_ratio(reporter, "top-10 search, 100,000 documents", "BM_StoreSearch/100000/min_time:0.300",
              "BM_MemoryScan/100000/min_time:0.300");
  return 0;
}
