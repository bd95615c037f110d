// Feature store through the C exports, beside SQLite on the same data in the same run.
//
//   ingest   1,000,000 float features (100,000 entities x 10 features), one export call each;
//            SQLite: one INSERT per transaction (WAL, synchronous=OFF) into a table indexed on
//            (entity, feature, ts). Wall time: the work is mostly writing the file.
//   serve    the newest value of a random (entity, feature); SQLite: the indexed point lookup of
//            the latest row (ORDER BY ts DESC LIMIT 1).
//   pit      the value as of a time; SQLite: the latest row with ts <= t for the entity and
//            feature, through the same index.
//   evict    OnlineCache::put of a new row into a full cache: 100,000 rows (vorn, the store's
//            size) against 100, 1,000 and 10,000 rows; the cost per eviction does not grow with
//            the number of rows beyond what the processor caches add; scan100000 is the same
//            put with a linearly searched recency queue, for scale.
//
// The scratch directory is removed at exit unless VORN_BENCH_DIR names one to keep.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "ml/online_cache.h"
#include "vorndb/vorndb.h"

#ifdef VORN_HAVE_SQLITE
#include <sqlite3.h>
#endif

namespace {

namespace fs = std::filesystem;

constexpr size_t kEntities = 100000;
constexpr size_t kFeatures = 10;
constexpr size_t kRows = kEntities * kFeatures;
constexpr size_t kOnlineCacheRows = 100000;  // the store's cache

std::string entity_name(size_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "user%06zu", i);
  return buf;
}

struct Data {
  fs::path dir;
  std::string path;
  std::vector<std::string> entities;
  std::vector<std::string> features;
  bool vorn_ingested = false;
#ifdef VORN_HAVE_SQLITE
  sqlite3* sql = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* latest = nullptr;
  sqlite3_stmt* as_of = nullptr;
  bool sql_ingested = false;
#endif
};

Data& data() {
  static Data* d = [] {
    auto* out = new Data();
    const char* keep = std::getenv("VORN_BENCH_DIR");
    out->dir = keep != nullptr ? fs::path(keep) : fs::temp_directory_path() / "vorn_fs_bench";
    fs::remove_all(out->dir);
    fs::create_directories(out->dir);
    out->path = (out->dir / "features.db").string();
    for (size_t i = 0; i < kEntities; ++i) out->entities.push_back(entity_name(i));
    for (size_t f = 0; f < kFeatures; ++f) out->features.push_back("feature" + std::to_string(f));
    if (VORN_fs_new(out->path.c_str()) != 1) std::abort();
#ifdef VORN_HAVE_SQLITE
    sqlite3_open((out->dir / "features.sqlite").string().c_str(), &out->sql);
    sqlite3_exec(out->sql, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
    sqlite3_exec(out->sql,
                 "CREATE TABLE features (entity TEXT, feature TEXT, ts INTEGER, value REAL);"
                 "CREATE INDEX features_by_time ON features (entity, feature, ts);",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(out->sql, "INSERT INTO features VALUES (?, ?, ?, ?)", -1, &out->insert, nullptr);
    sqlite3_prepare_v2(out->sql,
                       "SELECT value FROM features WHERE entity = ? AND feature = ? ORDER BY ts DESC LIMIT 1", -1,
                       &out->latest, nullptr);
    sqlite3_prepare_v2(out->sql,
                       "SELECT value FROM features WHERE entity = ? AND feature = ? AND ts <= ? "
                       "ORDER BY ts DESC LIMIT 1",
                       -1, &out->as_of, nullptr);
#endif
    return out;
  }();
  return *d;
}

// Row i: entity i / 10, feature i % 10, event time 1000 + i, value i * 0.5.
void vorn_ingest_row(size_t i) {
  Data& d = data();
  if (VORN_fs_ingest_float(d.path.c_str(), "users", d.entities[i / kFeatures].c_str(), d.features[i % kFeatures].c_str(),
                           static_cast<double>(i) * 0.5, 1000 + i) != 1) {
    std::abort();
  }
}

void ensure_vorn_data() {
  Data& d = data();
  if (d.vorn_ingested) return;
  for (size_t i = 0; i < kRows; ++i) vorn_ingest_row(i);
  d.vorn_ingested = true;
}

void BM_IngestVorn(benchmark::State& state) {
  Data& d = data();
  size_t i = 0;
  for (auto _ : state) vorn_ingest_row(i++ % kRows);
  d.vorn_ingested = i >= kRows;
}

template <class Read>
void random_reads(benchmark::State& state, Read&& read) {
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<size_t> pick(0, kRows - 1);
  size_t found = 0;
  for (auto _ : state) found += read(pick(rng));
  if (found != static_cast<size_t>(state.iterations())) state.SkipWithError("a read found nothing");
}

void BM_ServeVorn(benchmark::State& state) {
  ensure_vorn_data();
  Data& d = data();
  random_reads(state, [&](size_t i) {
    double v = 0;
    const int32_t code = VORN_fs_serve_float(d.path.c_str(), "users", d.entities[i / kFeatures].c_str(),
                                             d.features[i % kFeatures].c_str(), &v);
    benchmark::DoNotOptimize(v);
    return code == 1 ? 1 : 0;
  });
}

void BM_PitVorn(benchmark::State& state) {
  ensure_vorn_data();
  Data& d = data();
  random_reads(state, [&](size_t i) {
    double v = 0;
    const int32_t code = VORN_fs_get_at_timestamp(d.path.c_str(), "users", d.entities[i / kFeatures].c_str(),
                                                  d.features[i % kFeatures].c_str(), 1000 + i + 500000, &v);
    benchmark::DoNotOptimize(v);
    return code == 1 ? 1 : 0;
  });
}

#ifdef VORN_HAVE_SQLITE
void sqlite_ingest_row(size_t i) {
  Data& d = data();
  const std::string& e = d.entities[i / kFeatures];
  const std::string& f = d.features[i % kFeatures];
  sqlite3_bind_text(d.insert, 1, e.data(), static_cast<int>(e.size()), SQLITE_STATIC);
  sqlite3_bind_text(d.insert, 2, f.data(), static_cast<int>(f.size()), SQLITE_STATIC);
  sqlite3_bind_int64(d.insert, 3, static_cast<sqlite3_int64>(1000 + i));
  sqlite3_bind_double(d.insert, 4, static_cast<double>(i) * 0.5);
  if (sqlite3_step(d.insert) != SQLITE_DONE) std::abort();  // autocommit: one transaction per row
  sqlite3_reset(d.insert);
}

void ensure_sqlite_data() {
  Data& d = data();
  if (d.sql_ingested) return;
  sqlite3_exec(d.sql, "BEGIN;", nullptr, nullptr, nullptr);
  for (size_t i = 0; i < kRows; ++i) sqlite_ingest_row(i);
  sqlite3_exec(d.sql, "COMMIT;", nullptr, nullptr, nullptr);
  d.sql_ingested = true;
}

void BM_IngestSqlite(benchmark::State& state) {
  Data& d = data();
  size_t i = 0;
  for (auto _ : state) sqlite_ingest_row(i++ % kRows);
  d.sql_ingested = i >= kRows;
}

double sqlite_read(sqlite3_stmt* stmt, size_t i, bool with_time) {
  Data& d = data();
  const std::string& e = d.entities[i / kFeatures];
  const std::string& f = d.features[i % kFeatures];
  sqlite3_bind_text(stmt, 1, e.data(), static_cast<int>(e.size()), SQLITE_STATIC);
  sqlite3_bind_text(stmt, 2, f.data(), static_cast<int>(f.size()), SQLITE_STATIC);
  if (with_time) sqlite3_bind_int64(stmt, 3, static_cast<sqlite3_int64>(1000 + i + 500000));
  double v = -1;
  if (sqlite3_step(stmt) == SQLITE_ROW) v = sqlite3_column_double(stmt, 0);
  sqlite3_reset(stmt);
  return v;
}

void BM_ServeSqlite(benchmark::State& state) {
  ensure_sqlite_data();
  random_reads(state, [&](size_t i) {
    const double v = sqlite_read(data().latest, i, false);
    benchmark::DoNotOptimize(v);
    return v >= 0 ? 1 : 0;
  });
}

void BM_PitSqlite(benchmark::State& state) {
  ensure_sqlite_data();
  random_reads(state, [&](size_t i) {
    const double v = sqlite_read(data().as_of, i, true);
    benchmark::DoNotOptimize(v);
    return v >= 0 ? 1 : 0;
  });
}
#endif

// A put that creates a row in a full cache of `capacity` rows, evicting the least recent one.
void evictions(benchmark::State& state, size_t capacity) {
  vorn::feature_store::OnlineCache cache(capacity);
  char buf[32];
  size_t next = 0;
  for (; next < capacity; ++next) {
    std::snprintf(buf, sizeof buf, "row%09zu", next);
    cache.put("g", buf, "f", vorn::feature_store::FeatureValue::float64(1), 1);
  }
  for (auto _ : state) {
    std::snprintf(buf, sizeof buf, "row%09zu", next++);
    cache.put("g", buf, "f", vorn::feature_store::FeatureValue::float64(1), 1);
  }
  if (cache.size() != capacity) state.SkipWithError("the cache is not full");
}


// The same puts through a recency queue searched linearly for membership (the simple form of
// the cache), for scale: its cost grows with the number of rows.
void scanned_evictions(benchmark::State& state, size_t capacity) {
  std::deque<std::string> queue;
  std::unordered_map<std::string, double> rows;
  rows.reserve(capacity);
  char buf[32];
  size_t next = 0;
  auto put = [&](const std::string& key) {
    rows[key] = 1;
    if (std::find(queue.begin(), queue.end(), key) != queue.end()) return;
    queue.push_back(key);
    while (rows.size() > capacity && !queue.empty()) {
      rows.erase(queue.front());
      queue.pop_front();
    }
  };
  for (; next < capacity; ++next) {
    std::snprintf(buf, sizeof buf, "row%09zu", next);
    put(buf);
  }
  for (auto _ : state) {
    std::snprintf(buf, sizeof buf, "row%09zu", next++);
    put(buf);
  }
}

// Nanoseconds per iteration by operation and implementation, for the summary: processor time
// for reads, wall time for ingest (whose work is mostly writing the file).
std::map<std::string, std::map<std::string, double>>& timings() {
  static std::map<std::string, std::map<std::string, double>> t;
  return t;
}

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const std::string name = run.benchmark_name();
      const size_t slash = name.find('/');
      if (slash == std::string::npos || run.iterations == 0 || run.error_occurred) continue;
      const size_t end = name.find('/', slash + 1);
      const std::string op = name.substr(0, slash);
      const std::string impl = name.substr(slash + 1, end == std::string::npos ? std::string::npos : end - slash - 1);
      timings()[op][impl] = op == "ingest" ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Ingest first: it builds the data the reads use (a filtered run builds it untimed).
  benchmark::RegisterBenchmark("ingest/vorn", BM_IngestVorn)->Iterations(kRows)->UseRealTime();
#ifdef VORN_HAVE_SQLITE
  benchmark::RegisterBenchmark("ingest/sqlite", BM_IngestSqlite)->Iterations(kRows)->UseRealTime();
#endif
  benchmark::RegisterBenchmark("serve/vorn", BM_ServeVorn)->MinTime(0.5);
  benchmark::RegisterBenchmark("pit/vorn", BM_PitVorn)->MinTime(0.5);
#ifdef VORN_HAVE_SQLITE
  benchmark::RegisterBenchmark("serve/sqlite", BM_ServeSqlite)->MinTime(0.5);
  benchmark::RegisterBenchmark("pit/sqlite", BM_PitSqlite)->MinTime(0.5);
#endif
  // The full-size cache against smaller ones: a scan would grow a thousandfold from 100 rows to
  // 100,000; what grows here is only the share of the rows that misses the processor caches.
  for (size_t rows : {size_t{100}, size_t{1000}, size_t{10000}, size_t{100000}}) {
    const std::string name = rows == kOnlineCacheRows ? "evict/vorn" : "evict/cache" + std::to_string(rows);
    benchmark::RegisterBenchmark(name.c_str(), [rows](benchmark::State& s) { evictions(s, rows); })->Iterations(1000000);
  }
  benchmark::RegisterBenchmark("evict/scan100000", [](benchmark::State& s) { scanned_evictions(s, 100000); })
      ->Iterations(2000);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nsummary (peer time / vorn time; ingest wall time, others processor time)\n");
  for (const auto& [op, impls] : timings()) {
    auto subject = impls.find("vorn");
    if (subject == impls.end()) continue;
    std::printf("  %-8s vorn %9.0f ns", op.c_str(), subject->second);
    for (const auto& [impl, ns] : impls) {
      if (impl != "vorn") std::printf("   %s %9.0f ns (%.2fx)", impl.c_str(), ns, ns / subject->second);
    }
    std::printf("\n");
  }
  benchmark::Shutdown();
  Data& d = data();
  VORN_fs_close(d.path.c_str());
#ifdef VORN_HAVE_SQLITE
  sqlite3_finalize(d.insert);
  sqlite3_finalize(d.latest);
  sqlite3_finalize(d.as_of);
  sqlite3_close(d.sql);
#endif
  if (std::getenv("VORN_BENCH_DIR") == nullptr) fs::remove_all(d.dir);
  return 0;
}
