// The log database against its peers on the same operations in the same run:
//   append        one Float under a 16-byte key, without sync
//   append_sync   the same with a data sync after every entry
//   get_1         the current value of a key written once (100,000 keys, random order)
//   get_100       the current value of a key written 100 times (1,000 keys, writes interleaved)
//   replay        opening a log of 1,000,000 entries under distinct 16-byte keys
//   compact       compacting 500,000 entries (50,000 keys written 10 times each)
//   append_2proc  unsynced appends of one Float under a 16-byte key by two processes on one log
//                 at once, 50,000 each (each cycling over 25,000 keys of its own), from a common
//                 start to both done, as time per append of the pair; peers: "alone" (one process
//                 making the same 100,000 appends on a log of its own) and "two_logs" (the same two
//                 processes, each on a log of its own)
// Peers: "raw" (one write() per entry on a plain file, plus one fdatasync per entry for
// append_sync; for replay a buffered read of the same file walking the entry headers), "floor"
// for append (the raw write plus the least bookkeeping a keyed log needs: the clock, a lookup of
// the key in a flat table, its offset kept), LevelDB and LMDB when their packages are present.
//
// append_2proc is not a Google Benchmark: it forks processes, and runs before the others while
// this process is small. It runs unless --benchmark_filter excludes "append_2proc".
//
// Every benchmark is named "<operation>/<implementation>". Implementations that are not peers
// are subjects: a further group (for example the same operations through the C exports) is
// added by registering its functions under the same operation names with its own
// implementation name. After Google Benchmark's table the summary prints, per operation, each
// subject's time and its speed relative to every peer (peer time / subject time: 1.00x or more
// means at least as fast). Append, get and replay run in three interleaved rounds; the summary
// gives each benchmark's median round.
//
// Files go to $VORN_BENCH_DIR, or a fresh directory under the system's temporary directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "log/engine.h"
#include "platform/clock.h"

#ifdef VORN_HAVE_LEVELDB
#include <leveldb/db.h>
#include <leveldb/write_batch.h>
#endif
#ifdef VORN_HAVE_LMDB
#include <lmdb.h>
#endif

namespace {

namespace fs = std::filesystem;
using vorn::Atom;
using vorn::DbConfig;
using vorn::VornDB;

constexpr size_t kGetKeys = 100'000;
constexpr size_t kHistoryKeys = 1'000;
constexpr size_t kHistoryDepth = 100;
constexpr size_t kReplayEntries = 1'000'000;
constexpr size_t kCompactKeys = 50'000;
constexpr size_t kCompactDepth = 10;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "log_bench: %s\n", what.c_str());
  std::exit(1);
}

const fs::path& root() {
  static const fs::path dir = [] {
    const char* env = std::getenv("VORN_BENCH_DIR");
    fs::path d = env != nullptr ? fs::path(env) : fs::temp_directory_path() / ("vorn-log-bench-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// A fresh, empty path under the bench directory.
fs::path fresh(const std::string& name) {
  fs::path p = root() / name;
  fs::remove_all(p);
  return p;
}

// Distinct 16-byte keys.
const std::vector<std::string>& keys16(size_t n) {
  static std::map<size_t, std::vector<std::string>> cache;
  auto& v = cache[n];
  if (v.empty()) {
    v.reserve(n);
    char buf[32];
    for (size_t i = 0; i < n; ++i) {
      std::snprintf(buf, sizeof buf, "key:%012zu", i);
      v.emplace_back(buf, 16);
    }
  }
  return v;
}

// A fixed random visiting order of `n` indices.
const std::vector<uint32_t>& order(size_t n) {
  static std::map<size_t, std::vector<uint32_t>> cache;
  auto& v = cache[n];
  if (v.empty()) {
    v.resize(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint32_t>(i);
    std::shuffle(v.begin(), v.end(), std::mt19937(42));
  }
  return v;
}

// The stored form of a Float value, for the peers (the same 12 bytes the log stores).
std::string float_value(double v) {
  const std::vector<uint8_t> b = vorn::encode_atom(Atom::from_float(v));
  return std::string(b.begin(), b.end());
}

std::unique_ptr<VornDB> open_engine(const fs::path& path, DbConfig config = {}) {
  auto db = VornDB::with_config(path.string(), config);
  if (!db) die("open failed: " + db.error().message());
  return std::move(*db);
}

// ---------------------------------------------------------------------------------------------
// Datasets, each built once and shared by the benchmarks of all implementations.

// Calls put(key, value) for every write of a dataset, in order.
using Put = std::function<void(const std::string&, double)>;

void fill_get_1(const Put& put) {
  const auto& keys = keys16(kGetKeys);
  for (size_t i = 0; i < keys.size(); ++i) put(keys[i], static_cast<double>(i));
}

void fill_get_100(const Put& put) {
  const auto& keys = keys16(kHistoryKeys);
  for (size_t round = 0; round < kHistoryDepth; ++round) {
    for (size_t i = 0; i < keys.size(); ++i) put(keys[i], static_cast<double>(round));
  }
}

void fill_replay(const Put& put) {
  const auto& keys = keys16(kReplayEntries);
  for (size_t i = 0; i < keys.size(); ++i) put(keys[i], static_cast<double>(i));
}

void fill_compact(const Put& put) {
  const auto& keys = keys16(kCompactKeys);
  for (size_t round = 0; round < kCompactDepth; ++round) {
    for (size_t i = 0; i < keys.size(); ++i) put(keys[i], static_cast<double>(round * 7 + i));
  }
}

fs::path engine_dataset(const std::string& name, void (*fill)(const Put&)) {
  static std::map<std::string, fs::path> built;
  auto it = built.find(name);
  if (it != built.end()) return it->second;
  const fs::path path = fresh("engine-" + name + ".log");
  auto db = open_engine(path);
  fill([&](const std::string& k, double v) {
    if (!db->append(k, Atom::from_float(v))) die("append failed");
  });
  return built[name] = path;
}

// ---------------------------------------------------------------------------------------------
// The engine

void append_engine(benchmark::State& state, bool sync) {
  auto db = open_engine(fresh(sync ? "engine-append-sync.log" : "engine-append.log"), {.sync_on_write = sync});
  const auto& keys = keys16(kGetKeys);
  size_t i = 0;
  for (auto _ : state) {
    auto r = db->append(keys[i % keys.size()], Atom::from_float(static_cast<double>(i)));
    benchmark::DoNotOptimize(r);
    ++i;
  }
  state.SetItemsProcessed(static_cast<int64_t>(i));
}

void get_engine(benchmark::State& state, const std::string& dataset, void (*fill)(const Put&), size_t nkeys) {
  auto db = open_engine(engine_dataset(dataset, fill));
  const auto& keys = keys16(nkeys);
  const auto& visit = order(nkeys);
  size_t i = 0;
  for (auto _ : state) {
    auto r = db->get(keys[visit[i++ % nkeys]]);
    if (!r || !r->has_value()) die("get failed");
    benchmark::DoNotOptimize(r);
  }
}

void BM_AppendEngine(benchmark::State& state) { append_engine(state, false); }
void BM_AppendSyncEngine(benchmark::State& state) { append_engine(state, true); }
void BM_Get1Engine(benchmark::State& state) { get_engine(state, "get_1", fill_get_1, kGetKeys); }
void BM_Get100Engine(benchmark::State& state) { get_engine(state, "get_100", fill_get_100, kHistoryKeys); }

// Every replay benchmark opens its dataset once untimed before its timed opens: memory the
// process has not touched lately can cost far more on first touch than the work itself (on a
// virtual machine whose host took freed memory back, 64 MiB took 115 ms to touch, against 4 ms
// again at once), and the comparison is of the steady state.
void BM_ReplayEngine(benchmark::State& state) {
  const fs::path path = engine_dataset("replay", fill_replay);
  open_engine(path).reset();
  for (auto _ : state) {
    auto db = open_engine(path);
    state.PauseTiming();
    if (db->keys().size() != kReplayEntries) die("replay lost entries");
    db.reset();
    state.ResumeTiming();
  }
}

void BM_CompactEngine(benchmark::State& state) {
  const fs::path source = engine_dataset("compact", fill_compact);
  const fs::path work = fresh("engine-compact-work.log");
  for (auto _ : state) {
    state.PauseTiming();
    fs::copy_file(source, work, fs::copy_options::overwrite_existing);
    auto db = open_engine(work);
    state.ResumeTiming();
    if (!db->compact()) die("compact failed");
    state.PauseTiming();
    if (db->keys().size() != kCompactKeys) die("compaction lost keys");
    db.reset();
    state.ResumeTiming();
  }
}

// ---------------------------------------------------------------------------------------------
// Raw file peer: the floor a log append or replay can reach.

// A fresh file under the bench directory opened for appending.
int open_for_append(const std::string& name) {
  const fs::path path = fresh(name);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) die("open failed");
  return fd;
}

// The bytes of one log entry of a Float under a 16-byte key, timestamp 0; the key goes at 15.
using RawEntry = std::array<unsigned char, 15 + 16 + 12>;
RawEntry raw_entry() {
  RawEntry entry{};
  entry[8] = 16;
  entry[10] = 12;
  const std::string value = float_value(1.0);
  std::memcpy(entry.data() + 31, value.data(), 12);
  return entry;
}

void append_raw(benchmark::State& state, bool sync) {
  const int fd = open_for_append(sync ? "raw-append-sync" : "raw-append");
  const auto& keys = keys16(kGetKeys);
  RawEntry entry = raw_entry();
  size_t i = 0;
  for (auto _ : state) {
    std::memcpy(entry.data() + 15, keys[i++ % keys.size()].data(), 16);
    if (::write(fd, entry.data(), entry.size()) != static_cast<ssize_t>(entry.size())) die("write failed");
    if (sync && ::fdatasync(fd) != 0) die("fdatasync failed");
  }
  ::close(fd);
}

// The least any keyed log does per append besides its write: read the wall clock for the entry,
// find the key among those written so far (a flat table of 16-byte keys, sized once, inserting
// the new ones) and keep the new entry's offset there. What the engine takes beyond this loop is
// its own overhead; what this loop takes beyond "raw" is the machine's price of the bookkeeping.
void BM_AppendFloor(benchmark::State& state) {
  const int fd = open_for_append("floor-append");
  const auto& keys = keys16(kGetKeys);
  struct Slot {
    char key[16];
    uint64_t offset;
    bool used;
  };
  std::vector<Slot> table(size_t{1} << 18);  // at most 100,000 keys: under half full
  const size_t mask = table.size() - 1;
  RawEntry entry = raw_entry();
  uint64_t offset = 0;
  size_t i = 0;
  for (auto _ : state) {
    const char* key = keys[i++ % keys.size()].data();
    const uint64_t now = vorn::platform::wall_clock_micros();
    std::memcpy(entry.data(), &now, 8);
    uint64_t a;
    uint64_t b;
    std::memcpy(&a, key, 8);
    std::memcpy(&b, key + 8, 8);
    const uint64_t h = ((a * 0x9E3779B97F4A7C15ull) ^ b) * 0xC2B2AE3D27D4EB4Full;
    size_t at = static_cast<size_t>(h >> 40) & mask;
    while (table[at].used && std::memcmp(table[at].key, key, 16) != 0) at = (at + 1) & mask;
    std::memcpy(entry.data() + 15, key, 16);
    if (::write(fd, entry.data(), entry.size()) != static_cast<ssize_t>(entry.size())) die("write failed");
    Slot& slot = table[at];
    if (!slot.used) {
      std::memcpy(slot.key, key, 16);
      slot.used = true;
    }
    slot.offset = offset;
    offset += entry.size();
  }
  benchmark::DoNotOptimize(table.data());
  ::close(fd);
}

void BM_AppendRaw(benchmark::State& state) { append_raw(state, false); }
void BM_AppendSyncRaw(benchmark::State& state) { append_raw(state, true); }

// Reads the replay dataset in 1 MiB pieces and walks its headers: no map, no key copies.
void walk_raw(const fs::path& path, std::vector<unsigned char>& buf) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open failed");
  uint64_t entries = 0;
  size_t have = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buf.data() + have, buf.size() - have);
    if (got < 0) die("read failed");
    if (got == 0) break;
    have += static_cast<size_t>(got);
    size_t at = 0;
    while (have - at >= 15) {
      const uint16_t key_len = static_cast<uint16_t>(buf[at + 8] | buf[at + 9] << 8);
      uint32_t val_len;
      std::memcpy(&val_len, &buf[at + 10], 4);
      const size_t size = 15 + key_len + val_len;
      if (have - at < size) break;
      at += size;
      ++entries;
    }
    std::memmove(buf.data(), buf.data() + at, have - at);
    have -= at;
  }
  ::close(fd);
  if (entries != kReplayEntries) die("raw replay miscounted");
}

void BM_ReplayRaw(benchmark::State& state) {
  const fs::path path = engine_dataset("replay", fill_replay);
  std::vector<unsigned char> buf(1 << 20);
  walk_raw(path, buf);
  for (auto _ : state) walk_raw(path, buf);
}

// ---------------------------------------------------------------------------------------------
// LevelDB

#ifdef VORN_HAVE_LEVELDB
std::unique_ptr<leveldb::DB> open_leveldb(const fs::path& dir) {
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* db = nullptr;
  const leveldb::Status st = leveldb::DB::Open(options, dir.string(), &db);
  if (!st.ok()) die("leveldb open: " + st.ToString());
  return std::unique_ptr<leveldb::DB>(db);
}

fs::path leveldb_dataset(const std::string& name, void (*fill)(const Put&)) {
  static std::map<std::string, fs::path> built;
  auto it = built.find(name);
  if (it != built.end()) return it->second;
  const fs::path dir = fresh("leveldb-" + name);
  auto db = open_leveldb(dir);
  fill([&](const std::string& k, double v) {
    if (!db->Put(leveldb::WriteOptions(), k, float_value(v)).ok()) die("leveldb put failed");
  });
  return built[name] = dir;
}

void append_leveldb(benchmark::State& state, bool sync) {
  auto db = open_leveldb(fresh(sync ? "leveldb-append-sync" : "leveldb-append"));
  leveldb::WriteOptions options;
  options.sync = sync;
  const auto& keys = keys16(kGetKeys);
  size_t i = 0;
  for (auto _ : state) {
    if (!db->Put(options, keys[i % keys.size()], float_value(static_cast<double>(i))).ok()) die("put failed");
    ++i;
  }
}

void get_leveldb(benchmark::State& state, const std::string& dataset, void (*fill)(const Put&), size_t nkeys) {
  auto db = open_leveldb(leveldb_dataset(dataset, fill));
  const auto& keys = keys16(nkeys);
  const auto& visit = order(nkeys);
  std::string value;
  size_t i = 0;
  for (auto _ : state) {
    if (!db->Get(leveldb::ReadOptions(), keys[visit[i++ % nkeys]], &value).ok()) die("get failed");
    benchmark::DoNotOptimize(value);
  }
}

void BM_AppendLevelDB(benchmark::State& state) { append_leveldb(state, false); }
void BM_AppendSyncLevelDB(benchmark::State& state) { append_leveldb(state, true); }
void BM_Get1LevelDB(benchmark::State& state) { get_leveldb(state, "get_1", fill_get_1, kGetKeys); }
void BM_Get100LevelDB(benchmark::State& state) { get_leveldb(state, "get_100", fill_get_100, kHistoryKeys); }

void BM_ReplayLevelDB(benchmark::State& state) {
  const fs::path dir = leveldb_dataset("replay", fill_replay);
  open_leveldb(dir).reset();
  for (auto _ : state) {
    auto db = open_leveldb(dir);
    benchmark::DoNotOptimize(db.get());
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
}

void BM_CompactLevelDB(benchmark::State& state) {
  const fs::path source = leveldb_dataset("compact", fill_compact);
  const fs::path work = fresh("leveldb-compact-work");
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(work);
    fs::copy(source, work, fs::copy_options::recursive);
    auto db = open_leveldb(work);
    state.ResumeTiming();
    db->CompactRange(nullptr, nullptr);
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
}
#endif

// ---------------------------------------------------------------------------------------------
// LMDB

#ifdef VORN_HAVE_LMDB
struct Lmdb {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  ~Lmdb() {
    if (env != nullptr) mdb_env_close(env);
  }
};

void check_mdb(int rc, const char* what) {
  if (rc != 0) die(std::string("lmdb ") + what + ": " + mdb_strerror(rc));
}

std::unique_ptr<Lmdb> open_lmdb(const fs::path& dir, unsigned flags = 0) {
  fs::create_directories(dir);
  auto db = std::make_unique<Lmdb>();
  check_mdb(mdb_env_create(&db->env), "env_create");
  check_mdb(mdb_env_set_mapsize(db->env, size_t{4} << 30), "set_mapsize");
  check_mdb(mdb_env_open(db->env, dir.c_str(), flags, 0664), "env_open");
  MDB_txn* txn = nullptr;
  check_mdb(mdb_txn_begin(db->env, nullptr, 0, &txn), "txn_begin");
  check_mdb(mdb_dbi_open(txn, nullptr, 0, &db->dbi), "dbi_open");
  check_mdb(mdb_txn_commit(txn), "txn_commit");
  return db;
}

void lmdb_put(Lmdb& db, const std::string& key, const std::string& value) {
  MDB_txn* txn = nullptr;
  check_mdb(mdb_txn_begin(db.env, nullptr, 0, &txn), "txn_begin");
  MDB_val k{key.size(), const_cast<char*>(key.data())};
  MDB_val v{value.size(), const_cast<char*>(value.data())};
  check_mdb(mdb_put(txn, db.dbi, &k, &v, 0), "put");
  check_mdb(mdb_txn_commit(txn), "commit");
}

fs::path lmdb_dataset(const std::string& name, void (*fill)(const Put&)) {
  static std::map<std::string, fs::path> built;
  auto it = built.find(name);
  if (it != built.end()) return it->second;
  const fs::path dir = fresh("lmdb-" + name);
  auto db = open_lmdb(dir, MDB_NOSYNC);
  // One transaction per 10,000 writes: building the dataset is not what is measured.
  MDB_txn* txn = nullptr;
  size_t n = 0;
  fill([&](const std::string& k, double v) {
    if (txn == nullptr) check_mdb(mdb_txn_begin(db->env, nullptr, 0, &txn), "txn_begin");
    const std::string value = float_value(v);
    MDB_val key{k.size(), const_cast<char*>(k.data())};
    MDB_val val{value.size(), const_cast<char*>(value.data())};
    check_mdb(mdb_put(txn, db->dbi, &key, &val, 0), "put");
    if (++n % 10'000 == 0) {
      check_mdb(mdb_txn_commit(txn), "commit");
      txn = nullptr;
    }
  });
  if (txn != nullptr) check_mdb(mdb_txn_commit(txn), "commit");
  check_mdb(mdb_env_sync(db->env, 1), "sync");
  return built[name] = dir;
}

void append_lmdb(benchmark::State& state, bool sync) {
  auto db = open_lmdb(fresh(sync ? "lmdb-append-sync" : "lmdb-append"), sync ? 0 : MDB_NOSYNC);
  const auto& keys = keys16(kGetKeys);
  size_t i = 0;
  for (auto _ : state) {
    lmdb_put(*db, keys[i % keys.size()], float_value(static_cast<double>(i)));
    ++i;
  }
}

void get_lmdb(benchmark::State& state, const std::string& dataset, void (*fill)(const Put&), size_t nkeys) {
  auto db = open_lmdb(lmdb_dataset(dataset, fill));
  const auto& keys = keys16(nkeys);
  const auto& visit = order(nkeys);
  MDB_txn* txn = nullptr;
  check_mdb(mdb_txn_begin(db->env, nullptr, MDB_RDONLY, &txn), "txn_begin");
  mdb_txn_reset(txn);
  size_t i = 0;
  for (auto _ : state) {
    check_mdb(mdb_txn_renew(txn), "txn_renew");
    const std::string& key = keys[visit[i++ % nkeys]];
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    MDB_val v{};
    check_mdb(mdb_get(txn, db->dbi, &k, &v), "get");
    std::string value(static_cast<const char*>(v.mv_data), v.mv_size);
    benchmark::DoNotOptimize(value);
    mdb_txn_reset(txn);
  }
  mdb_txn_abort(txn);
}

void BM_AppendLmdb(benchmark::State& state) { append_lmdb(state, false); }
void BM_AppendSyncLmdb(benchmark::State& state) { append_lmdb(state, true); }
void BM_Get1Lmdb(benchmark::State& state) { get_lmdb(state, "get_1", fill_get_1, kGetKeys); }
void BM_Get100Lmdb(benchmark::State& state) { get_lmdb(state, "get_100", fill_get_100, kHistoryKeys); }

void BM_ReplayLmdb(benchmark::State& state) {
  const fs::path dir = lmdb_dataset("replay", fill_replay);
  open_lmdb(dir).reset();
  for (auto _ : state) {
    auto db = open_lmdb(dir);
    benchmark::DoNotOptimize(db.get());
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
}

// LMDB's compaction is a compacting copy of the environment.
void BM_CompactLmdb(benchmark::State& state) {
  auto db = open_lmdb(lmdb_dataset("compact", fill_compact));
  const fs::path target = fresh("lmdb-compact-copy");
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(target);
    fs::create_directories(target);
    state.ResumeTiming();
    check_mdb(mdb_env_copy2(db->env, target.c_str(), MDB_CP_COMPACT), "copy2");
  }
}
#endif

// ---------------------------------------------------------------------------------------------
// Two processes appending at once

constexpr size_t kProcAppends = 50'000;  // per process of a pair; "alone" makes both shares
constexpr size_t kProcKeys = 25'000;      // per process of a pair, each cycled over
constexpr int kProcRounds = 3;
static_assert(kProcAppends % kProcKeys == 0);

// The 16-byte keys of share `p` ("p0:key:000000042"); the two shares have none in common.
const std::vector<std::string>& share_keys(int p) {
  static std::array<std::vector<std::string>, 2> keys;
  auto& v = keys.at(static_cast<size_t>(p));
  if (v.empty()) {
    v.reserve(kProcKeys);
    char buf[32];
    for (size_t i = 0; i < kProcKeys; ++i) {
      std::snprintf(buf, sizeof buf, "p%d:key:%09zu", p, i);
      v.emplace_back(buf, 16);
    }
  }
  return v;
}

// One process's work: the log it opens and the shares it appends. Append i of share p puts the
// Float i under share_keys(p)[i % kProcKeys]; a process with both shares alternates them.
struct ProcJob {
  fs::path log;
  std::vector<int> shares;
};

bool append_shares(VornDB& db, const std::vector<int>& shares) {
  std::vector<const std::vector<std::string>*> keys;
  for (int p : shares) keys.push_back(&share_keys(p));
  for (size_t i = 0; i < kProcAppends; ++i) {
    for (const auto* k : keys) {
      if (!db.append((*k)[i % kProcKeys], Atom::from_float(static_cast<double>(i)))) return false;
    }
  }
  return true;
}

// The last value of every key of the shares is there: no append of either process was lost or
// landed over another's.
void check_shares(const fs::path& log, const std::vector<int>& shares) {
  auto db = open_engine(log);
  if (db->keys().size() != shares.size() * kProcKeys) die("append_2proc: " + log.filename().string() + " lost keys");
  for (int p : shares) {
    const auto& keys = share_keys(p);
    for (size_t j = 0; j < kProcKeys; ++j) {
      const auto v = db->get(keys[j]);
      const double last = static_cast<double>(kProcAppends - kProcKeys + j);
      if (!v || !v->has_value() || !(*v)->is_float() || (*v)->as_float() != last) {
        die("append_2proc: " + log.filename().string() + " lost the last value of " + keys[j]);
      }
    }
  }
}

// Reads up to `n` one-byte signals; fewer means every writer closed its end first.
size_t read_signals(int fd, size_t n) {
  size_t got = 0;
  char buf[8];
  while (got < n) {
    const ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// In a child: opens its log, signals ready, waits for the start (the parent closes the start
// pipe), appends, signals done. The exit status says which step failed.
int run_child(const ProcJob& job, int ready, int start, int done) {
  auto db = VornDB::with_config(job.log.string(), DbConfig{});
  if (!db) return 2;
  const char c = 1;
  if (::write(ready, &c, 1) != 1) return 3;
  ::close(ready);
  char buf;
  ssize_t r;
  while ((r = ::read(start, &buf, 1)) < 0 && errno == EINTR) {
  }
  if (!append_shares(**db, job.shares)) return 4;
  if (::write(done, &c, 1) != 1) return 5;
  return 0;
}

// Runs one child per job at once (each opens its log before the start) and returns the wall
// time in nanoseconds from the common start to the last child's done signal.
double run_procs(const std::vector<ProcJob>& jobs) {
  int ready[2];
  int start[2];
  int done[2];
  if (::pipe(ready) != 0 || ::pipe(start) != 0 || ::pipe(done) != 0) die("pipe failed");
  std::fflush(stdout);
  std::fflush(stderr);
  std::vector<pid_t> pids;
  for (const ProcJob& job : jobs) {
    const pid_t pid = ::fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
      ::close(ready[0]);
      ::close(start[1]);
      ::close(done[0]);
      ::_exit(run_child(job, ready[1], start[0], done[1]));
    }
    pids.push_back(pid);
  }
  ::close(ready[1]);
  ::close(start[0]);
  ::close(done[1]);
  // Waits for every child; returns the first failing child's status (run_child's codes), or 0.
  const auto reap = [&](bool kill) {
    int failed = 0;
    for (const pid_t pid : pids) {
      if (kill) ::kill(pid, SIGKILL);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (failed == 0 && status != 0) failed = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return failed;
  };
  if (read_signals(ready[0], jobs.size()) != jobs.size()) {
    die("append_2proc: a child could not open its log (status " + std::to_string(reap(true)) + ")");
  }
  const auto t0 = std::chrono::steady_clock::now();
  ::close(start[1]);
  const size_t finished = read_signals(done[0], jobs.size());
  const auto t1 = std::chrono::steady_clock::now();
  ::close(ready[0]);
  ::close(done[0]);
  const int failed = reap(false);
  if (failed != 0 || finished != jobs.size()) {
    die("append_2proc: a child failed (status " + std::to_string(failed) + ")");
  }
  return std::chrono::duration<double, std::nano>(t1 - t0).count();
}

// Time per append of all 2 * kProcAppends, the median of kProcRounds interleaved rounds.
struct ProcTimes {
  double two_on_one_ns = 0;
  double alone_ns = 0;
  double two_logs_ns = 0;
};

bool procs_selected() {
  std::string filter = benchmark::GetBenchmarkFilter();
  if (filter.empty() || filter == "." || filter == "all") return true;
  const bool negative = filter[0] == '-';
  if (negative) filter.erase(0, 1);
  try {
    return std::regex_search("append_2proc/engine", std::regex(filter, std::regex::extended)) != negative;
  } catch (const std::regex_error&) {
    return false;
  }
}

ProcTimes measure_procs() {
  share_keys(0);
  share_keys(1);
  std::array<std::vector<double>, 3> runs;  // two on one log, alone, two on two logs
  for (int round = 0; round < kProcRounds; ++round) {
    // Every log is created (opened and closed) by this process before the children start.
    const auto create = [](const std::string& name) {
      const fs::path path = fresh(name);
      open_engine(path).reset();
      return path;
    };
    const fs::path one = create("procs-one.log");
    const fs::path alone = create("procs-alone.log");
    const fs::path own0 = create("procs-own-0.log");
    const fs::path own1 = create("procs-own-1.log");
    const double total = 2.0 * kProcAppends;
    runs[1].push_back(run_procs({{alone, {0, 1}}}) / total);
    runs[0].push_back(run_procs({{one, {0}}, {one, {1}}}) / total);
    runs[2].push_back(run_procs({{own0, {0}}, {own1, {1}}}) / total);
    if (round == 0) {
      check_shares(one, {0, 1});
      check_shares(alone, {0, 1});
      check_shares(own0, {0});
      check_shares(own1, {1});
    }
    for (const fs::path& p : {one, alone, own0, own1}) fs::remove(p);
  }
  for (auto& r : runs) std::sort(r.begin(), r.end());
  const size_t mid = (kProcRounds - 1) / 2;
  return {runs[0][mid], runs[1][mid], runs[2][mid]};
}

// ---------------------------------------------------------------------------------------------
// Registration and the summary

const std::set<std::string> kPeers = {"raw", "floor", "leveldb", "lmdb"};
constexpr int kRounds = 3;

void register_all() {
  using Fn = void (*)(benchmark::State&);
  struct Entry {
    const char* name;
    Fn fn;
    int64_t iterations;  // 0: Google Benchmark's own choice
  };
  std::vector<Entry> entries = {
      {"append/engine", BM_AppendEngine, 0},
      {"append/raw", BM_AppendRaw, 0},
      {"append/floor", BM_AppendFloor, 0},
      {"append_sync/engine", BM_AppendSyncEngine, 0},
      {"append_sync/raw", BM_AppendSyncRaw, 0},
      {"get_1/engine", BM_Get1Engine, 0},
      {"get_100/engine", BM_Get100Engine, 0},
      {"replay/engine", BM_ReplayEngine, 3},
      {"replay/raw", BM_ReplayRaw, 3},
      {"compact/engine", BM_CompactEngine, 3},
  };
#ifdef VORN_HAVE_LEVELDB
  entries.insert(entries.end(), {
                                    {"append/leveldb", BM_AppendLevelDB, 0},
                                    {"append_sync/leveldb", BM_AppendSyncLevelDB, 0},
                                    {"get_1/leveldb", BM_Get1LevelDB, 0},
                                    {"get_100/leveldb", BM_Get100LevelDB, 0},
                                    {"replay/leveldb", BM_ReplayLevelDB, 3},
                                    {"compact/leveldb", BM_CompactLevelDB, 3},
                                });
#endif
#ifdef VORN_HAVE_LMDB
  entries.insert(entries.end(), {
                                    {"append/lmdb", BM_AppendLmdb, 0},
                                    {"append_sync/lmdb", BM_AppendSyncLmdb, 0},
                                    {"get_1/lmdb", BM_Get1Lmdb, 0},
                                    {"get_100/lmdb", BM_Get100Lmdb, 0},
                                    {"replay/lmdb", BM_ReplayLmdb, 3},
                                    {"compact/lmdb", BM_CompactLmdb, 3},
                                });
#endif
  // Operations in a fixed order, each implementation of an operation side by side. Append, get
  // and replay run in interleaved rounds (every implementation once per round), and the summary
  // takes each one's median round: a slow spell of the machine then lands on one round of every
  // side rather than on all rounds of one.
  const std::vector<std::string> ops = {"append", "append_sync", "get_1", "get_100", "replay", "compact"};
  for (const std::string& op : ops) {
    const int rounds = op == "append_sync" || op == "compact" ? 1 : kRounds;
    for (int round = 0; round < rounds; ++round) {
      for (const Entry& e : entries) {
        const std::string name = e.name;
        if (name.substr(0, name.find('/')) != op) continue;
        auto* b = benchmark::RegisterBenchmark(e.name, e.fn);
        if (op == "replay" || op == "compact") b->Unit(benchmark::kMillisecond);
        if (e.iterations > 0) b->Iterations(e.iterations);
        b->UseRealTime();
      }
    }
  }
}

// Keeps every run's times for the summary while the console shows the usual table.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  struct Times {
    double real_ns = 0;
    double cpu_ns = 0;
  };
  // Every run of one benchmark (rounds, repetitions) is kept; the summary takes the run of
  // median real time. Aggregate rows are only shown.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0 || run.run_type != Run::RT_Iteration) continue;
      const double n = static_cast<double>(run.iterations);
      runs_[run.run_name.function_name].push_back({run.real_accumulated_time * 1e9 / n, run.cpu_accumulated_time * 1e9 / n});
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, Times> times() const {
    std::map<std::string, Times> out;
    for (auto [name, all] : runs_) {
      std::sort(all.begin(), all.end(), [](const Times& a, const Times& b) { return a.real_ns < b.real_ns; });
      out[name] = all[(all.size() - 1) / 2];
    }
    return out;
  }

 private:
  std::map<std::string, std::vector<Times>> runs_;
};

std::string human(double ns) {
  char buf[32];
  if (ns >= 1e6) {
    std::snprintf(buf, sizeof buf, "%.1f ms", ns / 1e6);
  } else if (ns >= 1e3) {
    std::snprintf(buf, sizeof buf, "%.2f us", ns / 1e3);
  } else {
    std::snprintf(buf, sizeof buf, "%.0f ns", ns);
  }
  return buf;
}

// Appends per second at `ns` per append.
std::string rate(double ns) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f M/s", 1e3 / ns);
  return buf;
}

// One summary line per subject of `op`: its time and its ratio to every peer.
void print_op(const std::string& op, const std::map<std::string, SummaryReporter::Times>& impls) {
  for (const auto& [impl, t] : impls) {
    if (kPeers.count(impl) != 0) continue;
    std::printf("%-12s %-8s %10s", op.c_str(), impl.c_str(), human(t.real_ns).c_str());
    if (op == "replay") std::printf(" (cpu %s)", human(t.cpu_ns).c_str());
    for (const auto& [peer, pt] : impls) {
      if (kPeers.count(peer) == 0) continue;
      std::printf("   %s %s: %.2fx", peer.c_str(), human(pt.real_ns).c_str(), pt.real_ns / t.real_ns);
    }
    std::printf("\n");
  }
}

void print_summary(const std::map<std::string, SummaryReporter::Times>& times, const std::optional<ProcTimes>& procs) {
  // benchmark name "op/impl" (Google Benchmark may append "/iterations:N/real_time").
  std::map<std::string, std::map<std::string, SummaryReporter::Times>> by_op;
  std::vector<std::string> op_order;
  for (const auto& [name, t] : times) {
    const size_t slash = name.find('/');
    const std::string op = name.substr(0, slash);
    std::string impl = name.substr(slash + 1);
    impl = impl.substr(0, impl.find('/'));
    by_op[op][impl] = t;
  }
  std::printf("\nSummary: time per operation; ratio = peer time / subject time (1.00x or more: at least as fast)\n");
  for (const char* op : {"append", "append_sync", "get_1", "get_100", "replay", "compact"}) {
    auto it = by_op.find(op);
    if (it != by_op.end()) print_op(op, it->second);
    if (std::string(op) == "append" && procs) {
      const ProcTimes& t = *procs;
      std::printf("%-12s %-8s %10s (%s)   alone %s (%s): %.2fx   two_logs %s (%s): %.2fx\n", "append_2proc", "engine",
                  human(t.two_on_one_ns).c_str(), rate(t.two_on_one_ns).c_str(), human(t.alone_ns).c_str(),
                  rate(t.alone_ns).c_str(), t.alone_ns / t.two_on_one_ns, human(t.two_logs_ns).c_str(),
                  rate(t.two_logs_ns).c_str(), t.two_logs_ns / t.two_on_one_ns);
    }
  }

  // The figures the log's speed is held to, each beside its peer from this run.
  const auto find = [&](const char* op, const char* impl) -> const SummaryReporter::Times* {
    auto o = by_op.find(op);
    if (o == by_op.end()) return nullptr;
    auto i = o->second.find(impl);
    return i == o->second.end() ? nullptr : &i->second;
  };
  std::printf("\nTargets (figures from the summary above):\n");
  const auto* append = find("append", "engine");
  const auto* floor = find("append", "floor");
  if (append != nullptr && floor != nullptr) {
    std::printf("  append alone               %s (%.2fx the floor's time, %s); at most 1.10x the previous "
                "engine's time, the two run back to back\n",
                human(append->real_ns).c_str(), append->real_ns / floor->real_ns, human(floor->real_ns).c_str());
  }
  if (procs) {
    std::printf("  two processes on one log   %.2fx the appends per second of one alone (%s against %s); at least "
                "0.60x\n",
                procs->alone_ns / procs->two_on_one_ns, rate(procs->two_on_one_ns).c_str(),
                rate(procs->alone_ns).c_str());
  }
  const auto* opened = find("replay", "engine");
  const auto* read_through = find("replay", "raw");
  if (opened != nullptr && read_through != nullptr) {
    std::printf("  open of 1,000,000 entries  %.2fx the time of one read of the file (%s against %s); at most 3.00x\n",
                opened->real_ns / read_through->real_ns, human(opened->real_ns).c_str(),
                human(read_through->real_ns).c_str());
  }
}

}  // namespace

// What first touches of fresh memory cost on this machine now. An open builds its index in
// fresh memory (about 40 MiB for the replay dataset), while the raw read reuses one buffer: on a
// virtual machine whose host takes back memory the guest freed, memory touched again after a
// pause can cost many times what memory touched again at once costs, and the replay ratio moves
// with it.
double touch_ms(size_t bytes) {
  const auto start = std::chrono::steady_clock::now();
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) die("mmap failed");
  (void)::madvise(p, bytes, MADV_HUGEPAGE);
  std::memset(p, 1, bytes);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  ::munmap(p, bytes);
  return ms;
}

void print_fresh_memory() {
  constexpr size_t kBytes = size_t{56} << 20;
  const double first = touch_ms(kBytes);
  const double again = touch_ms(kBytes);
  ::sleep(3);
  const double after_pause = touch_ms(kBytes);
  std::printf("fresh memory: 56 MiB touched in %.1f ms, %.1f ms again at once, %.1f ms after 3 s idle\n", first, again,
              after_pause);
}

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::optional<ProcTimes> procs;
  if (procs_selected()) procs = measure_procs();
  register_all();
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_summary(reporter.times(), procs);
  print_fresh_memory();
  benchmark::Shutdown();
  if (std::getenv("VORN_BENCH_DIR") == nullptr) {
    std::error_code ec;
    fs::remove_all(root(), ec);
  }
  return 0;
}
