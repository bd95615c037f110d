// Queries over a 100,000-key database against peers on the same data in the same run:
//   point      one key by name            SELECT * FROM 'user/050000'
//   prefix     a prefix scan with filter  SELECT * FROM 'user/01*' WHERE value > 500   (10,000 keys)
//   aggregate  five aggregates over all   SELECT COUNT, SUM, AVG, MIN, MAX
// Subject "vorn": parse, plan, optimise, execute and write the result JSON, as an export does
// (without the registry).
//
// Scaling: SELECT COUNT over all keys of a 10,000-key and a 4,000,000-key database (keys of
// the same form), by processor time per key and by the heap the query holds at its peak beyond
// what was live before it (counted by this program's own operator new). The summary prints the
// per-key cost at 4M over the cost at 10k. Peers: "loop", a hand-written loop over the same VornDB (listing,
// prefix test, get, comparison), and "sqlite", SQLite on a table (key TEXT PRIMARY KEY, value
// REAL) holding the same rows, when its package is present. After Google Benchmark's table the
// summary prints each peer's processor time over the subject's (1.00x or more: the subject is
// as fast). Point, prefix and aggregate run in three interleaved rounds, and so do the two COUNT
// scans; the summary gives each benchmark's median round.
//
// Files go to $VORN_BENCH_DIR, or a fresh directory under the system's temporary directory.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "log/engine.h"
#include "query/executor.h"
#include "query/optimizer.h"
#include "query/parser.h"
#include "query/planner.h"
#include "query/result_json.h"

#ifdef VORN_HAVE_SQLITE
#include <sqlite3.h>
#endif

namespace {

namespace fs = std::filesystem;
using vorn::Atom;
using vorn::DbConfig;
using vorn::VornDB;

constexpr size_t kKeys = 100'000;
constexpr size_t kSmallScan = 10'000;
constexpr size_t kLargeScan = 4'000'000;

// Heap accounting: bytes live and the peak since the last reset.
std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

void* counted_alloc(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const size_t live = g_live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  size_t peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return p;
}

void counted_free(void* p) {
  if (p == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return counted_alloc(n); }
void* operator new[](size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }

namespace {

struct Data {
  fs::path dir;
  std::unique_ptr<VornDB> db;
  std::vector<std::pair<std::string, double>> rows;
#ifdef VORN_HAVE_SQLITE
  sqlite3* sql = nullptr;
#endif
};

std::string key_of(size_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "user/%06zu", i);
  return buf;
}

Data& data() {
  static Data* d = [] {
    auto* out = new Data;
    const char* base = std::getenv("VORN_BENCH_DIR");
    out->dir = base != nullptr ? fs::path(base) : fs::temp_directory_path() / ("vorn-query-bench-" + std::to_string(std::random_device{}()));
    fs::create_directories(out->dir);
    fs::remove(out->dir / "q.db");
    auto db = VornDB::with_config((out->dir / "q.db").string(), DbConfig{});
    if (!db) std::abort();
    out->db = std::move(*db);
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> value(0, 1000);
    for (size_t i = 0; i < kKeys; ++i) {
      out->rows.emplace_back(key_of(i), value(rng));
      if (!out->db->append(out->rows.back().first, Atom::from_float(out->rows.back().second))) std::abort();
    }
#ifdef VORN_HAVE_SQLITE
    fs::remove(out->dir / "q.sqlite");
    sqlite3_open((out->dir / "q.sqlite").string().c_str(), &out->sql);
    sqlite3_exec(out->sql, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
    sqlite3_exec(out->sql, "CREATE TABLE kv (key TEXT PRIMARY KEY, value REAL) WITHOUT ROWID; BEGIN;", nullptr,
                 nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(out->sql, "INSERT INTO kv VALUES (?, ?)", -1, &insert, nullptr);
    for (const auto& [k, v] : out->rows) {
      sqlite3_bind_text(insert, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
      sqlite3_bind_double(insert, 2, v);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(out->sql, "COMMIT;", nullptr, nullptr, nullptr);
#endif
    return out;
  }();
  return *d;
}

// A database of `n` keys of the benchmark's form with Float values, for the scaling runs.
std::unique_ptr<VornDB> scaling_db(size_t n) {
  const fs::path file = data().dir / ("scale-" + std::to_string(n) + ".db");
  fs::remove(file);
  auto db = VornDB::with_config(file.string(), DbConfig{});
  if (!db) std::abort();
  char key[32];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(key, sizeof key, "user/%07zu", i);
    if (!(*db)->append(key, Atom::from_float(static_cast<double>(i % 1000)))) std::abort();
  }
  return std::move(*db);
}

// Heap bytes held at the peak of the last scaling query beyond what was live before it.
std::map<size_t, double>& scaling_extra_bytes() {
  static std::map<size_t, double> m;
  return m;
}

// Processor nanoseconds per iteration by operation and implementation, for the summary: the
// machine may be shared, and processor time is what a query costs.
std::map<std::string, std::map<std::string, std::vector<double>>>& timings() {
  static std::map<std::string, std::map<std::string, std::vector<double>>> t;
  return t;
}

// The median of one benchmark's runs (rounds).
double median_of(std::vector<double> runs) {
  std::sort(runs.begin(), runs.end());
  return runs[(runs.size() - 1) / 2];
}

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      std::string name = run.benchmark_name();
      size_t slash = name.find('/');
      size_t end = name.find('/', slash + 1);
      if (slash == std::string::npos || run.iterations == 0) continue;
      std::string op = name.substr(0, slash);
      std::string impl = name.substr(slash + 1, end == std::string::npos ? std::string::npos : end - slash - 1);
      timings()[op][impl].push_back(run.GetAdjustedCPUTime());  // in the run's time unit: nanoseconds
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

template <class Body>
void timed(benchmark::State& state, const char*, const char*, Body&& body) {
  data();
  for (auto _ : state) body();
}

size_t run_eql(const char* eql, VornDB* db = nullptr) {
  auto ast = vorn::query::parse_eql(eql);
  auto plan = vorn::query::QueryPlan::from_ast(*ast);
  vorn::query::optimize(*plan);
  auto result = vorn::query::QueryExecutor(db != nullptr ? *db : *data().db).execute(std::move(*plan));
  std::string json = vorn::query::result_json(*result);
  benchmark::DoNotOptimize(json.data());
  return result->rows.size();
}

constexpr const char* kPoint = "SELECT * FROM 'user/050000'";
constexpr const char* kPrefix = "SELECT * FROM 'user/01*' WHERE value > 500";
constexpr const char* kAggregate = "SELECT COUNT, SUM, AVG, MIN, MAX";

void BM_PointVorn(benchmark::State& s) { timed(s, "point", "vorn", [] { run_eql(kPoint); }); }
void BM_PrefixVorn(benchmark::State& s) { timed(s, "prefix", "vorn", [] { run_eql(kPrefix); }); }
void BM_AggregateVorn(benchmark::State& s) { timed(s, "aggregate", "vorn", [] { run_eql(kAggregate); }); }

template <size_t N>
void BM_ScanCount(benchmark::State& state) {
  data();
  static std::unique_ptr<VornDB> db = scaling_db(N);
  double extra = 0;
  for (auto _ : state) {
    const size_t before = g_live.load();
    g_peak.store(before);
    run_eql("SELECT COUNT", db.get());
    extra = std::max(extra, static_cast<double>(g_peak.load() - before));
  }
  scaling_extra_bytes()[N] = extra;
  state.counters["ns_per_key"] = benchmark::Counter(static_cast<double>(N), benchmark::Counter::kIsIterationInvariantRate |
                                                                                benchmark::Counter::kInvert);
  state.counters["extra_bytes"] = extra;
}

void BM_PointLoop(benchmark::State& s) {
  timed(s, "point", "loop", [] {
    auto v = data().db->get("user/050000");
    benchmark::DoNotOptimize(v);
  });
}

void BM_PrefixLoop(benchmark::State& s) {
  timed(s, "prefix", "loop", [] {
    std::vector<std::pair<std::string, Atom>> out;
    for (std::string& k : data().db->keys()) {
      if (!k.starts_with("user/01")) continue;
      auto v = data().db->get(k);
      if (v && *v && (*v)->is_float() && (*v)->as_float() > 500) out.emplace_back(std::move(k), std::move(**v));
    }
    benchmark::DoNotOptimize(out.data());
  });
}

void BM_AggregateLoop(benchmark::State& s) {
  timed(s, "aggregate", "loop", [] {
    double sum = 0, mn = 1e300, mx = -1e300;
    size_t n = 0;
    for (const std::string& k : data().db->keys()) {
      auto v = data().db->get(k);
      if (!v || !*v || !(*v)->is_float()) continue;
      double x = (*v)->as_float();
      sum += x, mn = std::min(mn, x), mx = std::max(mx, x), ++n;
    }
    benchmark::DoNotOptimize(sum + mn + mx + static_cast<double>(n));
  });
}

#ifdef VORN_HAVE_SQLITE
// Prepares, steps through every row reading its columns, and finalizes, as a one-off query does.
size_t run_sql(const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(data().sql, sql, -1, &stmt, nullptr);
  size_t rows = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      if (sqlite3_column_type(stmt, c) == SQLITE_TEXT) {
        benchmark::DoNotOptimize(sqlite3_column_text(stmt, c));
      } else {
        benchmark::DoNotOptimize(sqlite3_column_double(stmt, c));
      }
    }
    ++rows;
  }
  sqlite3_finalize(stmt);
  return rows;
}

void BM_PointSqlite(benchmark::State& s) {
  timed(s, "point", "sqlite", [] { run_sql("SELECT key, value FROM kv WHERE key = 'user/050000'"); });
}
void BM_PrefixSqlite(benchmark::State& s) {
  timed(s, "prefix", "sqlite", [] {
    run_sql("SELECT key, value FROM kv WHERE key >= 'user/01' AND key < 'user/02' AND value > 500");
  });
}
void BM_AggregateSqlite(benchmark::State& s) {
  timed(s, "aggregate", "sqlite",
        [] { run_sql("SELECT COUNT(*), SUM(value), AVG(value), MIN(value), MAX(value) FROM kv"); });
}
#endif

// Point, prefix and aggregate run in interleaved rounds (every implementation once per round)
// and the summary takes each one's median round: a slow spell of the machine then lands on one
// round of every side rather than on all rounds of one.
constexpr int kRounds = 3;

void register_all() {
  for (int round = 0; round < kRounds; ++round) {
    benchmark::RegisterBenchmark("point/vorn", BM_PointVorn)->MinTime(0.2);
    benchmark::RegisterBenchmark("point/loop", BM_PointLoop)->MinTime(0.2);
#ifdef VORN_HAVE_SQLITE
    benchmark::RegisterBenchmark("point/sqlite", BM_PointSqlite)->MinTime(0.2);
#endif
    benchmark::RegisterBenchmark("prefix/vorn", BM_PrefixVorn)->MinTime(0.3);
    benchmark::RegisterBenchmark("prefix/loop", BM_PrefixLoop)->MinTime(0.3);
#ifdef VORN_HAVE_SQLITE
    benchmark::RegisterBenchmark("prefix/sqlite", BM_PrefixSqlite)->MinTime(0.3);
#endif
    benchmark::RegisterBenchmark("aggregate/vorn", BM_AggregateVorn)->MinTime(0.3);
    benchmark::RegisterBenchmark("aggregate/loop", BM_AggregateLoop)->MinTime(0.3);
#ifdef VORN_HAVE_SQLITE
    benchmark::RegisterBenchmark("aggregate/sqlite", BM_AggregateSqlite)->MinTime(0.3);
#endif
  }
  // The scaling ratio sets two sizes against each other: they alternate as well.
  for (int round = 0; round < kRounds; ++round) {
    benchmark::RegisterBenchmark("count_10k/vorn", BM_ScanCount<kSmallScan>)->MinTime(0.3);
    benchmark::RegisterBenchmark("count_4m/vorn", BM_ScanCount<kLargeScan>)->MinTime(1.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  register_all();
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nsummary, processor time (peer time / vorn time)\n");
  for (const auto& [op, impls] : timings()) {
    auto subject = impls.find("vorn");
    if (subject == impls.end()) continue;
    const double vorn_ns = median_of(subject->second);
    std::printf("  %-10s vorn %10.0f ns", op.c_str(), vorn_ns);
    for (const auto& [impl, runs] : impls) {
      const double ns = median_of(runs);
      if (impl != "vorn") std::printf("   %s %10.0f ns (%.2fx)", impl.c_str(), ns, ns / vorn_ns);
    }
    std::printf("\n");
  }
  auto& t = timings();
  if (t.contains("count_10k") && t.contains("count_4m")) {
    const double small = median_of(t["count_10k"]["vorn"]) / kSmallScan;
    const double large = median_of(t["count_4m"]["vorn"]) / kLargeScan;
    std::printf("  scaling    COUNT per key: 10k %.1f ns, 4M %.1f ns (%.2fx); heap held beyond the database: "
                "10k %.0f bytes, 4M %.0f bytes\n",
                small, large, large / small, scaling_extra_bytes()[kSmallScan], scaling_extra_bytes()[kLargeScan]);
  }
  benchmark::Shutdown();
  data().db.reset();
#ifdef VORN_HAVE_SQLITE
  sqlite3_close(data().sql);
#endif
  if (std::getenv("VORN_BENCH_DIR") == nullptr) fs::remove_all(data().dir);
  return 0;
}
