// The model registry and the experiment tracker beside their bounds, in the same run:
//   save_100mb/registry        ModelRegistry::save_model of 100 MB (new version each time)
//   save_100mb/hash_write_sync the bound: SHA-256 of the same bytes (OpenSSL), one write of them
//                              at the end of a plain file and one fdatasync
//   load_100mb/registry        ModelRegistry::load_model of that model (checksum verified)
//   load_100mb/export          the same through VORN_model_load (the bytes copied out to the host)
//   load_100mb/read_hash       the bound: one read of the same bytes from a plain file into a new
//                              buffer and their SHA-256
// and the per-call cost of the tracker and of version discovery in a file holding only the run
// (or model) in use ("alone") and in one that also holds 1,000 earlier runs of 10 parameters and
// 100 metric points each (1,000 earlier models of 3 versions each): "<operation>/alone" and
// "<operation>/1000_earlier". Saves among other writers of the file:
//   save_small/among/<n>_keys          a save in a file of n keys of earlier models (n = 1,000,
//                                      10,000, 100,000), nobody else writing: the bound
//   save_small/beside_writer/<n>_keys  the same with another object appending one entry to the
//                                      file before each save (not timed), as a second process
//                                      taking turns with this one does: the save first takes in
//                                      that entry, whatever the number of keys in the file
// Every tracker write is synced; append_sync/raw is a plain write of an entry-sized record plus
// fdatasync, for scale.
//
// After Google Benchmark's table the summary prints each subject's time beside its bound and the
// ratio (subject / bound) with its target. Files go to $VORN_BENCH_DIR, or a fresh directory
// under the system's temporary directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "log/engine.h"
#include "ml/experiment.h"
#include "ml/model_registry.h"
#include "platform/random.h"
#include "platform/sha256.h"
#include "vorndb/vorndb.h"

namespace {

namespace fs = std::filesystem;
using vorn::Atom;
using vorn::DbConfig;
using vorn::VornDB;
using vorn::ml::ExperimentTracker;
using vorn::ml::ModelRegistry;
using vorn::ml::RunStatus;

constexpr size_t kModelBytes = size_t{100} << 20;
constexpr int kModelRounds = 5;
constexpr int kEarlierRuns = 1000;
constexpr int kParamsPerRun = 10;
constexpr int kMetricsPerRun = 100;
constexpr int kEarlierModels = 1000;
constexpr int kTrainingSteps = 10'000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "model_bench: %s\n", what.c_str());
  std::exit(1);
}

const fs::path& root() {
  static const fs::path dir = [] {
    const char* env = std::getenv("VORN_BENCH_DIR");
    fs::path d = env != nullptr ? fs::path(env) : fs::temp_directory_path() / ("vorn-model-bench-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

std::string fresh(const std::string& name) {
  const fs::path p = root() / name;
  fs::remove_all(p);
  return p.string();
}

const std::vector<uint8_t>& model_bytes() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(kModelBytes);
    std::mt19937_64 rng(42);
    for (size_t i = 0; i + 8 <= b.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(b.data() + i, &v, 8);
    }
    return b;
  }();
  return bytes;
}

void write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) die("write failed");
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// ---------------------------------------------------------------------------------------------
// 100 MB models

const std::string& raw_model_path() {
  static const std::string path = fresh("raw-model.bin");
  return path;
}

void save_100mb_registry(benchmark::State& state) {
  const std::string path = fresh("models-save.db");
  auto registry = ModelRegistry::open(path);
  if (!registry) die(registry.error().message());
  const auto& data = model_bytes();
  for (auto _ : state) {
    auto saved = (*registry)->save_model("net", data, {{"framework", "bench"}});
    if (!saved) die(saved.error().message());
    benchmark::DoNotOptimize(saved->checksum.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kModelBytes));
  registry->reset();
  fs::remove(path);
}

void save_100mb_hash_write_sync(benchmark::State& state) {
  const std::string& path = raw_model_path();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) die("open failed");
  const auto& data = model_bytes();
  for (auto _ : state) {
    const std::string checksum = vorn::platform::to_hex(vorn::platform::sha256(data));
    benchmark::DoNotOptimize(checksum.data());
    write_all(fd, data.data(), data.size());
    if (::fdatasync(fd) != 0) die("fdatasync failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kModelBytes));
  ::close(fd);
}

const std::string& loadable_registry_path() {
  static const std::string path = [] {
    const std::string p = fresh("models-load.db");
    auto registry = ModelRegistry::open(p);
    if (!registry) die(registry.error().message());
    if (!(*registry)->save_model("net", model_bytes(), {})) die("save failed");
    return p;
  }();
  return path;
}

void load_100mb_registry(benchmark::State& state) {
  auto registry = ModelRegistry::open(loadable_registry_path());
  if (!registry) die(registry.error().message());
  for (auto _ : state) {
    auto loaded = (*registry)->load_model("net", std::nullopt);
    if (!loaded || loaded->data.size() != kModelBytes) die("load failed");
    benchmark::DoNotOptimize(loaded->data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kModelBytes));
}

void load_100mb_export(benchmark::State& state) {
  const std::string& path = loadable_registry_path();
  if (VORN_model_registry_open(path.c_str()) != 1) die("open failed");
  for (auto _ : state) {
    uint8_t* data = nullptr;
    size_t len = 0;
    char* meta = nullptr;
    size_t meta_len = 0;
    if (VORN_model_load(path.c_str(), "net", 0, &data, &len, &meta, &meta_len) != 1 || len != kModelBytes) {
      die("export load failed");
    }
    benchmark::DoNotOptimize(data);
    VORN_free_bytes(data, len);
    VORN_free_text(meta, meta_len);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kModelBytes));
}

void load_100mb_read_hash(benchmark::State& state) {
  const std::string& path = raw_model_path();
  if (!fs::exists(path) || fs::file_size(path) < kModelBytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    write_all(fd, model_bytes().data(), kModelBytes);
    ::close(fd);
  }
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) die("open failed");
  for (auto _ : state) {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kModelBytes]);
    size_t got = 0;
    while (got < kModelBytes) {
      const ssize_t r = ::pread(fd, buf.get() + got, kModelBytes - got, static_cast<off_t>(got));
      if (r <= 0) die("read failed");
      got += static_cast<size_t>(r);
    }
    const std::string checksum = vorn::platform::to_hex(vorn::platform::sha256({buf.get(), kModelBytes}));
    benchmark::DoNotOptimize(checksum.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kModelBytes));
  ::close(fd);
}

// ---------------------------------------------------------------------------------------------
// Tracker calls and version discovery, alone and among 1,000 earlier runs or models

std::string new_uuid() {
  std::array<uint8_t, 16> random;
  vorn::platform::os_random_bytes(random);
  return vorn::ml::uuid_v4_text(random);
}

// A tracker file holding `runs` earlier runs, written without syncs.
std::string tracker_file(const std::string& name, int runs) {
  const std::string path = fresh(name);
  auto db = VornDB::with_config(path, DbConfig{});
  if (!db) die(db.error().message());
  for (int r = 0; r < runs; ++r) {
    vorn::ml::Run run;
    run.id = new_uuid();
    run.experiment_name = "exp" + std::to_string(r % 10);
    run.started_at = 1700000000;
    const std::string base = "exp/" + run.experiment_name + "/run/" + run.id;
    for (int p = 0; p < kParamsPerRun; ++p) {
      const std::string key = "p" + std::to_string(p);
      run.params[key] = "value";
      if (!(*db)->append(base + "/param/" + key, Atom::from_text("value"))) die("append failed");
    }
    for (int m = 0; m < kMetricsPerRun; ++m) {
      if (!(*db)->append(base + "/metric/loss/" + std::to_string(m), Atom::from_float(1.0 / (m + 1)))) die("append failed");
    }
    run.status = RunStatus::Completed;
    run.ended_at = 1700000100;
    if (!(*db)->append(base + "/meta", Atom::from_text(*vorn::ml::run_to_json(run)))) die("append failed");
  }
  if (!(*db)->sync_all()) die("sync failed");
  return path;
}

enum class Call { LogMetric, LogParam, EndRun };

void tracker_call(benchmark::State& state, Call call, int earlier) {
  const std::string path = tracker_file("runs-" + std::to_string(static_cast<int>(call)) + "-" + std::to_string(earlier) + ".db", earlier);
  auto tracker = ExperimentTracker::open(path);
  if (!tracker) die(tracker.error().message());
  auto id = (*tracker)->start_run("train", {"bench"});
  if (!id) die(id.error().message());
  uint64_t step = 0;
  for (auto _ : state) {
    vorn::Status s;
    switch (call) {
      case Call::LogMetric:
        s = (*tracker)->log_metric(*id, "loss", 1.0 / static_cast<double>(step + 1), step);
        break;
      case Call::LogParam:
        s = (*tracker)->log_param(*id, "p" + std::to_string(step % 8), "value");
        break;
      case Call::EndRun:
        s = (*tracker)->end_run(*id, RunStatus::Running);  // stays open for the next call
        break;
    }
    if (!s) die(s.error().message());
    ++step;
  }
  tracker->reset();
  fs::remove(path);
}

// A registry file holding earlier models of 3 versions each (a data and a meta entry per
// version) up to `keys` keys, written without syncs.
std::string registry_file(const std::string& name, int keys) {
  const std::string path = fresh(name);
  auto db = VornDB::with_config(path, DbConfig{});
  if (!db) die(db.error().message());
  for (int m = 0, written = 0; written + 2 <= keys; ++m) {
    for (uint32_t v = 1; v <= 3 && written + 2 <= keys; ++v, written += 2) {
      vorn::ml::ModelVersion record;
      record.name = "model" + std::to_string(m);
      record.version = v;
      record.checksum = std::string(64, '0');
      const std::string base = "model/" + record.name + "/v" + std::to_string(v);
      if (!(*db)->append(base + "/data", Atom::from_bytes({}))) die("append failed");
      if (!(*db)->append(base + "/meta", Atom::from_text(*vorn::ml::model_version_to_json(record)))) die("append failed");
    }
  }
  if (!(*db)->sync_all()) die("sync failed");
  return path;
}

// Saves of a small model in a file of `keys` keys of earlier models. With `beside_writer`,
// another object on the file appends one entry before each save (not timed).
void save_small(benchmark::State& state, int keys, bool beside_writer = false) {
  const std::string path =
      registry_file("models-small-" + std::to_string(keys) + (beside_writer ? "-beside" : "") + ".db", keys);
  auto registry = ModelRegistry::open(path);
  if (!registry) die(registry.error().message());
  std::unique_ptr<VornDB> other;
  if (beside_writer) {
    auto db = VornDB::with_config(path, DbConfig{});
    if (!db) die(db.error().message());
    other = std::move(*db);
  }
  const std::vector<uint8_t> small(1024, 7);
  int64_t n = 0;
  for (auto _ : state) {
    if (other) {
      state.PauseTiming();
      if (!other->append("other/counter", Atom::from_int(++n))) die("append failed");
      state.ResumeTiming();
    }
    if (!(*registry)->save_model("net", small, {})) die("save failed");
  }
  other.reset();
  registry->reset();
  fs::remove(path);
}

// The bound of every synced write: one entry-sized record written at the end of a plain file
// and synced.
void append_sync_raw(benchmark::State& state) {
  const std::string path = fresh("raw-append.bin");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) die("open failed");
  const std::vector<uint8_t> entry(100, 1);
  for (auto _ : state) {
    write_all(fd, entry.data(), entry.size());
    if (::fdatasync(fd) != 0) die("fdatasync failed");
  }
  ::close(fd);
  fs::remove(path);
}

// ---------------------------------------------------------------------------------------------
// Registration and the summary

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0 || run.run_type != Run::RT_Iteration) continue;
      times_[run.run_name.function_name] = run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::string, double>& times() const { return times_; }

 private:
  std::map<std::string, double> times_;
};

std::string human(double ns) {
  char b[32];
  if (ns >= 1e6) {
    std::snprintf(b, sizeof b, "%.1f ms", ns / 1e6);
  } else {
    std::snprintf(b, sizeof b, "%.1f us", ns / 1e3);
  }
  return b;
}

void print_summary(const std::map<std::string, double>& t) {
  struct Pair {
    const char* subject;
    const char* bound;
    double target;
  };
  const Pair pairs[] = {
      {"save_100mb/registry", "save_100mb/hash_write_sync", 1.3},
      {"load_100mb/registry", "load_100mb/read_hash", 1.3},
      {"load_100mb/export", "load_100mb/read_hash", 1.3},
      {"log_metric/1000_earlier", "log_metric/alone", 1.5},
      {"log_param/1000_earlier", "log_param/alone", 1.5},
      {"end_run/1000_earlier", "end_run/alone", 1.5},
      {"save_small/1000_earlier", "save_small/alone", 1.5},
      {"save_small/beside_writer/1000_keys", "save_small/among/1000_keys", 3.0},
      {"save_small/beside_writer/10000_keys", "save_small/among/10000_keys", 3.0},
      {"save_small/beside_writer/100000_keys", "save_small/among/100000_keys", 3.0},
      {"log_metric/alone", "append_sync/raw", 0},
  };
  std::printf("\nSummary: subject beside its bound; ratio = subject time / bound time\n");
  for (const Pair& p : pairs) {
    auto s = t.find(p.subject);
    auto b = t.find(p.bound);
    if (s == t.end() || b == t.end()) continue;
    const double ratio = s->second / b->second;
    std::printf("  %-36s %10s   %-28s %10s   %.2fx", p.subject, human(s->second).c_str(), p.bound,
                human(b->second).c_str(), ratio);
    if (p.target > 0) std::printf("  (target %.1fx: %s)", p.target, ratio <= p.target ? "met" : "MISSED");
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const auto per_call = [](benchmark::internal::Benchmark* b, int64_t n) {
    b->Iterations(n)->UseRealTime()->Unit(benchmark::kMicrosecond);
  };
  const auto whole = [](benchmark::internal::Benchmark* b) {
    b->Iterations(kModelRounds)->UseRealTime()->Unit(benchmark::kMillisecond);
  };
  whole(benchmark::RegisterBenchmark("save_100mb/hash_write_sync", save_100mb_hash_write_sync));
  whole(benchmark::RegisterBenchmark("save_100mb/registry", save_100mb_registry));
  whole(benchmark::RegisterBenchmark("load_100mb/read_hash", load_100mb_read_hash));
  whole(benchmark::RegisterBenchmark("load_100mb/registry", load_100mb_registry));
  whole(benchmark::RegisterBenchmark("load_100mb/export", load_100mb_export));
  per_call(benchmark::RegisterBenchmark("append_sync/raw", append_sync_raw), 2000);
  for (const auto& [name, earlier] : {std::pair{"alone", 0}, std::pair{"1000_earlier", kEarlierRuns}}) {
    per_call(benchmark::RegisterBenchmark((std::string("log_metric/") + name).c_str(),
                                          [earlier](benchmark::State& s) { tracker_call(s, Call::LogMetric, earlier); }),
             kTrainingSteps);
    per_call(benchmark::RegisterBenchmark((std::string("log_param/") + name).c_str(),
                                          [earlier](benchmark::State& s) { tracker_call(s, Call::LogParam, earlier); }),
             500);
    per_call(benchmark::RegisterBenchmark((std::string("end_run/") + name).c_str(),
                                          [earlier](benchmark::State& s) { tracker_call(s, Call::EndRun, earlier); }),
             500);
    per_call(benchmark::RegisterBenchmark((std::string("save_small/") + name).c_str(),
                                          [earlier](benchmark::State& s) { save_small(s, earlier > 0 ? 6 * kEarlierModels : 0); }),
             500);
  }
  for (int keys : {1000, 10000, 100000}) {
    for (bool beside : {false, true}) {
      const std::string name =
          std::string("save_small/") + (beside ? "beside_writer/" : "among/") + std::to_string(keys) + "_keys";
      per_call(benchmark::RegisterBenchmark(name.c_str(), [keys, beside](benchmark::State& s) { save_small(s, keys, beside); }),
               500);
    }
  }
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_summary(reporter.times());
  benchmark::Shutdown();
  fs::remove_all(root());
  return 0;
}
