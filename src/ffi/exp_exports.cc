// The experiment tracker exports: ExperimentTracker objects in EXPERIMENT_REGISTRY, keyed by the
// path text exactly as passed, which is also the path the tracker's database is opened with.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ffi/frame.h"
#include "ml/experiment.h"
#include "util/registry.h"
#include "vorndb/vorndb.h"

using vorn::ml::ExperimentTracker;
using vorn::ml::RunStatus;
using namespace vorn::ffi;

namespace vorn::ffi {

inline constexpr Codes kExperiment{.not_open = -1, .bad_arg = -2, .error = 0, .caught = -100};
inline constexpr int32_t kRunNotFound = -5;

using ExperimentRegistry = ObjectRegistry<ExperimentTracker>;

// The process-wide registry of open trackers: created on first use, never destroyed.
ExperimentRegistry& EXPERIMENT_REGISTRY() { return registry_of<ExperimentTracker>(); }

}  // namespace vorn::ffi

namespace {

constexpr const Codes& kExp = kExperiment;

// Runs `op(tracker)`, a Status operation on a run, under the lock and maps its outcome.
template <class Op>
int32_t run_operation(const char* path, Op&& op) {
  return with_registered<ExperimentTracker>(std::string(path), kExp.not_open, [&](ExperimentTracker& tracker) {
    vorn::Status r = op(tracker);
    if (r) return 1;
    return r.error().kind() == vorn::ErrorKind::RunNotFound ? kRunNotFound : kExp.error;
  });
}

RunStatus status_from_code(uint32_t code) { return code <= 3 ? static_cast<RunStatus>(code) : RunStatus::Completed; }

}  // namespace

extern "C" VORN_API int32_t VORN_exp_tracker_open(const char* path) {
  return guarded<int32_t>(kExp.caught, [&]() -> int32_t {
    if (!is_text(path)) return kExp.bad_arg;
    const std::string key(path);
    // A tracker already registered under the text has the file open: the new one is opened
    // under the lock, so nothing writes through the old one while the new one reads the file,
    // and the old one is dropped in the same critical section. Otherwise the open runs unlocked.
    const bool taken = EXPERIMENT_REGISTRY().locked([&](ExperimentRegistry::Map& m) { return m.contains(key); });
    if (!taken) {
      auto opened = ExperimentTracker::open(key);
      if (!opened) return kExp.error;
      const bool placed = EXPERIMENT_REGISTRY().locked([&](ExperimentRegistry::Map& m) {
        return m.try_emplace(key, std::move(*opened)).second;
      });
      if (placed) return 1;  // else registered meanwhile by another open: replace it below
    }
    return EXPERIMENT_REGISTRY().locked([&](ExperimentRegistry::Map& m) -> int32_t {
      auto opened = ExperimentTracker::open(key);
      if (!opened) return kExp.error;
      m[key] = std::move(*opened);
      return 1;
    });
  });
}

extern "C" VORN_API int32_t VORN_exp_start_run(const char* path, const char* experiment, const char* tags_json,
                                               char** out_run_id, size_t* out_len) {
  return guarded<int32_t>(kExp.caught, [&]() -> int32_t {
    if (!is_text(path) || !is_text(experiment) || out_run_id == nullptr || out_len == nullptr) return kExp.bad_arg;
    const std::vector<std::string> tags =
        tags_json == nullptr ? std::vector<std::string>{} : vorn::ml::tags_from_json(tags_json);
    std::optional<std::string> id;
    const int32_t code = with_registered<ExperimentTracker>(
        std::string(path), kExp.not_open, [&](ExperimentTracker& tracker) -> int32_t {
          auto r = tracker.start_run(experiment, tags);
          if (!r) return kExp.error;
          id = std::move(*r);
          return 1;
        });
    if (!id) return code;
    *out_run_id = new_text(*id);
    *out_len = id->size();
    return 1;
  });
}

extern "C" VORN_API int32_t VORN_exp_log_param(const char* path, const char* run_id, const char* key,
                                               const char* value) {
  return guarded<int32_t>(kExp.caught, [&]() -> int32_t {
    if (!is_text(path) || !is_text(run_id) || !is_text(key) || !is_text(value)) return kExp.bad_arg;
    return run_operation(path, [&](ExperimentTracker& t) { return t.log_param(run_id, key, value); });
  });
}

extern "C" VORN_API int32_t VORN_exp_log_metric(const char* path, const char* run_id, const char* key, double value,
                                                int64_t step) {
  return guarded<int32_t>(kExp.caught, [&]() -> int32_t {
    if (!is_text(path) || !is_text(run_id) || !is_text(key)) return kExp.bad_arg;
    // A negative step stands for "now" (microseconds since the Unix epoch).
    const std::optional<uint64_t> at = step < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(step));
    return run_operation(path, [&](ExperimentTracker& t) { return t.log_metric(run_id, key, value, at); });
  });
}

extern "C" VORN_API int32_t VORN_exp_log_artifact(const char* path, const char* run_id, const char* name,
                                                  const uint8_t* data, size_t len) {
  return guarded<int32_t>(kExp.caught, [&]() -> int32_t {
    if (!is_text(path) || !is_text(run_id) || !is_text(name) || !is_span(data, len)) return kExp.bad_arg;
    const std::span<const uint8_t> bytes(data, len);
    return run_operation(path, [&](ExperimentTracker& t) { return t.log_artifact(run_id, name, bytes); });
  });
}

extern "C" VORN_API int32_t VORN_exp_end_run(const char* path, const char* run_id, uint32_t status) {
  return guarded<int32_t>(kExp.caught, [&]() -> int32_t {
    if (!is_text(path) || !is_text(run_id)) return kExp.bad_arg;
    return run_operation(path, [&](ExperimentTracker& t) { return t.end_run(run_id, status_from_code(status)); });
  });
}
