// The experiment tracker: training runs of named experiments, each with a generated id, start
// and end times, a status, text parameters and tags, numeric metric points and byte artifacts,
// in one private log database (sync on every write).
//
// Keys in the database (experiment is the run's experiment name, id its run id):
//   "exp/" + experiment + "/run/" + id + "/meta"                     Text: the Run as JSON
//   "exp/" + experiment + "/run/" + id + "/param/" + key             Text: the parameter value
//   "exp/" + experiment + "/run/" + id + "/metric/" + key + "/" + step   Float: the metric value,
//                                                                     step in decimal (u64)
//   "exp/" + experiment + "/run/" + id + "/artifact/" + name         Bytes: the artifact
// A run is found by its id alone: among the keys that end with "/run/" + id + "/meta", the
// first (in the order they came into the database) whose record carries that id. Runs other
// objects recorded (another tracker on the file, the key/value family, another process) are
// found too: every lookup first catches the database up with the file's end and indexes the keys
// it took in since the index was last current (all of them again only after the file was
// replaced by a compaction).
//
// The record's JSON form, compact, members in this order:
//   {"id":s,"experiment_name":s,"started_at":u64,"ended_at":u64|null,
//    "status":"Running"|"Completed"|"Failed"|"Killed","params":{s:s,...},"tags":[s,...]}
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "log/engine.h"
#include "util/keyed_hash.h"
#include "util/error.h"

namespace vorn::ml {

// The numbers are the status codes of the C interface.
enum class RunStatus : uint32_t { Running = 0, Completed = 1, Failed = 2, Killed = 3 };

struct Run {
  std::string id;  // version-4 UUID, 36 lower-case characters, 8-4-4-4-12
  std::string experiment_name;
  uint64_t started_at = 0;               // whole seconds since the Unix epoch
  std::optional<uint64_t> ended_at;      // whole seconds since the Unix epoch; none while running
  RunStatus status = RunStatus::Running;
  std::map<std::string, std::string> params;  // one value per key, written in the map's order
  std::vector<std::string> tags;              // in the caller's order
};

std::string_view status_name(RunStatus status);

// The record's JSON form (above). Errors: InvalidPath when a text is not UTF-8.
[[nodiscard]] Result<std::string> run_to_json(const Run& run);
// Reads the JSON form: members in any order, unknown members ignored, "ended_at" absent or
// null for none. Errors: InvalidPath when the text is not a JSON object, a required member is
// missing, a member is repeated or of the wrong type, "status" names no status, or a parameter
// value or tag is not a string.
[[nodiscard]] Result<Run> run_from_json(std::string_view text);

// Tags from a JSON array of strings: none when `text` is not UTF-8, not JSON, not an array, has
// an element other than a string or nests deeper than 128 levels.
std::vector<std::string> tags_from_json(std::string_view text);

// A new version-4 UUID from `random` (16 bytes), as 36 lower-case characters.
std::string uuid_v4_text(std::span<const uint8_t, 16> random);

class ExperimentTracker {
 public:
  // Opens (creating when missing) the database at `path` and indexes its runs.
  // Errors: those of VornDB::with_config.
  [[nodiscard]] static Result<std::unique_ptr<ExperimentTracker>> open(const std::string& path);

  // Starts a run in status Running and returns its id, drawn from the operating system's random
  // source (a failing source is an internal failure; nothing is written). Errors: InvalidPath,
  // the database's (KeyTooLong, Io).
  [[nodiscard]] Result<std::string> start_run(std::string_view experiment, const std::vector<std::string>& tags);

  // The four operations below need a run that is found (else RunNotFound, or InvalidPath when
  // only records that do not read were found) and still Running (else RunAlreadyEnded); both
  // errors carry the id as passed. Other errors: InvalidPath, the database's.

  // Records the parameter, then rewrites the run with it (replacing an earlier value).
  [[nodiscard]] Status log_param(std::string_view run_id, std::string_view key, std::string_view value);
  // Records the metric point at `step`, or at the current time in microseconds since the Unix
  // epoch when none is given; the run's record is not rewritten.
  [[nodiscard]] Status log_metric(std::string_view run_id, std::string_view key, double value,
                                  std::optional<uint64_t> step);
  // Records the artifact bytes (a copy); the run's record is not rewritten.
  [[nodiscard]] Status log_artifact(std::string_view run_id, std::string_view name, std::span<const uint8_t> data);
  // Sets the status and "ended_at" (now). Ending with Running keeps the run open.
  [[nodiscard]] Status end_run(std::string_view run_id, RunStatus status);

  // The run's stored record. Errors: RunNotFound, InvalidPath, the database's read errors.
  [[nodiscard]] Result<Run> get_run_internal(std::string_view run_id);

 private:
  explicit ExperimentTracker(std::unique_ptr<VornDB> db);
  // Indexes the keys the database took in since the index was last current; all of them when the
  // database reopened its file since (a compaction replaced it). The index is then current.
  void index_new_keys();
  // Adds `key` to the index when it ends with a run's meta suffix.
  void index_key(std::string_view key);
  // Appends, then indexes the keys the database took in (the entry's own key, and those of other
  // writers' entries that landed first).
  [[nodiscard]] Result<uint64_t> append(const std::string& key, const Atom& value);
  // The run as the index finds it (see get_run_internal).
  [[nodiscard]] Result<Run> find_run(std::string_view run_id);
  // The run, found and still Running.
  [[nodiscard]] Result<Run> running(std::string_view run_id);
  [[nodiscard]] Status write_record(const Run& run, std::string_view run_id);

  std::unique_ptr<VornDB> db_;
  // Keys ending in "/run/" + id + "/meta", grouped by the text after the last "/run/" (which is
  // the id itself for every id without "/run/" in it), in the order they came into the database,
  // deleted ones included (a key of the database stays one when it is deleted). Built from every
  // key the database has taken in (VornDB::key_count()), so that finding a run reads only its own
  // candidates and what came into the file since the last operation, never the keys of other runs.
  std::unordered_map<std::string, std::vector<std::string>, KeyedTextHash, std::equal_to<>> meta_keys_;
  // The database's file generation and key count when the index was last current.
  uint64_t indexed_generation_ = 0;
  size_t indexed_keys_ = 0;
};

}  // namespace vorn::ml
