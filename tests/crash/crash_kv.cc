// Key/value families of the crash driver: every value type, deletes and float batches with
// writes synced and not synced, a loop of writes and compactions, and two processes appending
// to one log at once.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

enum class KvKind { Float, Batch, Int, Text, Bytes, Vector, Delete, Compact, Reopen };

struct KvOp {
  KvKind kind;
  char type;  // the key's type letter: f (floats), i, t, b, v
  std::string key;
};

constexpr int kKeysPerType = 12;
constexpr uint64_t kLaterBase = 1000000000;  // sequence numbers of the verifier's later writes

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
    default: return {};
  }
}

// Runs one key/value operation on the log at `path`.
Outcome run_kv(const std::string& path, const KvOp& op, const std::vector<Value>& vals, bool sync) {
  // A put answers with the new entry's offset, so 0 is both the first entry of an empty log and
  // a failure: it is the first entry when the log was empty and holds something now (a failed
  // write is cut from the file).
  auto size_of = [&] {
    struct stat st;
    return stat(path.c_str(), &st) != 0 ? int64_t{0} : static_cast<int64_t>(st.st_size);
  };
  auto put_result = [&](int64_t off, bool was_empty) {
    if (off > 0 || (off == 0 && was_empty && size_of() > 0)) return Outcome::ok();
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
                                   "put_vector", "delete", "compact", "close and open"};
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
    const std::string p = path(env);
    if (VORN_open(p.c_str()) != 1) {
      v.error("the log does not open after the kill");
      return;
    }
    KvModel m;
    for (uint64_t s = 0; s < rec.size(); ++s) {
      if (rec.at(s) == Fate::None) continue;
      const KvOp op = op_at(env, s);
      apply(m, op, values_of(env.seed, s, op), rec.at(s));
    }
    check_kv(p, m, true, "after the kill", v);
    later_writes_survive_a_reopen(p, env.seed, m, [&](uint64_t seq) { return op_at(env, seq); }, true, v);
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

VORN_CRASH_FAMILY(KvSync);
VORN_CRASH_FAMILY(KvNoSync);
VORN_CRASH_FAMILY(KvCompact);
VORN_CRASH_FAMILY(KvTwoProcesses);

}  // namespace
}  // namespace vorn_crash
