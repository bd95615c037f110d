// Key/value families of the crash driver: every value type, deletes and float batches with
// writes synced and not synced, a loop of writes and compactions, two processes appending to one
// log at once, and several processes on one log in the roles that remove, rewrite or search
// bytes: writers killed at random, a process that keeps opening it, values of 1-4 MiB, of small
// integers and of stored backups (the bytes of entries of the same keys) in progress when a
// writer dies, dead pieces (the fronts of writers that die inside their write, holding the lock),
// a compaction beside an idle holder, and writers whose wall clocks read 1970, 2150 or jump back.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "crash_family.h"
#include "crash_values.h"
#include "vorndb/vorndb.h"

namespace vorn_crash {
namespace {

// LargeBytes (1-4 MiB), Labels (int32 labels 0-100, mostly 0) and Backup (1-64 KiB) and
// LargeBackup (0.5-3 MiB) of entries of the run's keys are bytes values too.
enum class KvKind {
  Float, Batch, Int, Text, Bytes, Vector, Delete, Compact, Reopen, LargeBytes, Labels, Backup, LargeBackup
};

struct KvOp {
  KvKind kind;
  char type;  // the key's type letter: f (floats), i, t, b, v
  std::string key;
};

constexpr int kKeysPerType = 12;
constexpr uint64_t kLaterBase = 1000000000;  // sequence numbers of the verifier's later writes
// The processes of one run of a family of several processes on one log, at most (the driver keeps
// operation numbers below 1,000,000).
constexpr uint64_t kSlots = 9;

KvOp kv_op(uint64_t seed, uint64_t seq, bool compaction, bool reopen) {
  Rng r = Rng::for_op(seed, seq);
  const uint64_t roll = r.below(100);
  KvKind kind;
  if (roll < 22) kind = KvKind::Float;
  else if (roll < 32) kind = KvKind::Batch;
  else if (roll < 46) kind = KvKind::Int;
  else if (roll < 60) kind = KvKind::Text;
  else if (roll < 72) kind = KvKind::Bytes;
  else if (roll < 84) kind = KvKind::Vector;
  else if (roll < 94) kind = KvKind::Delete;
  else if (compaction && roll < 99) kind = KvKind::Compact;
  else if (reopen && roll == 99) kind = KvKind::Reopen;
  else kind = KvKind::Float;
  static const char kTypes[] = {'f', 'i', 't', 'b', 'v'};
  char type = 'f';
  switch (kind) {
    case KvKind::Float:
    case KvKind::Batch: type = 'f'; break;
    case KvKind::Int: type = 'i'; break;
    case KvKind::Text: type = 't'; break;
    case KvKind::Bytes: type = 'b'; break;
    case KvKind::Vector: type = 'v'; break;
    case KvKind::Delete: type = kTypes[r.below(5)]; break;
    default: return {kind, 0, ""};
  }
  return {kind, type, std::string(1, type) + std::to_string(r.below(kKeysPerType))};
}

// Spans and instants in nanoseconds; k2024 and the others are 1 January of that year, 00:00 UTC.
constexpr int64_t kSecond = 1000000000;
constexpr int64_t kHour = 3600 * kSecond;
constexpr int64_t kDay = 24 * kHour;
constexpr int64_t kYear = 31556952 * kSecond;  // a mean Gregorian year
constexpr int64_t k2024 = 1704067200 * kSecond;
constexpr int64_t k2050 = 2524608000 * kSecond;
constexpr int64_t k2150 = 5680281600 * kSecond;

// A stored backup: the bytes of another log of the run's keys (those of every slot, and one of
// each type that no operation writes), whole entries as the library writes them up to about
// `size` bytes, holding values that no operation writes (negative floats, texts that begin
// "backup"), deletes and dead marks among them, and now and then a value of 4-64 KiB. The
// entries' times are of 2024-2025, of 1970, of 2150, zero, or each entry's its own. `starts`
// receives the offset of each entry.
std::string stored_backup(uint64_t seed, uint64_t seq, size_t size, std::vector<size_t>* starts = nullptr) {
  static const char kTypes[] = {'f', 'i', 't', 'b', 'v'};
  Rng r = Rng::for_op(seed ^ 0xbac0, seq);
  const uint64_t times = r.below(5);
  const uint64_t today = static_cast<uint64_t>(k2024 / 1000) + r.below(2 * 365 * kDay / 1000);
  std::string out;
  for (uint64_t j = 0; out.size() < size; ++j) {
    if (starts != nullptr) starts->push_back(out.size());
    uint64_t time = 0;
    switch (times == 4 ? r.below(4) : times) {
      case 0: time = today + j; break;
      case 1: time = static_cast<uint64_t>(kHour / 1000) + j; break;
      case 2: time = static_cast<uint64_t>(k2150 / 1000) + j; break;
      default: break;
    }
    if (r.below(50) == 0) {
      // A dead mark: no key, the tombstone flag, and bytes of whatever was there.
      std::string mark = log_entry(time, "", Value::of_bytes(std::string(r.below(100), '\x5a')));
      mark[14] = 4;
      out += mark;
      continue;
    }
    const char type = kTypes[r.below(5)];
    const std::string key = "w" + std::to_string(r.below(kSlots)) + type + std::to_string(r.below(kKeysPerType + 1));
    Value v = Value::absent();
    if (r.below(10) != 0) {
      switch (type) {
        case 'f': v = Value::of_float(-float_value(seq, j)); break;
        case 'i': v = Value::of_int(static_cast<int64_t>(mix(seed ^ mix(seq ^ (j << 32))))); break;
        case 't': v = Value::of_text("backup " + std::to_string(j) + text_value(seq, r.below(100))); break;
        case 'b': {
          std::string b(r.below(16) == 0 ? 4096 + r.below(60 * 1024) : r.below(200), '\0');
          for (char& c : b) c = static_cast<char>(r.next());
          v = Value::of_bytes(std::move(b));
          break;
        }
        default: {
          std::vector<float> x(r.below(40));
          for (float& f : x) f = r.unit();
          v = Value::of_vector(std::move(x));
        }
      }
    }
    out += log_entry(time, key, v);
  }
  return out;
}

// The values an operation writes; a batch writes several, the last one is the key's value.
std::vector<Value> values_of(uint64_t seed, uint64_t seq, const KvOp& op) {
  Rng r = Rng::for_op(seed ^ 0x5a5a, seq);
  switch (op.kind) {
    case KvKind::Float: return {Value::of_float(float_value(seq, 0))};
    case KvKind::Batch: {
      std::vector<Value> out;
      const uint64_t n = 1 + r.below(12);
      for (uint64_t j = 0; j < n; ++j) out.push_back(Value::of_float(float_value(seq, j)));
      return out;
    }
    case KvKind::Int: return {Value::of_int(static_cast<int64_t>(mix(seq ^ seed)))};
    case KvKind::Text: return {Value::of_text(text_value(seq, r.below(300)))};
    case KvKind::Bytes: {
      std::string b(r.below(400), '\0');
      for (char& c : b) c = static_cast<char>(r.next());
      return {Value::of_bytes(std::move(b))};
    }
    case KvKind::Vector: return {Value::of_vector(vector_of(seed, seq, static_cast<uint16_t>(r.below(40))))};
    case KvKind::Delete: return {Value::absent()};
    case KvKind::LargeBytes: {
      std::string b((size_t{1} << 20) + r.below(size_t{3} << 20), '\0');
      for (size_t i = 0; i < b.size(); i += 8) {
        const uint64_t word = r.next();
        std::memcpy(&b[i], &word, std::min<size_t>(8, b.size() - i));
      }
      return {Value::of_bytes(std::move(b))};
    }
    case KvKind::Labels: {
      // As a segmentation mask: runs of background (0) and of one label. Such bytes are full of
      // runs that pass for entry headers (a zero timestamp, a small key length).
      std::string b(size_t{1024} << r.below(8), '\0');
      int32_t label = 0;
      for (size_t i = 0; i < b.size(); i += 4) {
        if (r.below(8) == 0) label = r.below(3) == 0 ? static_cast<int32_t>(r.below(101)) : 0;
        std::memcpy(&b[i], &label, 4);
      }
      return {Value::of_bytes(std::move(b))};
    }
    case KvKind::Backup: return {Value::of_bytes(stored_backup(seed, seq, size_t{1024} << r.below(7)))};
    case KvKind::LargeBackup:
      return {Value::of_bytes(stored_backup(seed, seq, (size_t{1} << 19) + r.below(size_t{5} << 19)))};
    default: return {};
  }
}

// Runs one key/value operation on the log at `path`.
Value read_kv(const std::string& path, const std::string& key, char type);

Outcome run_kv(const std::string& path, const KvOp& op, const std::vector<Value>& vals, bool sync) {
  // A put answers with the new entry's offset, so 0 is both the first entry of an empty log and
  // a failure: it is the first entry when the log was empty and holds something now (a failed
  // write is cut from the file), or when the key now reads the value put (the log held only a
  // dead writer's remains, which the put cut before it wrote; had it failed, the key would read
  // its earlier value, which counts the same when it is equal).
  auto size_of = [&] {
    struct stat st;
    return stat(path.c_str(), &st) != 0 ? int64_t{0} : static_cast<int64_t>(st.st_size);
  };
  auto put_result = [&](int64_t off, bool was_empty) {
    if (off > 0 || (off == 0 && was_empty && size_of() > 0)) return Outcome::ok();
    if (off == 0 && size_of() > 0 && read_kv(path, op.key, op.type) == vals[0]) return Outcome::ok();
    if (off == 0) return Outcome::failed();
    return Outcome::wrong(off);
  };
  const bool was_empty = size_of() == 0;
  const char* p = path.c_str();
  const char* k = op.key.c_str();
  switch (op.kind) {
    case KvKind::Float: return put_result(VORN_put_float(p, k, vals[0].f), was_empty);
    case KvKind::Int: return put_result(VORN_put_int(p, k, vals[0].i), was_empty);
    case KvKind::Text: return put_result(VORN_put_text(p, k, vals[0].s.c_str()), was_empty);
    case KvKind::Bytes:
    case KvKind::LargeBytes:
    case KvKind::Labels:
    case KvKind::Backup:
    case KvKind::LargeBackup:
      return put_result(VORN_put_bytes(p, k, reinterpret_cast<const uint8_t*>(vals[0].s.data()), vals[0].s.size()),
                        was_empty);
    case KvKind::Vector:
      return put_result(
          VORN_put_vector(p, k, vals[0].v.data(), static_cast<uint16_t>(vals[0].v.size())), was_empty);
    case KvKind::Batch: {
      std::vector<double> d;
      for (const Value& v : vals) d.push_back(v.f);
      int64_t n = VORN_put_floats_batch(p, k, d.data(), d.size());
      if (n == static_cast<int64_t>(d.size())) return Outcome::ok();
      return n == 0 ? Outcome::failed() : Outcome::wrong(n);
    }
    case KvKind::Delete: {
      int32_t r = VORN_delete(p, k);
      return r == 1 ? Outcome::ok() : r == 0 ? Outcome::failed() : Outcome::wrong(r);
    }
    case KvKind::Compact: {
      int32_t r = VORN_compact(p);
      return r == 1 ? Outcome::ok() : r == 0 ? Outcome::failed() : Outcome::wrong(r);
    }
    case KvKind::Reopen: {
      int32_t c = VORN_close(p);
      if (c != 1 && c != 0) return Outcome::wrong(c);
      int32_t r = VORN_open_with_config(p, sync ? 1 : 0);
      return r == 1 ? Outcome::ok() : r == 0 ? Outcome::failed() : Outcome::wrong(r);
    }
  }
  return Outcome::wrong(-999);
}

// Reads `key` through the getter of its type.
Value read_kv(const std::string& path, const std::string& key, char type) {
  const char* p = path.c_str();
  const char* k = key.c_str();
  switch (type) {
    case 'f': {
      double d = 0;
      int32_t r = VORN_get_float(p, k, &d);
      return r == 1 ? Value::of_float(d) : r == -5 ? Value::absent() : Value::error(r);
    }
    case 'i': {
      int64_t i = 0;
      int32_t r = VORN_get_int(p, k, &i);
      return r == 1 ? Value::of_int(i) : r == -5 ? Value::absent() : Value::error(r);
    }
    case 't': {
      size_t len = 0;
      char* t = VORN_get_text(p, k, &len);
      if (t == nullptr) {
        int32_t e = VORN_exists(p, k);
        return e == 0 ? Value::absent() : Value::error(e);
      }
      Value v = Value::of_text(std::string(t, len));
      VORN_free_text(t, len);
      return v;
    }
    case 'b': {
      size_t len = 0;
      uint8_t* b = VORN_get_bytes(p, k, &len);
      if (b == nullptr) {
        int32_t e = VORN_exists(p, k);
        return e == 1 ? Value::of_bytes("") : e == 0 ? Value::absent() : Value::error(e);
      }
      Value v = Value::of_bytes(std::string(reinterpret_cast<char*>(b), len));
      VORN_free_bytes(b, len);
      return v;
    }
    case 'v': {
      float* data = nullptr;
      uint16_t dims = 0;
      int32_t r = VORN_get_vector(p, k, &data, &dims);
      if (r == -5) return Value::absent();
      if (r != 1) return Value::error(r);
      Value v = Value::of_vector(std::vector<float>(data, data + dims));
      VORN_free_vector(data, dims);
      return v;
    }
  }
  return Value::error(-999);
}

std::vector<double> read_history(const std::string& path, const std::string& key) {
  size_t len = 0;
  double* h = VORN_get_history_tensor(path.c_str(), key.c_str(), &len);
  std::vector<double> out(h, h + len);
  VORN_free_tensor(h, len);
  return out;
}

// What each key may hold: its last acknowledged value, or a value of a write started after it
// that was not acknowledged (the write the kill interrupted, or writes that failed on a full disk).
struct KeyModel {
  char type = 0;
  Value expected = Value::absent();
  std::vector<Value> maybe;
  bool acked = false;                // some write to the key was acknowledged
  std::vector<double> history;       // acknowledged floats, in order
  std::set<double> history_maybe;    // floats of unacknowledged writes
};

using KvModel = std::map<std::string, KeyModel>;

void apply(KvModel& m, const KvOp& op, const std::vector<Value>& vals, Fate fate) {
  if (op.key.empty() || fate == Fate::None) return;
  KeyModel& km = m[op.key];
  km.type = op.type;
  if (fate == Fate::Acked) {
    km.expected = vals.back();
    km.maybe.clear();
    km.acked = true;
    for (const Value& v : vals)
      if (v.kind == Value::Float) km.history.push_back(v.f);
  } else {
    for (const Value& v : vals) {
      km.maybe.push_back(v);
      if (v.kind == Value::Float) km.history_maybe.insert(v.f);
    }
  }
}

// Compares every key with the model; `history` also checks the float histories. Afterwards the
// model holds what was read, so later checks are exact.
void check_kv(const std::string& path, KvModel& m, bool history, const char* when, Verdict& v) {
  for (auto& [key, km] : m) {
    Value got = read_kv(path, key, km.type);
    bool ok = got == km.expected;
    for (const Value& alt : km.maybe) ok = ok || got == alt;
    if (!ok) {
      std::string msg = std::string(when) + ": key " + key + " reads " + got.show() + ", acknowledged " +
                        km.expected.show();
      if (km.acked) v.lost(msg);
      else v.error(msg);
    }
    km.expected = got;
    km.maybe.clear();
    if (history && km.type == 'f') {
      std::vector<double> h = read_history(path, key);
      size_t ai = 0;
      bool hist_ok = true;
      for (size_t i = 0; i < h.size(); ++i) {
        if (i > 0 && !(h[i] > h[i - 1])) hist_ok = false;
        if (ai < km.history.size() && h[i] == km.history[ai]) ++ai;
        else if (km.history_maybe.count(h[i]) == 0) hist_ok = false;
      }
      if (ai != km.history.size() || !hist_ok) {
        char msg[256];
        snprintf(msg, sizeof msg, "%s: history of %s has %zu floats, %zu acknowledged, %zu of them found in order",
                 when, key.c_str(), h.size(), km.history.size(), ai);
        v.lost(msg);
      }
      km.history = h;
      km.history_maybe.clear();
    }
  }
  // Every listed key is one that was written.
  size_t count = 0;
  char** keys = VORN_keys(path.c_str(), &count);
  for (size_t i = 0; i < count; ++i)
    if (m.count(keys[i]) == 0) v.error(std::string(when) + ": unknown key listed: " + keys[i]);
  VORN_free_keys(keys, count);
}

// The verifier's 40 later writes (the operation of each sequence number from `op_of`), then a
// close and an open: the writes work, and they and everything before them survive the reopen.
template <class OpOf>
void later_writes_survive_a_reopen(const std::string& p, uint64_t seed, KvModel& m, OpOf op_of, bool history,
                                    Verdict& v) {
  for (uint64_t i = 0; i < 40; ++i) {
    const uint64_t seq = kLaterBase + i;
    const KvOp op = op_of(seq);
    const std::vector<Value> vals = values_of(seed, seq, op);
    const Outcome o = run_kv(p, op, vals, true);
    if (o.kind != Outcome::Ok) {
      v.error("a write after the reopen failed (code " + std::to_string(o.code) + ")");
      return;
    }
    apply(m, op, vals, Fate::Acked);
  }
  if (VORN_close(p.c_str()) != 1 || VORN_open(p.c_str()) != 1) {
    v.error("close and open after the later writes failed");
    return;
  }
  check_kv(p, m, history, "after the second reopen", v);
  VORN_close(p.c_str());
}

// Reopens the log at `p` after a run of processes that wrote to it, rebuilds what they
// acknowledged from the record, and checks it (`exact`: no other key may be listed), then
// later writes across a reopen.
template <class OpAt>
void verify_shared_log(const std::string& p, const Env& env, const Record& rec, OpAt op_at, bool exact, Verdict& v) {
  if (VORN_open(p.c_str()) != 1) {
    v.error("the log does not open after the kill");
    return;
  }
  KvModel m;
  for (uint64_t s = 0; s < rec.size(); ++s) {
    if (rec.at(s) == Fate::None) continue;
    const KvOp op = op_at(s);
    apply(m, op, values_of(env.seed, s, op), rec.at(s));
  }
  check_kv(p, m, exact, "after the kill", v);
  later_writes_survive_a_reopen(p, env.seed, m, op_at, exact, v);
}

class KvFamily : public Family {
 public:
  KvFamily(const char* name, bool sync, bool compaction) : name_(name), sync_(sync), compaction_(compaction) {}
  const char* name() const override { return name_; }
  // Compaction keeps the log near the size of its live values: the limit must be below that.
  uint64_t file_budget(Rng& rng) const override { return compaction_ ? 64 + rng.below(1024) : 512 + rng.below(48 * 1024); }
  uint64_t disk_slack(Rng& rng) const override { return compaction_ ? rng.below(4096) : 4096 + rng.below(28 * 1024); }

  bool open(const Env& env) override { return VORN_open_with_config(path(env).c_str(), sync_ ? 1 : 0) == 1; }

  Outcome write(const Env& env, uint64_t seq) override {
    const KvOp op = op_at(env, seq);
    return run_kv(path(env), op, values_of(env.seed, seq, op), sync_);
  }

  std::string describe(const Env& env, uint64_t seq) const override {
    static const char* kNames[] = {"put_float", "put_floats_batch", "put_int", "put_text", "put_bytes",
                                   "put_vector", "delete", "compact", "close and open", "put_bytes (1-4 MiB)",
                                   "put_bytes (labels)", "put_bytes (a stored backup)",
                                   "put_bytes (a stored backup of 0.5-3 MiB)"};
    const KvOp op = op_at(env, seq);
    return std::string(kNames[static_cast<int>(op.kind)]) + (op.key.empty() ? "" : " " + op.key);
  }

  uint64_t acknowledged(const Env& env, const Record& rec) const override {
    uint64_t n = 0;
    for (uint64_t s = 0; s < rec.size(); ++s)
      if (rec.at(s) == Fate::Acked && !op_at(env, s).key.empty()) ++n;
    return n;
  }

  void verify(const Env& env, const Record& rec, Verdict& v) override {
    const std::string p = path(env);
    if (VORN_open_with_config(p.c_str(), 1) != 1) {
      v.error("the log does not open after the kill");
      return;
    }
    KvModel m;
    for (uint64_t s = 0; s < rec.size(); ++s) {
      const KvOp op = op_at(env, s);
      apply(m, op, values_of(env.seed, s, op), rec.at(s));
    }
    check_kv(p, m, !compaction_, "after the kill", v);
    later_writes_survive_a_reopen(
        p, env.seed, m, [&](uint64_t seq) { return kv_op(env.seed, seq, compaction_, false); }, !compaction_, v);
  }

 private:
  std::string path(const Env& env) const { return env.file("kv.log"); }
  KvOp op_at(const Env& env, uint64_t seq) const {
    return kv_op(env.seed, seq, compaction_, env.mode == Mode::Kill);
  }

  const char* name_;
  bool sync_;
  bool compaction_;
};

class KvSync : public KvFamily {
 public:
  KvSync() : KvFamily("kv_sync", true, false) {}
};
class KvNoSync : public KvFamily {
 public:
  KvNoSync() : KvFamily("kv_nosync", false, false) {}
};
class KvCompact : public KvFamily {
 public:
  KvCompact() : KvFamily("kv_compact", true, true) {}
};

// Two processes append to one log at once, each under its own keys: the writer and a second
// writer it forks before either opens the log. Either may be killed at any moment: the driver
// kills the writer (the second one dies with it), and in half of the runs the writer first kills
// the second one at a random write of its own. Every write either acknowledged must read back,
// whatever the other wrote around it.
class KvTwoProcesses : public Family {
 public:
  const char* name() const override { return "kv_two_processes"; }
  bool supports(Mode mode) const override { return mode == Mode::Kill; }
  uint64_t max_kill_ops() const override { return kSecondBase; }

  bool open(const Env& env) override {
    const pid_t parent = getpid();
    Rng rng = Rng::for_op(env.seed, ~uint64_t{2});
    kill_second_at_ = rng.below(2) == 0 ? rng.below(3000) : ~uint64_t{0};
    second_ = fork();
    if (second_ < 0) return false;
    if (second_ == 0) {
      // Dies with the writer, whatever killed it.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(0);
      if (VORN_open_with_config(path(env).c_str(), 0) != 1) {
        report("X the second writer cannot open the log");
        _exit(3);
      }
      for (uint64_t seq = kSecondBase; seq < 2 * kSecondBase; ++seq) {
        report("I %" PRIu64, seq);
        const Outcome o = write(env, seq);
        if (o.kind != Outcome::Ok) {
          report("X operation %" PRIu64 " (%s) of the second writer failed (code %" PRId64 ")", seq,
                 describe(env, seq).c_str(), o.code);
          _exit(4);
        }
        report("A %" PRIu64, seq);
      }
      _exit(0);
    }
    return VORN_open_with_config(path(env).c_str(), 0) == 1;
  }

  Outcome write(const Env& env, uint64_t seq) override {
    if (seq == kill_second_at_ && second_ > 0) {
      kill(second_, SIGKILL);
      int status = 0;
      waitpid(second_, &status, 0);
      if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
        report("X the second writer ended by itself (status %d) before it was killed", status);
      }
      second_ = -1;
    }
    const KvOp op = op_at(env, seq);
    return run_kv(path(env), op, values_of(env.seed, seq, op), false);
  }

  std::string describe(const Env& env, uint64_t seq) const override {
    return std::string(seq >= kSecondBase ? "second writer: " : "writer: ") + "write " + op_at(env, seq).key;
  }

  uint64_t acknowledged(const Env&, const Record& rec) const override {
    uint64_t n = 0;
    for (uint64_t s = 0; s < rec.size(); ++s) n += rec.at(s) == Fate::Acked;
    return n;
  }

  void verify(const Env& env, const Record& rec, Verdict& v) override {
    verify_shared_log(path(env), env, rec, [&](uint64_t seq) { return op_at(env, seq); }, true, v);
  }

 private:
  // The second writer's operations are numbered from here.
  static constexpr uint64_t kSecondBase = 400000;
  static std::string path(const Env& env) { return env.file("kv.log"); }
  // Operations of every kind but compaction and reopening, on keys of the writer ("a") or the
  // second writer ("b").
  static KvOp op_at(const Env& env, uint64_t seq) {
    KvOp op = kv_op(env.seed, seq, false, false);
    op.key = (seq >= kSecondBase && seq < kLaterBase ? "b" : "a") + op.key;
    return op;
  }

  pid_t second_ = -1;
  uint64_t kill_second_at_ = ~uint64_t{0};
};

// ---------------------------------------------------------------------------------------------
// Several processes on one log. The writer (slot 0) forks the other processes of the run before
// it opens the log; each has a slot of its own, whose operations are numbered from
// slot * kSlotOps and write keys that begin with "w<slot>", so that every key has one writer and
// its model is that writer's order. They report through the writer's pipe and die with it. A
// slot's role follows from the seed, so the verifier knows every operation from its number.

constexpr uint64_t kSlotOps = 100000;
// Values of 1-4 MiB each helper of the Large mix writes, a short pause after each so that they
// are spread over the run.
constexpr uint64_t kLargePerProcess = 12;
// Only the helpers of the first slots write them (a replacement writes small values while theirs
// are in progress), which bounds a run's file.
constexpr uint64_t kLargeSlots = 3;

enum class Role : uint8_t {
  Writer,      // slot 0: the driver's writer; it also kills and replaces the others
  Helper,      // writes in a loop
  Opener,      // opens, reads its last value back, reads others' keys, writes one value, closes
  PieceMaker,  // leaves dead pieces: fronts of entries whose writer died inside its write holding
               // the lock, and writes a file-size limit cuts short
  Holder,      // holds the log open and writes now and then
};

const char* role_name(Role role) {
  static const char* kNames[] = {"writer", "helper", "opener", "piece maker", "holder"};
  return kNames[static_cast<int>(role)];
}

enum class Mix : uint8_t { Ordinary, Large, Labels, Backup };

// The wall clock of a process (the driver's clock_gettime shifts what the library reads): the
// right one, 1970-01-01 01:00 (plus up to a minute), a time in 2150, or a clock that starts now or
// in 2150 and jumps back by 1-23 hours or 1-60 years every 1-8 writes; one that would go before
// 1970-01-01 01:00 jumps to a time in 2050-2200 instead. Mixed is a family's choice only: each
// process draws one of the others.
enum class Clock : uint8_t { Right, At1970, At2150, Jumping, Mixed };

const char* clock_name(Clock clock) {
  static const char* kNames[] = {"right clock", "clock at 1970", "clock at 2150", "jumping clock", "mixed clocks"};
  return kNames[static_cast<int>(clock)];
}

class ShiftedClock {
 public:
  void start(Clock kind, Rng rng) {
    kind_ = kind;
    rng_ = rng;
    until_jump_ = 1 + rng_.below(8);
    switch (kind) {
      case Clock::At1970: set(kHour + static_cast<int64_t>(rng_.below(60)) * kSecond); break;
      case Clock::At2150: set(k2150 + static_cast<int64_t>(rng_.below(364 * kDay))); break;
      case Clock::Jumping:
        if (rng_.below(2) == 0) set_wall_clock_offset(0);
        else set(k2150 + static_cast<int64_t>(rng_.below(364 * kDay)));
        break;
      default: set_wall_clock_offset(0); break;
    }
  }
  // Before each write.
  void tick() {
    if (kind_ != Clock::Jumping || --until_jump_ > 0) return;
    until_jump_ = 1 + rng_.below(8);
    const int64_t back = rng_.below(2) == 0 ? static_cast<int64_t>(1 + rng_.below(23)) * kHour
                                            : static_cast<int64_t>(1 + rng_.below(60)) * kYear;
    const int64_t to = now() - back;
    set(to >= kHour ? to : k2050 + static_cast<int64_t>(rng_.below(150 * kYear)));
  }
  // What this process's wall clock reads: nanoseconds since the epoch.
  int64_t now() const { return real_wall_clock_ns() + wall_clock_offset(); }

 private:
  static void set(int64_t to) { set_wall_clock_offset(to - real_wall_clock_ns()); }

  Clock kind_ = Clock::Right;
  Rng rng_{0};
  uint64_t until_jump_ = 0;
};

struct SharedProfile {
  const char* name;
  const char* pending = nullptr;  // the switch while the family waits on a fix
  int min_writers = 2;            // writer and helpers, before replacements
  int max_writers = 2;
  bool kill_helpers = false;  // the writer kills a helper, opener or piece maker now and then
  bool opener = false;
  bool piece_maker = false;
  bool holder = false;
  bool compaction = false;  // the writer compacts now and then (then float histories are not checked)
  // Every process of the run shares one CPU in this share of the runs (0-2 halves), so that a
  // large write is often preempted half done while another process opens the log or writes.
  int one_cpu_halves = 0;
  Mix mix = Mix::Ordinary;
  // Any other clock is that of two of three processes, and always of slot 0 or slot 1; the
  // verifier draws its clock too.
  Clock clock = Clock::Right;
  uint64_t slot_ops = kSlotOps;  // operations each process performs at most
  int64_t min_delay_ms = 0;
  int64_t max_delay_ms = 250;
};

class KvSharedLog : public Family {
 public:
  explicit KvSharedLog(SharedProfile profile) : p_(profile) {}
  const char* name() const override { return p_.name; }
  const char* pending_switch(Mode) const override { return p_.pending; }
  bool supports(Mode mode) const override { return mode == Mode::Kill; }
  uint64_t max_kill_ops() const override { return p_.slot_ops; }
  int64_t kill_delay_ms(Rng& rng) const override {
    return p_.min_delay_ms + static_cast<int64_t>(rng.below(static_cast<uint64_t>(p_.max_delay_ms - p_.min_delay_ms)));
  }

  bool open(const Env& env) override {
    parent_ = getpid();
    supervisor_ = Rng::for_op(env.seed, ~uint64_t{3});
    if (static_cast<int>(supervisor_.below(2)) < p_.one_cpu_halves) pin_to_one_cpu(supervisor_);
    next_kill_ = p_.kill_helpers ? 10 + supervisor_.below(200) : ~uint64_t{0};
    const std::vector<Role> roles = roles_of(env);
    for (uint64_t slot = 1; slot < roles.size(); ++slot) start(env, slot, roles[slot]);
    next_slot_ = roles.size();
    start_clock(env, 0);
    return VORN_open_with_config(path(env).c_str(), 0) == 1;
  }

  Outcome write(const Env& env, uint64_t seq) override {
    supervise(env, seq);
    clock_.tick();
    const KvOp op = op_at(env, seq);
    if (op.kind == KvKind::Compact) {
      // Beside another process that has the log open, a compaction may refuse (and change nothing).
      const int32_t r = VORN_compact(path(env).c_str());
      return r == 1 || r == 0 ? Outcome::ok() : Outcome::wrong(r);
    }
    return run_kv(path(env), op, values_of(env.seed, seq, op), false);
  }

  std::string describe(const Env& env, uint64_t seq) const override {
    static const char* kNames[] = {"put_float", "put_floats_batch", "put_int", "put_text", "put_bytes",
                                   "put_vector", "delete", "compact", "close and open", "put_bytes (1-4 MiB)",
                                   "put_bytes (labels)", "put_bytes (a stored backup)",
                                   "put_bytes (a stored backup of 0.5-3 MiB)"};
    const KvOp op = op_at(env, seq);
    const uint64_t slot = seq < kLaterBase ? seq / kSlotOps : 0;
    const std::string clock = p_.clock == Clock::Right ? "" : std::string(" (") + clock_name(clock_of(env, slot)) + ")";
    return std::string(role_name(role_of(env, slot))) + " " + std::to_string(slot) + clock + ": " +
           kNames[static_cast<int>(op.kind)] + (op.key.empty() ? "" : " " + op.key);
  }

  uint64_t acknowledged(const Env& env, const Record& rec) const override {
    uint64_t n = 0;
    for (uint64_t s = 0; s < rec.size(); ++s) n += rec.at(s) == Fate::Acked && !op_at(env, s).key.empty();
    return n;
  }

  void verify(const Env& env, const Record& rec, Verdict& v) override {
    // A key of a dead piece that is listed here was taken from bytes no process acknowledged. The
    // verifier's later writes are stamped by a clock of its own.
    if (p_.clock != Clock::Right) clock_.start(clock_of(env, kSlots), Rng::for_op(env.seed ^ 0xc10c5, kSlots));
    verify_shared_log(path(env), env, rec, [&](uint64_t seq) { return op_at(env, seq); }, !p_.compaction, v);
  }

 private:
  static std::string path(const Env& env) { return env.file("kv.log"); }

  // The roles of the slots the writer starts with; slots after them are replacements (helpers).
  std::vector<Role> roles_of(const Env& env) const {
    Rng rng = Rng::for_op(env.seed, ~uint64_t{4});
    const int writers = p_.min_writers + static_cast<int>(rng.below(static_cast<uint64_t>(p_.max_writers - p_.min_writers + 1)));
    std::vector<Role> roles{Role::Writer};
    for (int i = 1; i < writers; ++i) roles.push_back(Role::Helper);
    if (p_.opener) roles.push_back(Role::Opener);
    if (p_.piece_maker) roles.push_back(Role::PieceMaker);
    if (p_.holder) roles.push_back(Role::Holder);
    return roles;
  }
  Role role_of(const Env& env, uint64_t slot) const {
    const std::vector<Role> roles = roles_of(env);
    return slot < roles.size() ? roles[slot] : Role::Helper;
  }

  // The clock of the process of `slot` (kSlots: the verifier's).
  Clock clock_of(const Env& env, uint64_t slot) const {
    if (p_.clock == Clock::Right) return Clock::Right;
    Rng rng = Rng::for_op(env.seed ^ 0xc10c, slot);
    const bool always = slot == Rng::for_op(env.seed ^ 0xc10c, ~uint64_t{0}).below(2);
    if (!always && rng.below(3) == 0) return Clock::Right;
    return p_.clock == Clock::Mixed ? static_cast<Clock>(1 + rng.below(3)) : p_.clock;
  }

  // Sets this process's clock to that of `slot`. A clock other than the right one is first
  // checked: one entry written to a log of its own must carry its time, or the shift does not
  // reach the library and the run would test nothing.
  void start_clock(const Env& env, uint64_t slot) {
    const Clock kind = clock_of(env, slot);
    clock_.start(kind, Rng::for_op(env.seed ^ 0xc10c5, slot));
    if (kind == Clock::Right) return;
    const std::string probe = env.file("clock-" + std::to_string(slot) + ".log");
    const uint64_t before = static_cast<uint64_t>(clock_.now() / 1000);
    const bool written = VORN_open(probe.c_str()) == 1 && VORN_put_int(probe.c_str(), "clock", 1) >= 0 &&
                         VORN_close(probe.c_str()) == 1;
    const uint64_t after = static_cast<uint64_t>(clock_.now() / 1000);
    uint8_t head[8] = {};
    const int fd = ::open(probe.c_str(), O_RDONLY);
    const bool read_back = fd >= 0 && ::read(fd, head, sizeof head) == static_cast<ssize_t>(sizeof head);
    if (fd >= 0) ::close(fd);
    unlink(probe.c_str());
    uint64_t stamp = 0;
    for (int i = 0; i < 8; ++i) stamp |= static_cast<uint64_t>(head[i]) << (8 * i);
    if (!written || !read_back) {
      report("X the %s of slot %" PRIu64 " cannot write its clock's probe", clock_name(kind), slot);
    } else if (stamp < before || stamp > after) {
      report("X the library stamped an entry of slot %" PRIu64 " at %" PRIu64 " us while its %s read %" PRIu64
             " us: the shift does not reach the library (or entries no longer carry the writer's time)",
             slot, stamp, clock_name(kind), before);
    }
  }

  KvOp op_at(const Env& env, uint64_t seq) const {
    const uint64_t slot = seq < kLaterBase ? seq / kSlotOps : 0;
    const uint64_t local = seq % kSlotOps;
    const Role role = role_of(env, slot);
    KvOp op = kv_op(env.seed, seq, p_.compaction && role == Role::Writer, false);
    if (role == Role::Opener || role == Role::Holder) {
      // One small value per round: a float (no batch), an int or a text.
      static const KvKind kSmall[] = {KvKind::Float, KvKind::Int, KvKind::Text};
      static const char kType[] = {'f', 'i', 't'};
      const uint64_t k = seq % 3;
      op = {kSmall[k], kType[k], std::string(1, kType[k]) + std::to_string(local % kKeysPerType)};
    } else if (p_.mix == Mix::Large && role == Role::Helper && slot <= kLargeSlots && local % 4 == 1 &&
               local < 4 * kLargePerProcess) {
      op = {KvKind::LargeBytes, 'b', "b" + std::to_string(local % kKeysPerType)};
    } else if (p_.mix == Mix::Labels && (role == Role::Helper || role == Role::Writer) && local % 3 == 1) {
      op = {KvKind::Labels, 'b', "b" + std::to_string(local % kKeysPerType)};
    } else if (p_.mix == Mix::Backup && role == Role::Helper && slot <= kLargeSlots && local % 4 == 1 &&
               local < 4 * kLargePerProcess) {
      op = {KvKind::LargeBackup, 'b', "b" + std::to_string(local % kKeysPerType)};
    } else if (p_.mix == Mix::Backup && (role == Role::PieceMaker ? local % 3 == 2 : local % 5 == 3)) {
      // The piece maker's are the writes it cuts short.
      op = {KvKind::Backup, 'b', "b" + std::to_string(local % kKeysPerType)};
    }
    if (!op.key.empty()) op.key = "w" + std::to_string(slot) + op.key;
    return op;
  }

  // Keeps this process, and every process it starts, on one of the CPUs it may use.
  static void pin_to_one_cpu(Rng& rng) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) < 1) return;
    uint64_t pick = rng.below(static_cast<uint64_t>(CPU_COUNT(&set)));
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (!CPU_ISSET(c, &set) || pick-- != 0) continue;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(c, &one);
      sched_setaffinity(0, sizeof one, &one);
      return;
    }
  }

  // Forks the process of `slot`; it dies with the writer, whatever killed it.
  void start(const Env& env, uint64_t slot, Role role) {
    const pid_t pid = fork();
    if (pid < 0) {
      report("X cannot start the process of slot %" PRIu64, slot);
      return;
    }
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent_) _exit(0);
      run_slot(env, slot, role);
      _exit(0);
    }
    live_[pid] = slot;
  }

  // Reports a process that died by a signal nobody sent; kills one now and then and starts a
  // helper in a new slot in its place, which opens the log while the others write.
  void supervise(const Env& env, uint64_t seq) {
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
      const auto it = live_.find(pid);
      if (it == live_.end()) continue;
      if (WIFSIGNALED(status)) {
        report("X the %s of slot %" PRIu64 " died of signal %d (%s)", role_name(role_of(env, it->second)),
               it->second, WTERMSIG(status), strsignal(WTERMSIG(status)));
      }
      live_.erase(it);
    }
    if (seq != next_kill_) return;
    next_kill_ = seq + 20 + supervisor_.below(400);
    std::vector<std::pair<pid_t, uint64_t>> killable;
    for (const auto& [child, slot] : live_)
      if (role_of(env, slot) != Role::Holder) killable.emplace_back(child, slot);
    if (killable.empty()) return;
    const auto [victim, slot] = killable[supervisor_.below(killable.size())];
    kill(victim, SIGKILL);
    waitpid(victim, &status, 0);
    live_.erase(victim);
    if (next_slot_ < kSlots) start(env, next_slot_++, Role::Helper);
  }

  void run_slot(const Env& env, uint64_t slot, Role role) {
    const std::string p = path(env);
    Rng rng = Rng::for_op(env.seed ^ 0x51075, slot);
    const uint64_t base = slot * kSlotOps;
    start_clock(env, slot);
    auto perform = [&](uint64_t seq) {
      report("I %" PRIu64, seq);
      const KvOp op = op_at(env, seq);
      const Outcome o = run_kv(p, op, values_of(env.seed, seq, op), false);
      if (o.kind != Outcome::Ok) {
        report("X operation %" PRIu64 " (%s) failed (code %" PRId64 ")", seq, describe(env, seq).c_str(), o.code);
        _exit(4);
      }
      report("A %" PRIu64, seq);
    };
    if (role == Role::Opener) {
      // What this process last acknowledged under each of its keys: it must read it back after
      // every open, whatever the others did meanwhile.
      std::map<std::string, std::pair<char, Value>> mine;
      for (uint64_t local = 0; local < p_.slot_ops; ++local) {
        if (VORN_open_with_config(p.c_str(), 0) != 1) {
          report("X the opener cannot open the log");
          _exit(3);
        }
        for (auto& [key, typed] : mine) {
          const Value got = read_kv(p, key, typed.first);
          if (got == typed.second) continue;
          report("X opener: after an open %s reads %s, acknowledged %s", key.c_str(), got.show().c_str(),
                 typed.second.show().c_str());
          typed.second = got;  // reported once
        }
        for (int i = 0; i < 4; ++i) {
          const KvOp other = op_at(env, rng.below(slot) * kSlotOps + rng.below(kSlotOps));
          if (!other.key.empty()) (void)read_kv(p, other.key, other.type);
        }
        const uint64_t seq = base + local;
        perform(seq);
        const KvOp op = op_at(env, seq);
        mine[op.key] = {op.type, values_of(env.seed, seq, op).back()};
        VORN_close(p.c_str());
      }
      return;
    }
    if (VORN_open_with_config(p.c_str(), 0) != 1) {
      report("X the process of slot %" PRIu64 " cannot open the log", slot);
      _exit(3);
    }
    for (uint64_t local = 0; local < p_.slot_ops; ++local) {
      const uint64_t seq = base + local;
      clock_.tick();
      if (role == Role::Holder) {
        const timespec pause{0, static_cast<long>(5 + rng.below(25)) * 1000000};
        nanosleep(&pause, nullptr);
      }
      if (role == Role::PieceMaker && local % 3 == 1) {
        leave_dead_piece(p, slot, local, rng);
        continue;
      }
      if (role == Role::PieceMaker && local % 3 == 2) {
        write_cut_short(env, p, seq, rng);
        continue;
      }
      perform(seq);
      if (op_at(env, seq).kind == KvKind::LargeBytes || op_at(env, seq).kind == KvKind::LargeBackup) {
        const timespec pause{0, static_cast<long>(rng.below(6)) * 1000000};
        nanosleep(&pause, nullptr);
      }
    }
  }

  // Leaves the front of an entry as a library writer killed inside its write leaves it: a child
  // of this process puts a value under a key of its own and dies (SIGKILL) holding the writer
  // lock once the system has taken the chosen bytes of the entry's one write: 1-14 bytes (less
  // than a header) in half of the cases, else 15 bytes up to all but one byte of the entry; the
  // front of a stored backup ends right before one of its entries in half of those. The next
  // writer to take the lock clears the remains. The key is one no operation writes, so a listed
  // key shows that dead bytes were taken for an entry.
  void leave_dead_piece(const std::string& p, uint64_t slot, uint64_t local, Rng& rng) const {
    const std::string key = "dead" + std::to_string(slot) + "/" + std::to_string(local);
    std::string value;
    std::vector<size_t> starts;
    if (p_.mix == Mix::Labels) {
      value = values_of(rng.next(), 0, KvOp{KvKind::Labels, 'b', key})[0].s;
    } else if (p_.mix == Mix::Backup) {
      value = stored_backup(rng.next(), 0, size_t{1024} << rng.below(7), &starts);
    } else {
      value.resize(20 + rng.below(300));
      for (char& c : value) c = static_cast<char>(rng.next());
    }
    // The entry the library writes, whose time alone differs.
    const size_t size = log_entry(0, key, Value::of_bytes(value)).size();
    size_t n = rng.below(2) == 0 ? 1 + rng.below(14) : 15 + rng.below(size - 15);
    if (n > 14 && !starts.empty() && rng.below(2) == 0) n = size - value.size() + starts[rng.below(starts.size())];
    const pid_t maker = getpid();
    const pid_t child = fork();
    if (child < 0) {
      report("X the piece maker of slot %" PRIu64 " cannot fork", slot);
      return;
    }
    if (child == 0) {
      // Dies with the piece maker, whatever killed it.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != maker) _exit(0);
      if (!die_inside_next_write(p, size, n)) {
        report("X the piece maker of slot %" PRIu64 " cannot arm its death inside a write", slot);
        _exit(6);
      }
      const int64_t r = VORN_put_bytes(p.c_str(), key.c_str(), reinterpret_cast<const uint8_t*>(value.data()),
                                       value.size());
      report("X the piece maker of slot %" PRIu64 ": put_bytes %s returned %" PRId64
             " instead of dying inside its write (the library did not append the entry of %zu bytes with one"
             " write to the log)",
             slot, key.c_str(), r, size);
      _exit(6);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL) {
      report("X the piece maker of slot %" PRIu64 " saw its writer of %s die of signal %d (%s)", slot, key.c_str(),
             WTERMSIG(status), strsignal(WTERMSIG(status)));
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 6) {
      report("X the piece maker of slot %" PRIu64 "'s writer of %s exited with code %d", slot, key.c_str(),
             WEXITSTATUS(status));
    }
  }

  // Performs operation `seq` with the file-size limit 1-14 bytes (or 15-64; for a stored backup,
  // anywhere inside the entry) above the log's length: a longer entry is cut short there and
  // fails, leaving its front unless the writer removes it. The failure is no error here; its
  // value may or may not be read later.
  void write_cut_short(const Env& env, const std::string& p, uint64_t seq, Rng& rng) const {
    struct stat st;
    if (stat(p.c_str(), &st) != 0) return;
    const KvOp op = op_at(env, seq);
    const std::vector<Value> vals = values_of(env.seed, seq, op);
    uint64_t room = rng.below(2) == 0 ? 1 + rng.below(14) : 15 + rng.below(50);
    if (op.kind == KvKind::Backup && room > 14) room = 15 + rng.below(12 + op.key.size() + vals[0].s.size());
    report("I %" PRIu64, seq);
    rlimit lim;
    getrlimit(RLIMIT_FSIZE, &lim);
    const rlim_t old = lim.rlim_cur;
    lim.rlim_cur = static_cast<rlim_t>(st.st_size) + room;
    setrlimit(RLIMIT_FSIZE, &lim);
    const Outcome o = run_kv(p, op, vals, false);
    lim.rlim_cur = old;
    setrlimit(RLIMIT_FSIZE, &lim);
    if (o.kind == Outcome::Ok) {
      report("A %" PRIu64, seq);
    } else if (o.kind == Outcome::Failed) {
      report("F %" PRIu64, seq);
    } else {
      report("X operation %" PRIu64 " (%s) returned %" PRId64 ", not a code of its family", seq,
             describe(env, seq).c_str(), o.code);
      _exit(5);
    }
  }

  SharedProfile p_;
  ShiftedClock clock_;  // this process's
  pid_t parent_ = 0;
  Rng supervisor_{0};
  uint64_t next_kill_ = ~uint64_t{0};
  uint64_t next_slot_ = 1;
  std::map<pid_t, uint64_t> live_;  // the processes started and not yet reaped, with their slots
};

// 2-4 writers at once, the others killed at random moments and replaced by new ones, which open
// the log while the rest write.
class KvWritersKilled : public KvSharedLog {
 public:
  KvWritersKilled()
      : KvSharedLog({.name = "kv_writers_killed",
                     .min_writers = 2,
                     .max_writers = 4,
                     .kill_helpers = true}) {}
};

// A process that keeps opening the log, reading its own last value back and writing one more,
// while a helper writes values of 1-4 MiB: its opens meet large writes in progress.
class KvOpener : public KvSharedLog {
 public:
  KvOpener()
      : KvSharedLog({.name = "kv_opener",
                     .opener = true,
                     .one_cpu_halves = 2,
                     .mix = Mix::Large,
                     .slot_ops = 3000,
                     .min_delay_ms = 100,
                     .max_delay_ms = 700}) {}
};

// Helpers writing values of 1-4 MiB killed at random, most often inside such a write, and
// replaced by new ones that open the log while another large write is in progress.
class KvLargeKilled : public KvSharedLog {
 public:
  KvLargeKilled()
      : KvSharedLog({.name = "kv_large_killed",
                     .max_writers = 3,
                     .kill_helpers = true,
                     .one_cpu_halves = 1,
                     .mix = Mix::Large,
                     .slot_ops = 3000,
                     .min_delay_ms = 100,
                     .max_delay_ms = 700}) {}
};

// Values of int32 labels 0-100 (1 KiB to 128 KiB), writers killed at random and fronts of such
// entries left dead by writers that die inside the write: the dead bytes hold many runs that pass
// for headers.
class KvLabels : public KvSharedLog {
 public:
  KvLabels()
      : KvSharedLog({.name = "kv_labels",
                     .max_writers = 4,
                     .kill_helpers = true,
                     .piece_maker = true,
                     .mix = Mix::Labels,
                     .slot_ops = 3000}) {}
};

// Dead pieces of 1-14 bytes and longer, left by writers that die inside their write holding the
// lock and by writes a file-size limit cuts short, between the entries of writers that are killed
// at random too.
class KvDeadPieces : public KvSharedLog {
 public:
  KvDeadPieces()
      : KvSharedLog({.name = "kv_dead_pieces",
                     .max_writers = 3,
                     .kill_helpers = true,
                     .piece_maker = true}) {}
};

// The writer writes and compacts in a loop beside a process that holds the log open and writes
// now and then: each compaction either refuses or loses none of the holder's writes.
class KvIdleHolder : public KvSharedLog {
 public:
  KvIdleHolder()
      : KvSharedLog({.name = "kv_idle_holder",
                     .min_writers = 1,
                     .max_writers = 1,
                     .holder = true,
                     .compaction = true}) {}
};

// Writers killed at random and replaced, as in kv_writers_killed, on wall clocks far from today:
// at 1970 beside the right clock, in 2150, jumping back by hours and years, and all of these
// mixed in one run among writers and a maker of dead pieces. Each write any process acknowledged
// reads back after the run, and so do the verifier's on a clock of its own.
class KvClock : public KvSharedLog {
 public:
  KvClock(const char* name, Clock clock, bool piece_maker)
      : KvSharedLog({.name = name,
                     .min_writers = 2,
                     .max_writers = 4,
                     .kill_helpers = true,
                     .piece_maker = piece_maker,
                     .clock = clock}) {}
};
class KvClock1970 : public KvClock {
 public:
  KvClock1970() : KvClock("kv_clock_1970", Clock::At1970, false) {}
};
class KvClock2150 : public KvClock {
 public:
  KvClock2150() : KvClock("kv_clock_2150", Clock::At2150, false) {}
};
class KvClockJumps : public KvClock {
 public:
  KvClockJumps() : KvClock("kv_clock_jumps", Clock::Jumping, false) {}
};
class KvClockMixed : public KvClock {
 public:
  KvClockMixed() : KvClock("kv_clock_mixed", Clock::Mixed, true) {}
};

// Values that hold a stored backup of the log (entries of the same keys with other values),
// written by writers killed at random, most often inside a backup of 0.5-3 MiB, and left as
// fronts cut anywhere inside them (by writers that die inside the write, and by a file-size
// limit): every acknowledged key reads its own value, and no key is read from inside a value.
class KvStoredBackup : public KvSharedLog {
 public:
  KvStoredBackup()
      : KvSharedLog({.name = "kv_stored_backup",
                     .max_writers = 3,
                     .kill_helpers = true,
                     .piece_maker = true,
                     .one_cpu_halves = 1,
                     .mix = Mix::Backup,
                     .slot_ops = 3000,
                     .min_delay_ms = 100,
                     .max_delay_ms = 700}) {}
};

VORN_CRASH_FAMILY(KvSync);
VORN_CRASH_FAMILY(KvNoSync);
VORN_CRASH_FAMILY(KvCompact);
VORN_CRASH_FAMILY(KvTwoProcesses);
VORN_CRASH_FAMILY(KvWritersKilled);
VORN_CRASH_FAMILY(KvOpener);
VORN_CRASH_FAMILY(KvLargeKilled);
VORN_CRASH_FAMILY(KvLabels);
VORN_CRASH_FAMILY(KvDeadPieces);
VORN_CRASH_FAMILY(KvIdleHolder);
VORN_CRASH_FAMILY(KvClock1970);
VORN_CRASH_FAMILY(KvClock2150);
VORN_CRASH_FAMILY(KvClockJumps);
VORN_CRASH_FAMILY(KvClockMixed);
VORN_CRASH_FAMILY(KvStoredBackup);

}  // namespace
}  // namespace vorn_crash
