// The sparse store family of the crash driver: documents indexed and deleted in memory, the
// store saved to its file now and then; a save is the acknowledgement of everything before it.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "crash_family.h"
#include "vorndb/vorndb.h"

namespace vorn_crash {
namespace {

// A document's own term finds exactly that document, with its weight as the score.
struct Doc {
  uint32_t term;
  float weight;
};
using Snapshot = std::map<std::string, Doc>;

class SparseFamily : public Family {
 public:
  const char* name() const override { return "sparse"; }
  enum class Kind { Index, Delete, Save };

  bool open(const Env&) override { return svs_new("writer") == 1; }
  // The saved file stays a few KiB: the limits must be tight for a save to fail.
  uint64_t file_budget(Rng& rng) const override { return 256 + rng.below(2048); }
  uint64_t disk_slack(Rng& rng) const override { return rng.below(4096); }

  Outcome write(const Env& env, uint64_t seq) override {
    const std::string key = key_at(env, seq);
    switch (kind_at(env, seq)) {
      case Kind::Index: {
        const Doc d = doc_of(seq);
        // The document's own term plus a few shared ones (a weight of 0 is dropped).
        const uint32_t terms[] = {d.term, 1, 2, static_cast<uint32_t>(3 + seq % 50), 7};
        const float weights[] = {d.weight, 0.25f, 0.5f, 1.0f, 0.0f};
        int64_t id = svs_index("writer", key.c_str(), terms, weights, 5);
        return id >= 0 ? Outcome::ok() : Outcome::wrong(id);
      }
      case Kind::Delete: {
        int32_t r = svs_delete("writer", key.c_str());
        return r == 1 || r == -3 ? Outcome::ok() : Outcome::wrong(r);
      }
      case Kind::Save: {
        int32_t r = svs_save("writer", path(env).c_str());
        return r == 1 ? Outcome::ok() : r == -100 ? Outcome::failed() : Outcome::wrong(r);
      }
    }
    return Outcome::wrong(-999);
  }

  std::string describe(const Env& env, uint64_t seq) const override {
    static const char* kNames[] = {"svs_index", "svs_delete", "svs_save"};
    return std::string(kNames[static_cast<int>(kind_at(env, seq))]) + " " + key_at(env, seq);
  }

  uint64_t acknowledged(const Env& env, const Record& rec) const override {
    const uint64_t save = last_save(env, rec);
    return save == Record::kNone ? 0 : state_before(env, save).size();
  }

  void verify(const Env& env, const Record& rec, Verdict& v) override {
    // The file holds the state of the last acknowledged save, or of a save after it that was
    // interrupted or failed.
    const uint64_t acked = last_save(env, rec);
    std::vector<Snapshot> candidates;
    if (acked != Record::kNone) candidates.push_back(state_before(env, acked));
    for (uint64_t s = acked == Record::kNone ? 0 : acked + 1; s < rec.size(); ++s)
      if (kind_at(env, s) == Kind::Save && rec.at(s) != Fate::None && rec.at(s) != Fate::Acked)
        candidates.push_back(state_before(env, s));
    const int32_t opened = svs_open("check", path(env).c_str());
    Snapshot now;
    if (opened != 1) {
      if (acked != Record::kNone) v.error("the saved file does not load after the kill (code " + std::to_string(opened) + ")");
      if (svs_new("check") != 1) {
        v.error("svs_new failed");
        return;
      }
    } else {
      bool matched = false;
      for (const Snapshot& c : candidates) matched = matched || same(c, v, nullptr);
      if (!matched) {
        if (candidates.empty()) v.error("a file was saved by no save");
        else same(candidates.front(), v, "after the kill");
      }
      if (!candidates.empty()) now = candidates.front();
      for (const Snapshot& c : candidates)
        if (same(c, v, nullptr)) now = c;
    }
    for (uint64_t i = 0; i < 10; ++i) {
      const std::string key = "later" + std::to_string(i);
      const Doc d{static_cast<uint32_t>(2000000 + i), 1.5f + static_cast<float>(i)};
      const uint32_t terms[] = {d.term, 1};
      const float weights[] = {d.weight, 0.5f};
      if (svs_index("check", key.c_str(), terms, weights, 2) < 0) v.error("an index after the reopen failed");
      now[key] = d;
    }
    if (svs_save("check", path(env).c_str()) != 1) {
      v.error("a save after the reopen failed");
      return;
    }
    svs_close("check");
    if (svs_open("check", path(env).c_str()) != 1) {
      v.error("the file does not load after the later writes");
      return;
    }
    same(now, v, "after the second reopen");
    svs_close("check");
  }

 private:
  std::string path(const Env& env) const { return env.file("store.svs"); }
  Kind kind_at(const Env& env, uint64_t seq) const {
    const uint64_t roll = Rng::for_op(env.seed, seq).below(100);
    return roll < 78 ? Kind::Index : roll < 90 ? Kind::Delete : Kind::Save;
  }
  std::string key_at(const Env& env, uint64_t seq) const {
    return "d" + std::to_string(Rng::for_op(env.seed ^ 0xd0c, seq).below(40));
  }
  static Doc doc_of(uint64_t seq) {
    return {static_cast<uint32_t>(1000000 + seq), 0.5f + static_cast<float>(seq % 8)};
  }
  uint64_t last_save(const Env& env, const Record& rec) const {
    return rec.last_acked_of([&](uint64_t s) { return kind_at(env, s) == Kind::Save; });
  }
  // The store in memory when operation `seq` started (in-memory writes before a save were all
  // acknowledged: the writer reports a save only after them).
  Snapshot state_before(const Env& env, uint64_t seq) const {
    Snapshot s;
    for (uint64_t i = 0; i < seq; ++i) {
      switch (kind_at(env, i)) {
        case Kind::Index: s[key_at(env, i)] = doc_of(i); break;
        case Kind::Delete: s.erase(key_at(env, i)); break;
        case Kind::Save: break;
      }
    }
    return s;
  }

  // Whether the loaded store "check" holds exactly `want`; reports each difference under `when`
  // (nothing is reported when `when` is null).
  bool same(const Snapshot& want, Verdict& v, const char* when) {
    bool ok = true;
    const int64_t len = svs_len("check");
    if (len != static_cast<int64_t>(want.size())) {
      ok = false;
      if (when)
        v.lost(std::string(when) + ": " + std::to_string(len) + " documents, " + std::to_string(want.size()) +
               " saved");
    }
    for (const auto& [key, d] : want) {
      char* keys[2] = {nullptr, nullptr};
      float scores[2] = {0, 0};
      uint32_t n = 0;
      const float one = 1.0f;
      const int32_t r = svs_search("check", &d.term, &one, 1, 2, keys, scores, &n);
      const bool hit = r == 1 && n == 1 && keys[0] != nullptr && key == keys[0] && scores[0] == d.weight;
      for (uint32_t i = 0; i < n && i < 2; ++i) svs_free_key(keys[i]);
      if (!hit) {
        ok = false;
        if (when) v.lost(std::string(when) + ": document " + key + " not found by its own term");
      }
    }
    return ok;
  }
};

VORN_CRASH_FAMILY(SparseFamily);

}  // namespace
}  // namespace vorn_crash
