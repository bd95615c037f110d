// The cost of the C interface frame: the same log operations (append without and with sync, get
// of a key with 1 and with 100 history entries, exists) once through VornDB directly and once
// through the C exports, which add the argument checks, path canonicalisation, the registry
// lock and the result buffers. canonicalize_path is also timed alone, since it runs on every
// call (a retargeted symbolic link changes the key).
//
// Prints Google Benchmark's table, then for each operation the export's time beside the
// engine's (frame ratio = export time / engine time), canonicalisation's share of the export's
// time and what the rest of the frame costs. On Linux it also times the system calls that bound
// canonicalisation: an exact answer needs at least one call per export (a path can change
// between any two calls, and only the kernel knows), and a cache hit costs one epoll_wait that
// reports one member ready (the proof that the cache's inotify queue is still open), plus a
// geteuid for a path through a directory only its owner may search.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#ifdef __linux__
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#endif

#include "log/engine.h"
#include "log/engine_registry.h"
#include "platform/path.h"
#include "vorndb/vorndb.h"

namespace {

using vorn::Atom;
using vorn::DbConfig;
using vorn::VornDB;

const std::filesystem::path& work_dir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("vorn-capi-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

std::string file(const std::string& name) { return (work_dir() / name).string(); }

// A database with key "one" written once and key "hundred" written 100 times.
void fill(const std::function<void(const char*, double)>& put_float) {
  put_float("one", 1.0);
  for (int i = 0; i < 100; ++i) put_float("hundred", i * 0.25);
}

std::unique_ptr<VornDB> engine_db(const std::string& name, bool sync) {
  auto db = VornDB::with_config(file(name), DbConfig{.sync_on_write = sync});
  if (!db) {
    std::fprintf(stderr, "open failed: %s\n", db.error().message().c_str());
    std::exit(1);
  }
  return std::move(*db);
}

void BM_EngineAppend(benchmark::State& state) {
  const bool sync = state.range(0) != 0;
  auto db = engine_db(sync ? "engine-append-sync.log" : "engine-append.log", sync);
  double v = 0;
  for (auto _ : state) benchmark::DoNotOptimize(db->append("metric", Atom::from_float(v += 1)));
}
BENCHMARK(BM_EngineAppend)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_ExportAppend(benchmark::State& state) {
  const bool sync = state.range(0) != 0;
  const std::string path = file(sync ? "export-append-sync.log" : "export-append.log");
  VORN_open_with_config(path.c_str(), sync ? 1 : 0);
  double v = 0;
  for (auto _ : state) benchmark::DoNotOptimize(VORN_put_float(path.c_str(), "metric", v += 1));
  VORN_close(path.c_str());
}
BENCHMARK(BM_ExportAppend)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_EngineGet(benchmark::State& state) {
  auto db = engine_db("engine-get.log", false);
  fill([&](const char* k, double v) { (void)db->append(k, Atom::from_float(v)); });
  const char* key = state.range(0) == 1 ? "one" : "hundred";
  for (auto _ : state) {
    auto value = db->get(key);
    benchmark::DoNotOptimize(value->value().as_float());
  }
}
BENCHMARK(BM_EngineGet)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_ExportGet(benchmark::State& state) {
  const std::string path = file("export-get.log");
  VORN_open_with_config(path.c_str(), 0);
  fill([&](const char* k, double v) { VORN_put_float(path.c_str(), k, v); });
  const char* key = state.range(0) == 1 ? "one" : "hundred";
  double out = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(VORN_get_float(path.c_str(), key, &out));
    benchmark::DoNotOptimize(out);
  }
  VORN_close(path.c_str());
}
BENCHMARK(BM_ExportGet)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_EngineExists(benchmark::State& state) {
  auto db = engine_db("engine-exists.log", false);
  (void)db->append("one", Atom::from_float(1.0));
  for (auto _ : state) benchmark::DoNotOptimize(db->exists("one"));
}
BENCHMARK(BM_EngineExists)->Unit(benchmark::kMicrosecond);

void BM_ExportExists(benchmark::State& state) {
  const std::string path = file("export-exists.log");
  VORN_open_with_config(path.c_str(), 0);
  VORN_put_float(path.c_str(), "one", 1.0);
  for (auto _ : state) benchmark::DoNotOptimize(VORN_exists(path.c_str(), "one"));
  VORN_close(path.c_str());
}
BENCHMARK(BM_ExportExists)->Unit(benchmark::kMicrosecond);

// The key of an existing file (1: one resolution call), of a file not yet created (0: the parent
// resolved, then joined with the name) and of an existing file in a directory of mode 0700 (2: a
// home directory; the cache serves it while the effective user owns the directory).
void BM_CanonicalizePath(benchmark::State& state) {
  std::string path = state.range(0) == 0 ? file("not-created.log") : file("export-exists.log");
  if (state.range(0) == 2) {
    std::filesystem::create_directories(work_dir() / "home");
    std::filesystem::permissions(work_dir() / "home", std::filesystem::perms::owner_all);
    path = file("home/exists.log");
  }
  VORN_open(path.c_str());
  VORN_close(path.c_str());
  if (state.range(0) == 0) std::filesystem::remove(path);
  for (auto _ : state) benchmark::DoNotOptimize(vorn::canonicalize_path(path));
}
BENCHMARK(BM_CanonicalizePath)->Arg(1)->Arg(0)->Arg(2)->Unit(benchmark::kMicrosecond);

// A relative name of an existing file: the current directory is read on every call (it may have
// changed), then the cache is consulted as for an absolute path.
void BM_CanonicalizeRelativePath(benchmark::State& state) {
  const std::filesystem::path saved = std::filesystem::current_path();
  std::filesystem::current_path(work_dir());
  VORN_open("relative.log");
  VORN_close("relative.log");
  for (auto _ : state) benchmark::DoNotOptimize(vorn::canonicalize_path("relative.log"));
  std::filesystem::current_path(saved);
}
BENCHMARK(BM_CanonicalizeRelativePath)->Unit(benchmark::kMicrosecond);

#ifdef __linux__
// The floor: the cheapest system call there is.
void BM_SyscallFloor(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(::syscall(SYS_getppid));
}
BENCHMARK(BM_SyscallFloor)->Unit(benchmark::kMicrosecond);

// What a cache hit adds: epoll_wait with timeout 0 on a set with nothing ready.
void BM_EpollWaitNothingReady(benchmark::State& state) {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev[2];
  for (auto _ : state) benchmark::DoNotOptimize(::epoll_wait(ep, ev, 2, 0));
  ::close(ep);
}
BENCHMARK(BM_EpollWaitNothingReady)->Unit(benchmark::kMicrosecond);

// What a cache hit costs: epoll_wait with timeout 0 reporting one level-triggered member.
void BM_EpollWaitOneReady(benchmark::State& state) {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  const int ready = ::eventfd(1, EFD_CLOEXEC);
  epoll_event add{};
  add.events = EPOLLIN;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, ready, &add);
  epoll_event ev[3];
  for (auto _ : state) benchmark::DoNotOptimize(::epoll_wait(ep, ev, 3, 0));
  ::close(ready);
  ::close(ep);
}
BENCHMARK(BM_EpollWaitOneReady)->Unit(benchmark::kMicrosecond);

// The uncached exact way for a link-free path: one kernel walk refusing links, then close.
void BM_OpenAt2Close(benchmark::State& state) {
  const std::string path = file("export-exists.log");
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  for (auto _ : state) {
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0) ::close(static_cast<int>(fd));
  }
}
BENCHMARK(BM_OpenAt2Close)->Unit(benchmark::kMicrosecond);

// The C library's own resolution (one call per component).
void BM_Realpath(benchmark::State& state) {
  const std::string path = file("export-exists.log");
  for (auto _ : state) std::free(::realpath(path.c_str(), nullptr));
}
BENCHMARK(BM_Realpath)->Unit(benchmark::kMicrosecond);
#endif

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (!r.error_occurred) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> times;
};

void print_row(const RatioReporter& rep, const char* label, const std::string& exported,
               const std::string& engine) {
  auto e = rep.times.find(exported);
  auto n = rep.times.find(engine);
  auto c = rep.times.find("BM_CanonicalizePath/1");
  if (e == rep.times.end() || n == rep.times.end()) return;
  const double canon = c != rep.times.end() ? c->second : 0.0;
  std::printf("%-26s export %8.3f us  engine %8.3f us  frame ratio %6.2f  frame %7.3f us  canonicalisation %5.1f%%"
              "  rest of frame %6.3f us\n",
              label, e->second, n->second, e->second / n->second, e->second - n->second,
              100.0 * canon / e->second, e->second - n->second - canon);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n-- C exports beside the engine calls (frame ratio = export time / engine time;\n"
              "   canonicalisation = canonicalize_path of an existing file as a share of the export's time)\n");
  print_row(reporter, "append, no sync", "BM_ExportAppend/0", "BM_EngineAppend/0");
  print_row(reporter, "append, sync", "BM_ExportAppend/1", "BM_EngineAppend/1");
  print_row(reporter, "get, 1 history entry", "BM_ExportGet/1", "BM_EngineGet/1");
  print_row(reporter, "get, 100 history entries", "BM_ExportGet/100", "BM_EngineGet/100");
  print_row(reporter, "exists", "BM_ExportExists", "BM_EngineExists");
  std::printf("\n-- the system calls that bound canonicalisation\n");
  for (const char* name : {"BM_SyscallFloor", "BM_EpollWaitNothingReady", "BM_EpollWaitOneReady", "BM_OpenAt2Close",
                           "BM_Realpath", "BM_CanonicalizePath/1", "BM_CanonicalizePath/2", "BM_CanonicalizePath/0",
                           "BM_CanonicalizeRelativePath"}) {
    auto t = reporter.times.find(name);
    if (t != reporter.times.end()) std::printf("%-26s %8.3f us\n", name, t->second);
  }
  const vorn::platform::PathCacheStats cache = vorn::platform::path_cache_stats();
  std::printf("path cache: %s, %zu entries, %zu watched directories, %llu hits\n",
              cache.enabled ? "on" : "off", cache.entries, cache.watches,
              static_cast<unsigned long long>(cache.hits));
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(work_dir(), ec);
  return 0;
}
