// Vector families of the crash driver: the log-backed vector store (every insert synced), the
// stores that reach disk at a checkpoint (memory-mapped store, gravity-well index, cascade
// index), and key/value writes beside a vector store on one file with compactions.
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "crash_family.h"
#include "crash_values.h"
#include "vorndb/vorndb.h"

namespace vorn_crash {
namespace {

// Exercises the library's vector stores under writes that the crash driver may kill or starve of
// disk, then checks what a reopen finds. CheckpointFamily holds the write and verify loop shared
// by stores that become durable at a checkpoint, and its subclasses plug in the library calls for
// the memory-mapped store, the gravity-well index (closed and reopened, or flushed) and the
// cascade index. MmapCreateFamily tests creates on fresh paths, and VectorFamily tests the
// log-backed store, alone or sharing its file with key/value writes and compactions. Operation
// kinds, keys and vectors are recomputed from the seed and sequence number, so the writer and the
// verifier share only the Record of fates. Each verify checks the state after the kill, writes
// more, closes, reopens and checks again.
constexpr uint16_t kDims = 64;
// Base sequence number for vectors the verifier writes itself, so that row() gives them an index
// of vector_of different from any writer operation with a smaller sequence number.
constexpr uint64_t kLaterBase = 1000000000;

// Copies the library's JSON into a string and returns the buffer to VORN_free_json; a null pointer
// gives an empty string, which no key can match.
std::string take_json(char* json) {
  std::string out = json == nullptr ? "" : json;
  VORN_free_json(json);
  return out;
}

// The first result is `key` at distance exactly 0.
bool first_is_exact(const std::string& json, const std::string& key) {
  // rfind at position 0 is a prefix test; the quote after the key keeps "x5" from matching a
  // result for "x50", and the score must be printed exactly as 0.0.
  return json.rfind("[{\"key\":\"" + key + "\",\"score\":0.0", 0) == 0;
}

// Index seq * 4 + j keeps up to four vectors of one operation apart; for example seq 7, j 2 reads
// index 30 while seq 8, j 0 reads index 32.
std::vector<float> row(uint64_t seed, uint64_t seq, uint64_t j) { return vector_of(seed, seq * 4 + j, kDims); }

// ---------------------------------------------------------------------------------------------
// Stores acknowledged at a checkpoint. Keys are never written twice: insert `seq` writes key
// "x<seq>", a batch writes three keys "x<seq>_<j>".

class CheckpointFamily : public Family {
 public:
  // Checkpoint is the only kind that acknowledges anything; inserts and batches count only once a
  // later checkpoint succeeds.
  enum class Kind { Insert, Batch, Checkpoint };

  // Insert writes key "x<seq>", a batch writes "x<seq>_0" to "x<seq>_2", so no key is written
  // twice and the verifier never has to choose between two vectors for a key.
  Outcome write(const Env& env, uint64_t seq) override {
    switch (kind_at(env, seq)) {
      case Kind::Insert: return insert(env, "x" + std::to_string(seq), row(env.seed, seq, 0));
      case Kind::Batch: {
        std::vector<std::string> keys;
        std::vector<float> flat;
        for (uint64_t j = 0; j < 3; ++j) {
          keys.push_back("x" + std::to_string(seq) + "_" + std::to_string(j));
          std::vector<float> r = row(env.seed, seq, j);
          flat.insert(flat.end(), r.begin(), r.end());
        }
        return insert_batch(env, keys, flat);
      }
      case Kind::Checkpoint: return checkpoint(env);
    }
    return Outcome::wrong(-999);
  }

  std::string describe(const Env& env, uint64_t seq) const override {
    switch (kind_at(env, seq)) {
      case Kind::Insert: return "insert x" + std::to_string(seq);
      case Kind::Batch: return "insert_batch of 3";
      case Kind::Checkpoint: return checkpoint_name();
    }
    return "?";
  }

  // The count of keys the verifier requires, as computed by durable().
  uint64_t acknowledged(const Env& env, const Record& rec) const override { return durable(env, rec).size(); }

  // Checks the file after the kill, then appends 16 keys, checkpoints, reopens and checks every
  // key again, so damage that only shows on a later write is caught too.
  void verify(const Env& env, const Record& rec, Verdict& v) override {
    const std::map<std::string, std::vector<float>> keep = durable(env, rec);
    // Upper bound on entries: every operation that started (fate other than None) may have reached
    // the file, an insert with one key and a batch with three.
    uint64_t issued = 0;
    for (uint64_t s = 0; s < rec.size(); ++s) {
      if (rec.at(s) == Fate::None) continue;
      Kind k = kind_at(env, s);
      issued += k == Kind::Insert ? 1 : k == Kind::Batch ? 3 : 0;
    }
    if (!reopen(env)) {
      // Only a store whose creation was never completed may fail to open.
      if (rec.opened) v.error("the file does not open after the kill");
      return;
    }
    // The length must lie between the keys acknowledged and the keys issued; for example 40
    // acknowledged and 52 issued allow 40 to 52 entries.
    int64_t len = length(env);
    if (len < static_cast<int64_t>(keep.size()) || len > static_cast<int64_t>(issued)) {
      char msg[200];
      snprintf(msg, sizeof msg, "holds %" PRId64 " entries after the kill: %zu acknowledged, %" PRIu64 " written",
               len, keep.size(), issued);
      v.lost(msg);
    }
    // Comes after length() because the memory-mapped form of exact_searches closes and reopens the
    // store.
    if (!exact_searches(env)) {
      v.error("the file does not open for exact searches after the kill");
      return;
    }
    check(env, keep, "after the kill", v);

    // The later keys start from the acknowledged set, since only those are certain to be in the
    // file.
    std::map<std::string, std::vector<float>> all = keep;
    for (uint64_t i = 0; i < 16; ++i) {
      const std::string key = "later" + std::to_string(i);
      all[key] = row(env.seed, kLaterBase + i, 0);
      if (insert(env, key, all[key]).kind != Outcome::Ok) {
        v.error("an insert after the reopen failed");
        return;
      }
    }
    // The checkpoint is what makes the 16 later inserts durable; without it the second reopen
    // could lawfully lose them.
    if (checkpoint(env).kind != Outcome::Ok) {
      v.error(std::string(checkpoint_name()) + " after the later inserts failed");
      return;
    }
    shut(env);
    if (!reopen(env)) {
      v.error("the file does not open after the later inserts");
      return;
    }
    // The "later" keys share no name with the writer's "x" keys, so each adds exactly one entry to
    // the length read after the kill.
    if (length(env) != len + 16) v.error("the later inserts are not all counted after the second reopen");
    if (!exact_searches(env)) {
      v.error("the file does not open for exact searches after the later inserts");
      return;
    }
    check(env, all, "after the second reopen", v);
    shut(env);
  }

 protected:
  // Percent of operations that are checkpoints.
  virtual uint64_t checkpoint_percent() const { return 6; }
  virtual Outcome insert(const Env& env, const std::string& key, const std::vector<float>& v) = 0;
  virtual Outcome insert_batch(const Env& env, const std::vector<std::string>& keys, const std::vector<float>& flat) = 0;
  virtual Outcome checkpoint(const Env& env) = 0;
  virtual const char* checkpoint_name() const = 0;
  // Verifier side.
  virtual bool reopen(const Env& env) = 0;
  // With the store open: makes the searches that follow exact, so that finds() tells whether an
  // entry is there rather than whether an approximate graph reaches it.
  virtual bool exact_searches(const Env&) { return true; }
  virtual int64_t length(const Env& env) = 0;
  virtual bool finds(const Env& env, const std::string& key, const std::vector<float>& v) = 0;
  virtual void shut(const Env& env) = 0;

  // Maps a library return code: the expected value is success (1 for one key, the key count for a
  // batch), 0 a failure such as a full disk, anything else a wrong answer.
  static Outcome status(int64_t r, int64_t ok) {
    return r == ok ? Outcome::ok() : r == 0 ? Outcome::failed() : Outcome::wrong(r);
  }

 private:
  // One roll from 0 to 99 per operation; with the default 6 percent, rolls 0 to 5 are checkpoints,
  // 6 to 10 batches and 11 to 99 inserts.
  Kind kind_at(const Env& env, uint64_t seq) const {
    const uint64_t roll = Rng::for_op(env.seed, seq).below(100);
    if (roll < checkpoint_percent()) return Kind::Checkpoint;
    return roll < checkpoint_percent() + 5 ? Kind::Batch : Kind::Insert;
  }

  // Keys written before the last acknowledged checkpoint, with their vectors.
  std::map<std::string, std::vector<float>> durable(const Env& env, const Record& rec) const {
    // Only acknowledged writes before the last acknowledged checkpoint are required; with no such
    // checkpoint the set is empty and any content up to the issued count passes.
    const uint64_t cp = rec.last_acked_of([&](uint64_t s) { return kind_at(env, s) == Kind::Checkpoint; });
    std::map<std::string, std::vector<float>> out;
    if (cp == Record::kNone) return out;
    for (uint64_t s = 0; s < cp; ++s) {
      if (rec.at(s) != Fate::Acked) continue;
      Kind k = kind_at(env, s);
      if (k == Kind::Insert) out["x" + std::to_string(s)] = row(env.seed, s, 0);
      if (k == Kind::Batch)
        for (uint64_t j = 0; j < 3; ++j) out["x" + std::to_string(s) + "_" + std::to_string(j)] = row(env.seed, s, j);
    }
    return out;
  }

  // Reports each expected key that a search of its own vector does not return, without stopping at
  // the first.
  void check(const Env& env, const std::map<std::string, std::vector<float>>& keys, const char* when, Verdict& v) {
    for (const auto& [key, vec] : keys)
      if (!finds(env, key, vec)) v.lost(std::string(when) + ": " + key + " not found by its own vector");
  }
};

// The memory-mapped store: a flush is the acknowledgement. A small initial capacity makes the
// file grow under the writes.
class MmapFamily : public CheckpointFamily {
 public:
  const char* name() const override { return "mmap"; }
  // Creating the store and reopening it after the kill are the same call.
  bool open(const Env& env) override { return reopen(env); }

 protected:
  std::string path(const Env& env) const { return env.file("store.mvec"); }
  Outcome insert(const Env& env, const std::string& key, const std::vector<float>& v) override {
    return status(VORN_mmap_vector_store_insert(path(env).c_str(), key.c_str(), v.data(), kDims), 1);
  }
  Outcome insert_batch(const Env& env, const std::vector<std::string>& keys, const std::vector<float>& flat) override {
    std::vector<const char*> k;
    for (const std::string& s : keys) k.push_back(s.c_str());
    // The batch call answers with the number of entries written, so success means all of them.
    return status(VORN_mmap_vector_store_insert_batch(path(env).c_str(), k.data(), flat.data(), kDims, k.size()),
                  static_cast<int64_t>(k.size()));
  }
  Outcome checkpoint(const Env& env) override { return status(VORN_mmap_vector_store_flush(path(env).c_str()), 1); }
  const char* checkpoint_name() const override { return "mmap_vector_store_flush"; }
  // The 16 is the small initial capacity that makes the file grow while the writer inserts.
  bool reopen(const Env& env) override { return VORN_mmap_vector_store_new(path(env).c_str(), kDims, 1, 16) == 1; }
  int64_t length(const Env& env) override { return VORN_mmap_vector_store_len(path(env).c_str()); }
  bool finds(const Env& env, const std::string& key, const std::vector<float>& v) override {
    char* json = nullptr;
    size_t len = 0;
    if (VORN_mmap_vector_store_search(path(env).c_str(), v.data(), kDims, 1, &json, &len) != 1) return false;
    return first_is_exact(take_json(json), key);
  }
  void shut(const Env& env) override { VORN_mmap_vector_store_close(path(env).c_str()); }
  // Past 10,000 entries the store searches its graph, which may miss an entry. The graph the
  // writer left must open and answer; then the store is opened again without it (its side file
  // set aside, and no insert follows to build another), which searches every entry.
  bool exact_searches(const Env& env) override {
    // The probe is a vector no writer operation used, so this search only shows that the store and
    // its graph answer, not that any entry is present.
    const std::vector<float> probe = row(env.seed, kLaterBase, 0);
    char* json = nullptr;
    size_t len = 0;
    // The count of results (0 for an empty store, with "[]"), or a failure with no text.
    if (VORN_mmap_vector_store_search(path(env).c_str(), probe.data(), kDims, 1, &json, &len) < 0 || json == nullptr) {
      return false;
    }
    // The result text is dropped; only the search succeeding mattered.
    take_json(json);
    // The store is closed before its side file is moved, so the reopen below starts without a
    // graph.
    shut(env);
    const std::string side = path(env) + ".hnsw";
    struct stat st;
    // A store with no side file is accepted as it is; only a failed rename of an existing one
    // fails the check.
    if (::stat(side.c_str(), &st) == 0 && std::rename(side.c_str(), (side + ".aside").c_str()) != 0) return false;
    return reopen(env);
  }
};

// The gravity-well index: its entries reach a later open when the index is closed (here a
// close and an open are the acknowledgement), or, in the second form, when it is flushed.
class GwiFamily : public CheckpointFamily {
 public:
  const char* name() const override { return "gwi"; }
  // Building the attractors takes a while before the first write.
  int64_t kill_delay_ms(Rng& rng) const override { return 60 + static_cast<int64_t>(rng.below(300)); }
  // Each acknowledged entry is checked by a search of its own vector.
  uint64_t max_kill_ops() const override { return 1500; }
  // The index is created and then initialized from 64 sample vectors drawn from a seed separate
  // from the one the writes use.
  bool open(const Env& env) override {
    const std::string p = path(env);
    if (VORN_gwi_new(p.c_str(), kDims, 4, 2, 32) != 1) return false;
    std::vector<float> samples;
    for (uint64_t i = 0; i < 64; ++i) {
      std::vector<float> r = vector_of(env.seed ^ 0x5eed, i, kDims);
      samples.insert(samples.end(), r.begin(), r.end());
    }
    return VORN_gwi_initialize(p.c_str(), samples.data(), 64, kDims) == 1;
  }

 protected:
  std::string path(const Env& env) const { return env.file("index.gwi"); }
  Outcome insert(const Env& env, const std::string& key, const std::vector<float>& v) override {
    return status(VORN_gwi_insert(path(env).c_str(), key.c_str(), v.data(), kDims), 1);
  }
  Outcome insert_batch(const Env& env, const std::vector<std::string>& keys, const std::vector<float>& flat) override {
    std::vector<const char*> k;
    for (const std::string& s : keys) k.push_back(s.c_str());
    return status(VORN_gwi_insert_batch(path(env).c_str(), k.data(), flat.data(), kDims, k.size()),
                  static_cast<int64_t>(k.size()));
  }
  // A close that answers anything but 1, including 0, is a wrong answer rather than a failure, and
  // then no open is tried.
  Outcome checkpoint(const Env& env) override {
    const std::string p = path(env);
    int32_t c = VORN_gwi_close(p.c_str());
    if (c != 1) return Outcome::wrong(c);
    return status(VORN_gwi_open(p.c_str()), 1);
  }
  const char* checkpoint_name() const override { return "gwi_close and gwi_open"; }
  // Opens an existing index only; unlike the memory-mapped store this does not create one.
  bool reopen(const Env& env) override { return VORN_gwi_open(path(env).c_str()) == 1; }
  int64_t length(const Env& env) override { return VORN_gwi_len(path(env).c_str()); }
  bool finds(const Env& env, const std::string& key, const std::vector<float>& v) override {
    char* json = nullptr;
    // 16 probes reach all 16 leaves of a 4 x 4 tree.
    if (VORN_gwi_search_nprobe(path(env).c_str(), v.data(), kDims, 1, 16, &json) != 1) return false;
    return search_hits(take_json(json), key, true);
  }
  void shut(const Env& env) override { VORN_gwi_close(path(env).c_str()); }
};

// The same index and writes, but the checkpoint is a flush that leaves the index open, so nothing
// is closed between writes.
class GwiFlushFamily : public GwiFamily {
 public:
  const char* name() const override { return "gwi_flush"; }

 protected:
  Outcome checkpoint(const Env& env) override { return status(VORN_gwi_flush(path(env).c_str()), 1); }
  const char* checkpoint_name() const override { return "gwi_flush"; }
};

// The cascade index: the whole file is written by a flush.
class CascadeFamily : public CheckpointFamily {
 public:
  const char* name() const override { return "cascade"; }
  bool open(const Env& env) override { return reopen(env); }

 protected:
  // Half the default rate, since each flush writes the whole file.
  uint64_t checkpoint_percent() const override { return 3; }
  std::string path(const Env& env) const { return env.file("index.cascade"); }
  Outcome insert(const Env& env, const std::string& key, const std::vector<float>& v) override {
    return status(VORN_cascade_insert(path(env).c_str(), key.c_str(), v.data(), kDims), 1);
  }
  Outcome insert_batch(const Env& env, const std::vector<std::string>& keys, const std::vector<float>& flat) override {
    std::vector<const char*> k;
    for (const std::string& s : keys) k.push_back(s.c_str());
    // The cascade batch call answers 1 on success, not the number of keys.
    return status(VORN_cascade_insert_batch(path(env).c_str(), k.data(), flat.data(), kDims, k.size()), 1);
  }
  Outcome checkpoint(const Env& env) override { return status(VORN_cascade_flush(path(env).c_str()), 1); }
  const char* checkpoint_name() const override { return "cascade_flush"; }
  bool reopen(const Env& env) override { return VORN_cascade_new(path(env).c_str(), kDims) == 1; }
  int64_t length(const Env& env) override { return VORN_cascade_len(path(env).c_str()); }
  bool finds(const Env& env, const std::string& key, const std::vector<float>& v) override {
    char* json = nullptr;
    if (VORN_cascade_search_params(path(env).c_str(), v.data(), kDims, 10, 64, 400, &json) != 1) return false;
    return search_hits(take_json(json), key, false);
  }
  void shut(const Env& env) override { VORN_cascade_close(path(env).c_str()); }
};

// Creates of memory-mapped stores, each on a new path: store "c<seq>.mvec" is created (pre-sized
// for a random capacity) and, on a full disk, given key "x<seq>", flushed and closed; all of it
// returning success acknowledges the operation (killed, the writer only creates, leaving its
// stores open, so that most kills land inside a create). Killed at any moment, a create never
// leaves a file that a later create on its path refuses: the verifier creates on every path an
// operation started on, finds each acknowledged key, then adds to each store and reopens it.
class MmapCreateFamily : public Family {
 public:
  const char* name() const override { return "mmap_create"; }
  uint64_t max_kill_ops() const override { return 300; }
  bool open(const Env&) override { return true; }

  // In kill mode success is just the create; otherwise a create, insert, flush and close must all
  // succeed for the operation to be acknowledged.
  Outcome write(const Env& env, uint64_t seq) override {
    const std::string p = path(env, seq);
    const int32_t made = VORN_mmap_vector_store_new(p.c_str(), kDims, 1, capacity(env, seq));
    // A refused create is a failure when it answers 0 and a wrong answer for any other code.
    if (made != 1) return made == 0 ? Outcome::failed() : Outcome::wrong(made);
    if (env.mode == Mode::Kill) return Outcome::ok();
    const std::string key = "x" + std::to_string(seq);
    const std::vector<float> v = row(env.seed, seq, 0);
    const int32_t put = VORN_mmap_vector_store_insert(p.c_str(), key.c_str(), v.data(), kDims);
    // No flush after a failed insert; the 0 stands for that step and turns the outcome into a
    // failure.
    const int32_t flushed = put == 1 ? VORN_mmap_vector_store_flush(p.c_str()) : 0;
    const int32_t closed = VORN_mmap_vector_store_close(p.c_str());
    // Any step answering other than 1 or 0 is reported as wrong before the failure case is
    // considered.
    for (const int32_t r : {put, flushed, closed}) {
      if (r != 1 && r != 0) return Outcome::wrong(r);
    }
    return put == 1 && flushed == 1 && closed == 1 ? Outcome::ok() : Outcome::failed();
  }

  std::string describe(const Env& env, uint64_t seq) const override {
    return "create " + path(env, seq) + " for " + std::to_string(capacity(env, seq)) + " vectors" +
           (env.mode == Mode::Kill ? "" : ", insert, flush, close");
  }

  // Counts operations, not keys: each acknowledged create stands for one store.
  uint64_t acknowledged(const Env&, const Record& rec) const override {
    uint64_t n = 0;
    for (uint64_t s = 0; s < rec.size(); ++s) n += rec.at(s) == Fate::Acked ? 1 : 0;
    return n;
  }

  void verify(const Env& env, const Record& rec, Verdict& v) override {
    for (uint64_t s = 0; s < rec.size(); ++s) {
      // A path whose operation never started has no file to check.
      if (rec.at(s) == Fate::None) continue;
      const std::string p = path(env, s);
      const std::string key = "x" + std::to_string(s);
      // A create on the same path must succeed after the kill whatever the writer left there.
      if (VORN_mmap_vector_store_new(p.c_str(), kDims, 1, capacity(env, s)) != 1) {
        v.error("a create on " + p + " is refused after the kill");
        continue;
      }
      const int64_t len = VORN_mmap_vector_store_len(p.c_str());
      // A key is required only when the operation was acknowledged outside kill mode, since in
      // kill mode the writer inserts nothing.
      if (rec.at(s) == Fate::Acked && env.mode != Mode::Kill && (len != 1 || !finds(p, key, row(env.seed, s, 0)))) {
        v.lost(key + " in " + p + " after the kill");
      } else if (len != 0 && len != 1) {
        v.error(p + " holds " + std::to_string(len) + " entries after the kill");
      }
      const std::string later = "later" + std::to_string(s);
      const std::vector<float> lv = row(env.seed, kLaterBase + s, 0);
      // The close must succeed here, since the reopen below has to find the later key on disk.
      if (VORN_mmap_vector_store_insert(p.c_str(), later.c_str(), lv.data(), kDims) != 1 ||
          VORN_mmap_vector_store_close(p.c_str()) != 1) {
        v.error("an insert and close on " + p + " after the kill failed");
        continue;
      }
      if (VORN_mmap_vector_store_new(p.c_str(), kDims, 1, capacity(env, s)) != 1) {
        v.error(p + " does not open after the later insert");
        continue;
      }
      // The count must grow by exactly the later key, so the entry read after the kill must still
      // be there.
      if (VORN_mmap_vector_store_len(p.c_str()) != len + 1 || !finds(p, later, lv)) {
        v.lost(later + " in " + p + " after the second reopen");
      }
      VORN_mmap_vector_store_close(p.c_str());
    }
  }

 private:
  static std::string path(const Env& env, uint64_t seq) { return env.file("c" + std::to_string(seq) + ".mvec"); }
  // Up to about 2 MiB a store when killed; on a full disk small enough that the writes after
  // space is given back fit (every operation keeps its file).
  static uint64_t capacity(const Env& env, uint64_t seq) {
    // Capacity is 16 plus a roll: 16 to 4111 in kill mode, 16 to 111 in file-size mode, 16 to 31
    // otherwise.
    const uint64_t spread = env.mode == Mode::Kill ? 4096 : env.mode == Mode::FileSize ? 96 : 16;
    return 16 + Rng::for_op(env.seed ^ 0x6372656174650000ull, seq).below(spread);
  }
  static bool finds(const std::string& p, const std::string& key, const std::vector<float>& vec) {
    char* json = nullptr;
    size_t len = 0;
    if (VORN_mmap_vector_store_search(p.c_str(), vec.data(), kDims, 1, &json, &len) != 1) return false;
    return first_is_exact(take_json(json), key);
  }
};

VORN_CRASH_FAMILY(MmapFamily);
VORN_CRASH_FAMILY(MmapCreateFamily);
VORN_CRASH_FAMILY(GwiFamily);
VORN_CRASH_FAMILY(GwiFlushFamily);
VORN_CRASH_FAMILY(CascadeFamily);

// ---------------------------------------------------------------------------------------------
// The log-backed vector store, every insert synced: each successful insert is acknowledged.
// Keys come from a small pool so that vectors are replaced; a batch writes three new keys.
// With `kv` set, key/value writes and compactions of the same file run beside it.

class VectorFamily : public Family {
 public:
  VectorFamily(const char* name, bool kv) : name_(name), kv_(kv) {}
  const char* name() const override { return name_; }

  // Flush and Reopen acknowledge nothing new; inserts are synced one by one, so each acknowledged
  // insert already counts.
  enum class Kind { Insert, Batch, Flush, Reopen, PutInt, Delete, Compact };

  // With kv set, the key/value log is opened on the same path before the vector store.
  bool open(const Env& env) override {
    const std::string p = path(env);
    if (kv_ && VORN_open(p.c_str()) != 1) return false;
    return VORN_vector_store_new(p.c_str(), kDims, 1) == 1;
  }

  Outcome write(const Env& env, uint64_t seq) override {
    const std::string p = path(env);
    const std::string key = key_at(env, seq);
    auto status = [](int64_t r, int64_t ok) {
      return r == ok ? Outcome::ok() : r == 0 ? Outcome::failed() : Outcome::wrong(r);
    };
    switch (kind_at(env, seq)) {
      case Kind::Insert: {
        std::vector<float> v = row(env.seed, seq, 0);
        return status(VORN_vector_store_insert(p.c_str(), key.c_str(), v.data(), kDims), 1);
      }
      case Kind::Batch: {
        std::vector<std::string> keys;
        std::vector<const char*> ptrs;
        std::vector<float> flat;
        for (uint64_t j = 0; j < 3; ++j) {
          keys.push_back("n" + std::to_string(seq) + "_" + std::to_string(j));
          std::vector<float> r = row(env.seed, seq, j);
          flat.insert(flat.end(), r.begin(), r.end());
        }
        for (const std::string& k : keys) ptrs.push_back(k.c_str());
        // Batch keys "n<seq>_<j>" are new each time, and the call must answer 3 for all three.
        return status(VORN_vector_store_insert_batch_fast(p.c_str(), ptrs.data(), flat.data(), kDims, 3), 3);
      }
      case Kind::Flush: return status(VORN_vector_store_flush(p.c_str()), 1);
      // A close that fails, even with 0, is wrong; only the new call may fail with 0.
      case Kind::Reopen: {
        int32_t c = VORN_vector_store_close(p.c_str());
        if (c != 1) return Outcome::wrong(c);
        return status(VORN_vector_store_new(p.c_str(), kDims, 1), 1);
      }
      case Kind::PutInt: {
        // Offset 0 is the first entry of an empty log, or a failure (then the log stays empty).
        struct stat st;
        // The file is looked at before the put so that offset 0 can be told apart from a failure
        // afterwards.
        const bool was_empty = stat(p.c_str(), &st) != 0 || st.st_size == 0;
        int64_t off = VORN_put_int(p.c_str(), key.c_str(), static_cast<int64_t>(seq));
        // For example, an empty log, offset 0 and a non-empty file afterwards mean the first entry
        // was written; offset 0 on a log that already held data means the put failed.
        const bool first = off == 0 && was_empty && stat(p.c_str(), &st) == 0 && st.st_size > 0;
        return off > 0 || first ? Outcome::ok() : off == 0 ? Outcome::failed() : Outcome::wrong(off);
      }
      case Kind::Delete: return status(VORN_delete(p.c_str(), key.c_str()), 1);
      case Kind::Compact: return status(VORN_compact(p.c_str()), 1);
    }
    return Outcome::wrong(-999);
  }

  std::string describe(const Env& env, uint64_t seq) const override {
    static const char* kNames[] = {"vector_store_insert", "vector_store_insert_batch_fast", "vector_store_flush",
                                   "vector_store_close and new", "put_int", "delete", "compact"};
    return std::string(kNames[static_cast<int>(kind_at(env, seq))]) + " " + key_at(env, seq);
  }

  // A batch counts three keys; an insert, put or delete counts one; flushes, reopens and
  // compactions count nothing.
  uint64_t acknowledged(const Env& env, const Record& rec) const override {
    uint64_t n = 0;
    for (uint64_t s = 0; s < rec.size(); ++s) {
      if (rec.at(s) != Fate::Acked) continue;
      Kind k = kind_at(env, s);
      n += k == Kind::Batch ? 3 : (k == Kind::Insert || k == Kind::PutInt || k == Kind::Delete) ? 1 : 0;
    }
    return n;
  }

  void verify(const Env& env, const Record& rec, Verdict& v) override {
    const std::string p = path(env);
    // Per key: the acknowledged vector (or int) and those of writes not acknowledged after it.
    std::map<std::string, Candidates> vecs, ints;
    // Builds, in write order, for each key the last acknowledged value and the values of started
    // writes after it.
    for (uint64_t s = 0; s < rec.size(); ++s) {
      const Fate f = rec.at(s);
      if (f == Fate::None) continue;
      const std::string key = key_at(env, s);
      switch (kind_at(env, s)) {
        case Kind::Insert: vecs[key].add(Value::of_vector(row(env.seed, s, 0)), f); break;
        case Kind::Batch:
          for (uint64_t j = 0; j < 3; ++j)
            vecs["n" + std::to_string(s) + "_" + std::to_string(j)].add(Value::of_vector(row(env.seed, s, j)), f);
          break;
        case Kind::PutInt: ints[key].add(Value::of_int(static_cast<int64_t>(s)), f); break;
        // A delete acts on the key/value side only, so it is tracked among the ints, where absent
        // is the expected read.
        case Kind::Delete: ints[key].add(Value::absent(), f); break;
        default: break;
      }
    }
    // Opened in the same order as the writer: the key/value log before the vector store.
    if ((kv_ && VORN_open(p.c_str()) != 1) || VORN_vector_store_new(p.c_str(), kDims, 1) != 1) {
      v.error("the store does not open after the kill");
      return;
    }
    check(p, vecs, ints, "after the kill", v);
    // Keys "p0" to "p4" are each written two or three times, so replacement of a vector is checked
    // as well.
    for (uint64_t i = 0; i < 12; ++i) {
      const uint64_t seq = kLaterBase + i;
      const std::string key = "p" + std::to_string(i % 5);
      std::vector<float> r = row(env.seed, seq, 0);
      if (VORN_vector_store_insert(p.c_str(), key.c_str(), r.data(), kDims) != 1) {
        v.error("an insert after the reopen failed");
        return;
      }
      // This insert is acknowledged, so the key's earlier candidates no longer apply.
      vecs[key] = Candidates{};
      vecs[key].add(Value::of_vector(r), Fate::Acked);
      if (kv_) {
        if (VORN_put_int(p.c_str(), key.c_str(), static_cast<int64_t>(seq)) <= 0) v.error("a put after the reopen failed");
        ints[key] = Candidates{};
        ints[key].add(Value::of_int(static_cast<int64_t>(seq)), Fate::Acked);
        // A compaction after every fourth later write (i equal to 3, 7 and 11).
        if (i % 4 == 3 && VORN_compact(p.c_str()) != 1) v.error("a compaction after the reopen failed");
      }
    }
    // Both the vector store and the key/value log are closed, so the reopen reads only what
    // reached the file.
    VORN_vector_store_close(p.c_str());
    if (kv_) VORN_close(p.c_str());
    if ((kv_ && VORN_open(p.c_str()) != 1) || VORN_vector_store_new(p.c_str(), kDims, 1) != 1) {
      v.error("the store does not open after the later writes");
      return;
    }
    check(p, vecs, ints, "after the second reopen", v);
    VORN_vector_store_close(p.c_str());
    if (kv_) VORN_close(p.c_str());
  }

 private:
  // A value acknowledged for a key, plus the writes started but not acknowledged after it, any of
  // which may be what the file holds.
  struct Candidates {
    Value acked = Value::absent();
    bool has_ack = false;
    std::vector<Value> maybe;
    // An acknowledged write supersedes every earlier candidate, so maybe is cleared; an
    // unacknowledged one only adds a possibility.
    void add(Value v, Fate f) {
      if (f == Fate::Acked) {
        acked = std::move(v);
        has_ack = true;
        maybe.clear();
      } else {
        maybe.push_back(std::move(v));
      }
    }
  };

  std::string path(const Env& env) const { return env.file("vectors.log"); }

  // With kv set, rolls 0 to 44 insert, 45 to 49 batch, 50 to 79 put, 80 to 89 delete and 90 to 99
  // compact; otherwise 0 to 85 insert, 86 to 93 batch, 94 to 96 flush, and 97 to 99 reopen in kill
  // mode or flush in any other mode.
  Kind kind_at(const Env& env, uint64_t seq) const {
    const uint64_t roll = Rng::for_op(env.seed, seq).below(100);
    const bool reopen = env.mode == Mode::Kill;
    if (kv_) {
      if (roll < 45) return Kind::Insert;
      if (roll < 50) return Kind::Batch;
      if (roll < 80) return Kind::PutInt;
      if (roll < 90) return Kind::Delete;
      return Kind::Compact;
    }
    if (roll < 86) return Kind::Insert;
    if (roll < 94) return Kind::Batch;
    if (roll < 97 || !reopen) return Kind::Flush;
    return Kind::Reopen;
  }

  // 48 keys with a prefix per mode; the seed is mixed so that the key roll differs from the kind
  // roll of the same operation.
  std::string key_at(const Env& env, uint64_t seq) const {
    return (kv_ ? "s" : "k") + std::to_string(Rng::for_op(env.seed ^ 0xcafe, seq).below(48));
  }

  // For each key the acknowledged vector is tried first, then the later candidates; the first one
  // the search returns as its exact match counts.
  void check(const std::string& p, std::map<std::string, Candidates>& vecs, std::map<std::string, Candidates>& ints,
             const char* when, Verdict& v) {
    for (auto& [key, c] : vecs) {
      bool found = false;
      Value seen = Value::absent();
      auto try_one = [&](const Value& want) {
        char* json = nullptr;
        if (found || VORN_vector_store_search(p.c_str(), want.v.data(), kDims, 1, &json) != 1) return;
        if (first_is_exact(take_json(json), key)) {
          found = true;
          seen = want;
        }
      };
      if (c.has_ack) try_one(c.acked);
      for (const Value& m : c.maybe) try_one(m);
      // Finding none of the candidates is a loss only when a write was acknowledged; an
      // unacknowledged key may be missing.
      if (!found && c.has_ack) v.lost(std::string(when) + ": vector of " + key + " not found");
      // The vector found becomes the one required after the second reopen, so a later replacement
      // cannot hide a loss.
      if (found) {
        c.acked = seen;
        c.has_ack = true;
        c.maybe.clear();
      }
    }
    for (auto& [key, c] : ints) {
      int64_t got = 0;
      int32_t r = VORN_get_int(p.c_str(), key.c_str(), &got);
      // Code -5 is read as no value, which matches a delete or a never-acknowledged put; other
      // codes are kept as errors and match nothing.
      Value g = r == 1 ? Value::of_int(got) : r == -5 ? Value::absent() : Value::error(r);
      bool ok = g == c.acked;
      for (const Value& m : c.maybe) ok = ok || g == m;
      if (!ok) v.lost(std::string(when) + ": key " + key + " reads " + g.show() + ", acknowledged " + c.acked.show());
      // What the file holds becomes the expected value for the next check, whether or not it
      // matched, so each difference is reported once.
      c.acked = g;
      c.has_ack = true;
      c.maybe.clear();
    }
  }

  // The family's name as given by the subclass, returned by name().
  const char* name_;
  // Whether key/value writes and compactions share the file with the vector store.
  bool kv_;
};

// The vector store alone on its file, with flushes and, in kill mode, reopens.
class VectorStoreFamily : public VectorFamily {
 public:
  VectorStoreFamily() : VectorFamily("vector", false) {}
};
// The vector store and key/value writes on one file, with compactions.
class SharedFileFamily : public VectorFamily {
 public:
  SharedFileFamily() : VectorFamily("shared", true) {}
};

VORN_CRASH_FAMILY(VectorStoreFamily);
VORN_CRASH_FAMILY(SharedFileFamily);

}  // namespace
}  // namespace vorn_crash
