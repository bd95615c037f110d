// Families of the machine-learning stores: the feature store, the model registry and the
// experiment tracker. Their exports read little back after a reopen (the feature store starts
// with an empty cache, the tracker has no read export), so the verifier reads what they stored
// through the key/value exports, under the key namespaces the stores document ("__fs/", "exp/");
// the model registry is read back through its own load export. Each family is compiled when the
// public header declares its exports.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "crash_family.h"
#include "crash_values.h"
#include "vorndb/vorndb.h"

namespace vorn_crash {
namespace {

[[maybe_unused]] std::string bytes_of(uint64_t seed, uint64_t seq, uint64_t max_len) {
  Rng r = Rng::for_op(seed ^ 0xb17e5, seq);
  std::string b(r.below(max_len + 1), '\0');
  for (char& c : b) c = static_cast<char>(r.next());
  return b;
}

[[maybe_unused]] Outcome status(int64_t r, int64_t ok) {
  return r == ok ? Outcome::ok() : r == 0 ? Outcome::failed() : Outcome::wrong(r);
}

// Candidates of one stored item: the acknowledged value and those of writes not acknowledged.
struct Candidates {
  std::optional<std::string> acked;
  std::vector<std::string> maybe;
  void add(std::string v, Fate f) {
    if (f == Fate::Acked) {
      acked = std::move(v);
      maybe.clear();
    } else if (f != Fate::None) {
      maybe.push_back(std::move(v));
    }
  }
  bool allows(const std::optional<std::string>& got) const {
    if (got == acked) return true;
    for (const std::string& m : maybe)
      if (got && *got == m) return true;
    return false;
  }
};

[[maybe_unused]] std::optional<std::string> kv_text(const std::string& path, const std::string& key) {
  size_t len = 0;
  char* t = VORN_get_text(path.c_str(), key.c_str(), &len);
  if (t == nullptr) return std::nullopt;
  std::string out(t, len);
  VORN_free_text(t, len);
  return out;
}

[[maybe_unused]] std::optional<std::string> kv_bytes(const std::string& path, const std::string& key) {
  size_t len = 0;
  uint8_t* b = VORN_get_bytes(path.c_str(), key.c_str(), &len);
  if (b == nullptr) return VORN_exists(path.c_str(), key.c_str()) == 1 ? std::optional<std::string>("") : std::nullopt;
  std::string out(reinterpret_cast<char*>(b), len);
  VORN_free_bytes(b, len);
  return out;
}

#if defined(VORN_CRASH_HAVE_FEATURE_STORE)
// ---------------------------------------------------------------------------------------------
// Feature store: float and integer features of a few entities, with flushes. A stored value is
// the feature value's record followed by the event time and the ingestion time (8 bytes each).

class FeatureFamily : public Family {
 public:
  const char* name() const override { return "feature"; }
  enum class Kind { Float, Int, Flush };

  bool open(const Env& env) override { return VORN_fs_new(path(env).c_str()) == 1; }

  Outcome write(const Env& env, uint64_t seq) override {
    const std::string p = path(env);
    const std::string entity = entity_at(env, seq), feature = feature_at(env, seq);
    switch (kind_at(env, seq)) {
      case Kind::Float:
        return status(VORN_fs_ingest_float(p.c_str(), "g", entity.c_str(), feature.c_str(), float_value(seq, 0), seq + 1),
                      1);
      case Kind::Int:
        return status(VORN_fs_ingest_int(p.c_str(), "g", entity.c_str(), feature.c_str(), int_value(env, seq), seq + 1),
                      1);
      case Kind::Flush: return status(VORN_fs_flush(p.c_str()), 1);
    }
    return Outcome::wrong(-999);
  }

  std::string describe(const Env& env, uint64_t seq) const override {
    static const char* kNames[] = {"fs_ingest_float", "fs_ingest_int", "fs_flush"};
    return std::string(kNames[static_cast<int>(kind_at(env, seq))]) + " " + key_at(env, seq);
  }

  uint64_t acknowledged(const Env& env, const Record& rec) const override {
    uint64_t n = 0;
    for (uint64_t s = 0; s < rec.size(); ++s) n += rec.at(s) == Fate::Acked && kind_at(env, s) != Kind::Flush;
    return n;
  }

  void verify(const Env& env, const Record& rec, Verdict& v) override {
    std::map<std::string, Candidates> want;
    for (uint64_t s = 0; s < rec.size(); ++s)
      if (kind_at(env, s) != Kind::Flush) want[key_at(env, s)].add(stored(env, s), rec.at(s));
    check(env, want, "after the kill", v);
    // Later ingests through a reopened store.
    const std::string p = path(env);
    if (VORN_fs_new(p.c_str()) != 1) {
      v.error("the store does not open after the kill");
      return;
    }
    for (uint64_t i = 0; i < 10; ++i) {
      const uint64_t seq = 1000000000 + i;
      if (VORN_fs_ingest_float(p.c_str(), "g", entity_at(env, seq).c_str(), feature_at(env, seq).c_str(),
                               float_value(seq, 0), seq + 1) != 1) {
        v.error("an ingest after the reopen failed");
        return;
      }
      want[key_at(env, seq)] = Candidates{};
      want[key_at(env, seq)].add(stored_float(seq), Fate::Acked);
    }
    if (VORN_fs_close(p.c_str()) != 1) v.error("fs_close after the later ingests failed");
    check(env, want, "after the second reopen", v);
  }

 private:
  std::string path(const Env& env) const { return env.file("features.log"); }
  Kind kind_at(const Env& env, uint64_t seq) const {
    const uint64_t roll = Rng::for_op(env.seed, seq).below(100);
    return seq >= 1000000000 || roll < 75 ? Kind::Float : roll < 95 ? Kind::Int : Kind::Flush;
  }
  std::string entity_at(const Env& env, uint64_t seq) const {
    return "e" + std::to_string(Rng::for_op(env.seed ^ 0xe, seq).below(6));
  }
  std::string feature_at(const Env& env, uint64_t seq) const {
    return "f" + std::to_string(Rng::for_op(env.seed ^ 0xf, seq).below(3));
  }
  std::string key_at(const Env& env, uint64_t seq) const {
    return "__fs/g/" + entity_at(env, seq) + "/" + feature_at(env, seq);
  }
  static int64_t int_value(const Env& env, uint64_t seq) { return static_cast<int64_t>(mix(env.seed ^ seq)); }
  // What the check looks for in a stored value: the value's 8 bytes, then the event time's.
  static std::string stored_float(uint64_t seq) {
    const double d = float_value(seq, 0);
    const uint64_t ts = seq + 1;
    std::string s(16, '\0');
    std::memcpy(s.data(), &d, 8);
    std::memcpy(s.data() + 8, &ts, 8);
    return s;
  }
  std::string stored(const Env& env, uint64_t seq) const {
    if (kind_at(env, seq) == Kind::Float) return stored_float(seq);
    const int64_t i = int_value(env, seq);
    const uint64_t ts = seq + 1;
    std::string s(16, '\0');
    std::memcpy(s.data(), &i, 8);
    std::memcpy(s.data() + 8, &ts, 8);
    return s;
  }

  // Whether the stored record `got` holds the value and event time of `want` (see stored()).
  static bool holds(const std::optional<std::string>& got, const std::string& want) {
    if (!got || got->size() < 24) return false;
    const std::string ts = got->substr(got->size() - 16, 8);
    if (ts != want.substr(8)) return false;
    return got->substr(0, got->size() - 16).find(want.substr(0, 8)) != std::string::npos;
  }

  void check(const Env& env, const std::map<std::string, Candidates>& want, const char* when, Verdict& v) {
    const std::string p = path(env);
    if (VORN_open(p.c_str()) != 1) {
      v.error(std::string(when) + ": the log does not open");
      return;
    }
    for (const auto& [key, c] : want) {
      const std::optional<std::string> got = kv_bytes(p, key);
      bool ok = c.acked ? holds(got, *c.acked) : !got.has_value();
      for (const std::string& m : c.maybe) ok = ok || holds(got, m);
      if (!ok) (c.acked ? v.losses : v.errors).push_back(std::string(when) + ": feature " + key + " lost its value");
    }
    VORN_close(p.c_str());
  }
};

VORN_CRASH_FAMILY(FeatureFamily);
#endif

#if defined(VORN_CRASH_HAVE_MODEL_REGISTRY)
// ---------------------------------------------------------------------------------------------
// Model registry: versions of a few models saved and moved between stages. The writer reports
// each saved version ("save <name> <version>") and each stage change before it is made
// ("stage <name> <version> <stage>"). Every acknowledged version must load its own save's bytes:
// two acknowledged saves given one number is a loss.

class ModelFamily : public Family {
 public:
  const char* name() const override { return "model"; }

  bool open(const Env& env) override { return VORN_model_registry_open(path(env).c_str()) == 1; }

  Outcome write(const Env& env, uint64_t seq) override {
    const std::string p = path(env);
    Rng r = Rng::for_op(env.seed, seq);
    const std::string model = "m" + std::to_string(r.below(models()));
    std::vector<uint32_t>& versions = saved_[model];
    if (r.below(100) < 20 && !versions.empty()) {
      const uint32_t version = versions[r.below(versions.size())];
      const uint32_t stage = static_cast<uint32_t>(r.below(4));
      report_data(seq, "stage " + model + " " + std::to_string(version) + " " + std::to_string(stage));
      return status(VORN_model_set_stage(p.c_str(), model.c_str(), version, stage), 1);
    }
    const std::string data = bytes_of(env.seed, seq, 3000);
    const std::string meta = "{\"op\":\"" + std::to_string(seq) + "\"}";
    uint32_t version = 0;
    char* checksum = nullptr;
    size_t checksum_len = 0;
    const int64_t rc = VORN_model_save(p.c_str(), model.c_str(), reinterpret_cast<const uint8_t*>(data.data()),
                                       data.size(), meta.c_str(), &version, &checksum, &checksum_len);
    if (rc != 1) return status(rc, 1);
    VORN_free_text(checksum, checksum_len);
    versions.push_back(version);
    report_data(seq, "save " + model + " " + std::to_string(version));
    return Outcome::ok();
  }

  std::string describe(const Env&, uint64_t seq) const override { return "model operation " + std::to_string(seq); }

  uint64_t acknowledged(const Env&, const Record& rec) const override {
    uint64_t n = 0;
    for (const auto& [seq, text] : rec.data) n += rec.at(seq) == Fate::Acked;
    return n;
  }

  void verify(const Env& env, const Record& rec, Verdict& v) override {
    struct Version {
      uint64_t seq;
      Candidates stage;
    };
    std::map<std::pair<std::string, uint32_t>, Version> versions;
    for (const auto& [seq, text] : rec.data) {
      std::istringstream in(text);
      std::string what, model;
      uint32_t version = 0, stage = 0;
      in >> what >> model >> version >> stage;
      if (what == "save" && rec.at(seq) == Fate::Acked) {
        const auto [it, fresh] = versions.try_emplace({model, version});
        if (!fresh) {
          v.lost("model " + model + " version " + std::to_string(version) + " was given to operations " +
                 std::to_string(it->second.seq) + " and " + std::to_string(seq));
        }
        it->second.seq = seq;
        it->second.stage.add("Development", Fate::Acked);
      }
    }
    static const char* kStages[] = {"Development", "Staging", "Production", "Archived"};
    for (const auto& [seq, text] : rec.data) {
      std::istringstream in(text);
      std::string what, model;
      uint32_t version = 0, stage = 0;
      in >> what >> model >> version >> stage;
      auto it = versions.find({model, version});
      if (what == "stage" && it != versions.end() && seq > it->second.seq) it->second.stage.add(kStages[stage % 4], rec.at(seq));
    }
    const std::string p = path(env);
    if (VORN_model_registry_open(p.c_str()) != 1) {
      v.error("the registry does not open after the kill");
      return;
    }
    check(env, versions, "after the kill", v);
    // A later version, read back after another open.
    const std::string data = bytes_of(env.seed, 1000000000, 3000);
    uint32_t version = 0;
    char* checksum = nullptr;
    size_t checksum_len = 0;
    if (VORN_model_save(p.c_str(), "later", reinterpret_cast<const uint8_t*>(data.data()), data.size(), nullptr,
                        &version, &checksum, &checksum_len) != 1) {
      v.error("a save after the reopen failed");
      return;
    }
    VORN_free_text(checksum, checksum_len);
    if (VORN_model_registry_open(p.c_str()) != 1) {
      v.error("the registry does not open after the later save");
      return;
    }
    Version later{1000000000, {}};
    later.stage.add("Development", Fate::Acked);
    versions[{"later", version}] = later;
    check(env, versions, "after the second reopen", v);
  }

 protected:
  // The models the operations save and stage: "m0" up to this many.
  virtual uint64_t models() const { return 3; }
  std::string path(const Env& env) const { return env.file("models.log"); }

 private:
  template <class Map>
  void check(const Env& env, const Map& versions, const char* when, Verdict& v) {
    const std::string p = path(env);
    for (const auto& [id, ver] : versions) {
      uint8_t* data = nullptr;
      size_t len = 0;
      char* meta = nullptr;
      size_t meta_len = 0;
      const int32_t rc = VORN_model_load(p.c_str(), id.first.c_str(), id.second, &data, &len, &meta, &meta_len);
      const std::string name = id.first + " version " + std::to_string(id.second);
      if (rc != 1) {
        v.lost(std::string(when) + ": model " + name + " does not load (code " + std::to_string(rc) + ")");
        continue;
      }
      const std::string got(reinterpret_cast<char*>(data), len);
      const std::string json(meta, meta_len);
      VORN_free_bytes(data, len);
      VORN_free_text(meta, meta_len);
      if (got != bytes_of(env.seed, ver.seq, 3000)) v.lost(std::string(when) + ": model " + name + " loads other bytes");
      const size_t at = json.find("\"stage\":\"");
      const std::optional<std::string> stage =
          at == std::string::npos ? std::nullopt
                                  : std::optional<std::string>(json.substr(at + 9, json.find('"', at + 9) - at - 9));
      if (!ver.stage.allows(stage))
        v.lost(std::string(when) + ": model " + name + " is in stage " + stage.value_or("?") + ", acknowledged " +
               ver.stage.acked.value_or("?"));
    }
  }

  std::map<std::string, std::vector<uint32_t>> saved_;  // writer side: the versions saved so far
};

// Two processes saving one model at once: the writer and a second saver it forks before either
// opens the registry, each with a registry of its own on the file. Either may be killed at any
// moment, inside a save too: the driver kills the writer (the second one dies with it), and in
// half of the runs the writer first kills the second one at a random operation of its own.
// Every version either acknowledged must load the bytes of the save it was given to, and no
// number may be acknowledged to two saves.
class ModelTwoProcesses : public ModelFamily {
 public:
  const char* name() const override { return "model_two_processes"; }
  bool supports(Mode mode) const override { return mode == Mode::Kill; }
  uint64_t max_kill_ops() const override { return kSecondBase; }
  // Each save is synced twice, and the two savers take turns: long enough for some dozens each.
  int64_t kill_delay_ms(Rng& rng) const override { return 100 + static_cast<int64_t>(rng.below(900)); }

  bool open(const Env& env) override {
    const pid_t parent = getpid();
    Rng rng = Rng::for_op(env.seed, ~uint64_t{2});
    kill_second_at_ = rng.below(2) == 0 ? rng.below(100) : ~uint64_t{0};
    if (open_before_fork() && !ModelFamily::open(env)) return false;
    second_ = fork();
    if (second_ < 0) return false;
    if (second_ == 0) {
      // Dies with the writer, whatever killed it.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(0);
      // Its own open, also where it inherited the writer's registry.
      if (!ModelFamily::open(env)) {
        report("X the second saver cannot open the registry");
        _exit(3);
      }
      for (uint64_t seq = kSecondBase; seq < 2 * kSecondBase; ++seq) {
        report("I %" PRIu64, seq);
        const Outcome o = ModelFamily::write(env, seq);
        if (o.kind != Outcome::Ok) {
          report("X operation %" PRIu64 " (%s) of the second saver failed (code %" PRId64 ")", seq,
                 describe(env, seq).c_str(), o.code);
          _exit(4);
        }
        report("A %" PRIu64, seq);
      }
      _exit(0);
    }
    return open_before_fork() || ModelFamily::open(env);
  }

  Outcome write(const Env& env, uint64_t seq) override {
    if (seq == kill_second_at_ && second_ > 0) {
      kill(second_, SIGKILL);
      int status = 0;
      waitpid(second_, &status, 0);
      if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
        report("X the second saver ended by itself (status %d) before it was killed", status);
      }
      second_ = -1;
    }
    return ModelFamily::write(env, seq);
  }

  std::string describe(const Env& env, uint64_t seq) const override {
    return std::string(seq >= kSecondBase && seq < 1000000000 ? "second saver: " : "writer: ") +
           ModelFamily::describe(env, seq);
  }

 protected:
  uint64_t models() const override { return 1; }
  // Whether the writer opens its registry before it forks the second saver, which then opens
  // the file again in a process that inherited the writer's open file.
  virtual bool open_before_fork() const { return false; }

 private:
  // The second saver's operations are numbered from here.
  static constexpr uint64_t kSecondBase = 400000;
  pid_t second_ = -1;
  uint64_t kill_second_at_ = ~uint64_t{0};
};

// The same with the writer's registry open before the fork, as a training program that opens
// the registry and then forks its workers: the second saver's open must not share the writer's
// locks, which its process inherited.
class ModelForkAfterOpen : public ModelTwoProcesses {
 public:
  const char* name() const override { return "model_fork_after_open"; }

 protected:
  bool open_before_fork() const override { return true; }
};

VORN_CRASH_FAMILY(ModelFamily);
VORN_CRASH_FAMILY(ModelTwoProcesses);
VORN_CRASH_FAMILY(ModelForkAfterOpen);
#endif

#if defined(VORN_CRASH_HAVE_EXPERIMENT_TRACKER)
// ---------------------------------------------------------------------------------------------
// Experiment tracker: runs started, given parameters, metric points and artifacts, and ended.
// The writer reports each operation's run ("start <experiment> <run>" after the start, the
// others before the call: "param <run> <key>", "metric <run> <key>", "artifact <run> <name>",
// "end <run>"); values follow from the seed.

class ExperimentFamily : public Family {
 public:
  const char* name() const override { return "experiment"; }

  bool open(const Env& env) override { return VORN_exp_tracker_open(path(env).c_str()) == 1; }

  Outcome write(const Env& env, uint64_t seq) override {
    const std::string p = path(env);
    Rng r = Rng::for_op(env.seed, seq);
    const uint64_t roll = r.below(100);
    if (open_runs_.empty() || roll < 12) {
      const std::string experiment = "e" + std::to_string(r.below(3));
      char* id = nullptr;
      size_t len = 0;
      const int32_t rc = VORN_exp_start_run(p.c_str(), experiment.c_str(), "[\"crash\"]", &id, &len);
      if (rc != 1) return status(rc, 1);
      const std::string run(id, len);
      VORN_free_text(id, len);
      open_runs_.push_back({experiment, run});
      report_data(seq, "start " + experiment + " " + run);
      return Outcome::ok();
    }
    const size_t pick = r.below(open_runs_.size());
    const auto [experiment, run] = open_runs_[pick];
    const std::string key = std::to_string(r.below(4));
    if (roll < 50) {
      report_data(seq, "param " + experiment + " " + run + " p" + key);
      return status(VORN_exp_log_param(p.c_str(), run.c_str(), ("p" + key).c_str(), param_value(seq).c_str()), 1);
    }
    if (roll < 80) {
      report_data(seq, "metric " + experiment + " " + run + " loss");
      return status(VORN_exp_log_metric(p.c_str(), run.c_str(), "loss", float_value(seq, 0), static_cast<int64_t>(seq)),
                    1);
    }
    if (roll < 92) {
      report_data(seq, "artifact " + experiment + " " + run + " a" + key);
      const std::string data = bytes_of(env.seed, seq, 500);
      return status(VORN_exp_log_artifact(p.c_str(), run.c_str(), ("a" + key).c_str(),
                                          reinterpret_cast<const uint8_t*>(data.data()), data.size()),
                    1);
    }
    report_data(seq, "end " + experiment + " " + run);
    open_runs_.erase(open_runs_.begin() + static_cast<long>(pick));
    return status(VORN_exp_end_run(p.c_str(), run.c_str(), 1), 1);
  }

  std::string describe(const Env&, uint64_t seq) const override { return "experiment operation " + std::to_string(seq); }

  uint64_t acknowledged(const Env&, const Record& rec) const override {
    uint64_t n = 0;
    for (const auto& [seq, text] : rec.data) n += rec.at(seq) == Fate::Acked;
    return n;
  }

  void verify(const Env& env, const Record& rec, Verdict& v) override {
    struct RunState {
      std::string experiment;
      bool ended = false;        // an end was acknowledged
      bool maybe_ended = false;  // an end was started but not acknowledged
    };
    std::map<std::string, RunState> runs;
    std::map<std::string, Candidates> texts, bytes;  // key/value key -> stored value
    std::map<std::string, Candidates> floats;
    for (const auto& [seq, text] : rec.data) {
      std::istringstream in(text);
      std::string what, experiment, run, key;
      in >> what >> experiment >> run >> key;
      const Fate f = rec.at(seq);
      const std::string base = "exp/" + experiment + "/run/" + run;
      if (what == "start" && f == Fate::Acked) runs[run].experiment = experiment;
      if (what == "end") (f == Fate::Acked ? runs[run].ended : runs[run].maybe_ended) = true;
      if (what == "param") texts[base + "/param/" + key].add(param_value(seq), f);
      if (what == "artifact") bytes[base + "/artifact/" + key].add(bytes_of(env.seed, seq, 500), f);
      if (what == "metric") {
        Value val = Value::of_float(float_value(seq, 0));
        std::string raw(8, '\0');
        std::memcpy(raw.data(), &val.f, 8);
        floats[base + "/metric/loss/" + std::to_string(seq)].add(raw, f);
      }
    }
    const std::string p = path(env);
    check_stored(p, texts, bytes, floats, "after the kill", v);
    if (VORN_exp_tracker_open(p.c_str()) != 1) {
      v.error("the tracker does not open after the kill");
      return;
    }
    // A run that was started is known, and one that was ended takes no more parameters.
    for (const auto& [run, st] : runs) {
      if (st.experiment.empty()) continue;
      const int32_t rc = VORN_exp_log_param(p.c_str(), run.c_str(), "probe", "1");
      const bool ok = rc == (st.ended ? 0 : 1) || (st.maybe_ended && rc == 0);
      if (!ok) v.lost("after the kill: run " + run + " answers " + std::to_string(rc) + (st.ended ? " (ended)" : ""));
      if (rc == 1) texts["exp/" + st.experiment + "/run/" + run + "/param/probe"].add("1", Fate::Acked);
    }
    // A later run, read back after another open.
    char* id = nullptr;
    size_t len = 0;
    if (VORN_exp_start_run(p.c_str(), "later", nullptr, &id, &len) != 1) {
      v.error("a run after the reopen failed to start");
      return;
    }
    const std::string run(id, len);
    VORN_free_text(id, len);
    if (VORN_exp_log_param(p.c_str(), run.c_str(), "p", "later") != 1 || VORN_exp_end_run(p.c_str(), run.c_str(), 1) != 1) {
      v.error("writes to a run after the reopen failed");
      return;
    }
    texts["exp/later/run/" + run + "/param/p"].add("later", Fate::Acked);
    if (VORN_exp_tracker_open(p.c_str()) != 1 || VORN_exp_log_param(p.c_str(), run.c_str(), "q", "1") != 0)
      v.error("an ended run takes parameters after another open");
    check_stored(p, texts, bytes, floats, "after the second reopen", v);
  }

 private:
  std::string path(const Env& env) const { return env.file("runs.log"); }
  static std::string param_value(uint64_t seq) { return "value of " + std::to_string(seq); }

  static void check_stored(const std::string& p, const std::map<std::string, Candidates>& texts,
                           const std::map<std::string, Candidates>& bytes, const std::map<std::string, Candidates>& floats,
                           const char* when, Verdict& v) {
    if (VORN_open(p.c_str()) != 1) {
      v.error(std::string(when) + ": the log does not open");
      return;
    }
    auto report = [&](const std::string& key, const Candidates& c) {
      (c.acked ? v.losses : v.errors).push_back(std::string(when) + ": " + key + " does not read back");
    };
    for (const auto& [key, c] : texts)
      if (!c.allows(kv_text(p, key))) report(key, c);
    for (const auto& [key, c] : bytes)
      if (!c.allows(kv_bytes(p, key))) report(key, c);
    for (const auto& [key, c] : floats) {
      double d = 0;
      std::optional<std::string> got;
      if (VORN_get_float(p.c_str(), key.c_str(), &d) == 1) {
        got = std::string(8, '\0');
        std::memcpy(got->data(), &d, 8);
      }
      if (!c.allows(got)) report(key, c);
    }
    VORN_close(p.c_str());
  }

  std::vector<std::pair<std::string, std::string>> open_runs_;  // writer side: (experiment, run)
};

VORN_CRASH_FAMILY(ExperimentFamily);
#endif

}  // namespace
}  // namespace vorn_crash
