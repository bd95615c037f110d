#include "ml/experiment.h"

#include <array>

#include "platform/clock.h"
#include "platform/random.h"

namespace vorn::ml {

namespace {

constexpr std::string_view kRunMark = "/run/";
constexpr std::string_view kMetaSuffix = "/meta";

std::string run_key(std::string_view experiment, std::string_view id, std::string_view rest) {
  std::string key;
  key.reserve(4 + experiment.size() + kRunMark.size() + id.size() + rest.size());
  key.append("exp/").append(experiment).append(kRunMark).append(id).append(rest);
  return key;
}

// The text after the last "/run/" in `text`, which holds one. For a key that ends with
// "/run/" + id + "/meta" it equals id_group("/run/" + id) once "/meta" is cut: the last
// "/run/" of the key lies within that "/run/" + id.
std::string_view id_group(std::string_view text) { return text.substr(text.rfind(kRunMark) + kRunMark.size()); }

}  // namespace

std::string uuid_v4_text(std::span<const uint8_t, 16> random) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::array<uint8_t, 16> b;
  std::copy(random.begin(), random.end(), b.begin());
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[b[i] >> 4];
    out += kDigits[b[i] & 0x0F];
  }
  return out;
}

ExperimentTracker::ExperimentTracker(std::unique_ptr<VornDB> db) : db_(std::move(db)) {}

Result<std::unique_ptr<ExperimentTracker>> ExperimentTracker::open(const std::string& path) {
  const DbConfig config{.enable_compression = false, .enable_delta = false, .sync_on_write = true};
  VORN_ASSIGN_OR_RETURN(std::unique_ptr<VornDB> db, VornDB::with_config(path, config));
  std::unique_ptr<ExperimentTracker> tracker(new ExperimentTracker(std::move(db)));
  tracker->index_new_keys();
  return tracker;
}

void ExperimentTracker::index_new_keys() {
  // A replaced file was replayed into emptied maps: every key is new. Fewer keys than the mark
  // can only come of the same.
  if (db_->file_generation() != indexed_generation_ || db_->key_count() < indexed_keys_) {
    meta_keys_.clear();
    indexed_keys_ = 0;
    indexed_generation_ = db_->file_generation();
  }
  // Any key of the file may hold a run's record, not only those under "exp/".
  db_->for_each_key_since(indexed_keys_, [&](std::string_view key) { index_key(key); });
  indexed_keys_ = db_->key_count();
}

void ExperimentTracker::index_key(std::string_view key) {
  if (!key.ends_with(kMetaSuffix)) return;
  const std::string_view head = key.substr(0, key.size() - kMetaSuffix.size());
  if (head.find(kRunMark) == std::string_view::npos) return;
  const std::string_view group = id_group(head);
  auto it = meta_keys_.find(group);
  if (it == meta_keys_.end()) it = meta_keys_.try_emplace(std::string(group)).first;
  // The database takes each key in once: no key comes here twice.
  it->second.emplace_back(key);
}

Result<uint64_t> ExperimentTracker::append(const std::string& key, const Atom& value) {
  Result<uint64_t> offset = db_->append(key, value);
  // Also after a failure: the append may have taken in other writers' entries first.
  index_new_keys();
  return offset;
}

Result<std::string> ExperimentTracker::start_run(std::string_view experiment, const std::vector<std::string>& tags) {
  std::array<uint8_t, 16> random;
  platform::os_random_bytes(random);
  Run run;
  run.id = uuid_v4_text(random);
  run.experiment_name = std::string(experiment);
  run.started_at = platform::wall_clock_seconds();
  run.status = RunStatus::Running;
  run.tags = tags;
  VORN_TRY(write_record(run, run.id));
  return std::move(run.id);
}

Result<Run> ExperimentTracker::get_run_internal(std::string_view run_id) {
  // The records read are the file's latest, whoever wrote them (an end another process recorded
  // holds here), and runs other writers recorded since the last operation are indexed.
  VORN_TRY(db_->refresh_to_file_end());
  index_new_keys();
  return find_run(run_id);
}

Result<Run> ExperimentTracker::find_run(std::string_view run_id) {
  std::string needle;
  needle.append(kRunMark).append(run_id);
  auto group = meta_keys_.find(id_group(needle));
  needle.append(kMetaSuffix);
  // A record that does not read is passed over: another key may still hold the run. Its error
  // is the answer only when none does.
  std::optional<VornError> unreadable;
  if (group != meta_keys_.end()) {
    for (const std::string& key : group->second) {
      if (!key.ends_with(needle)) continue;
      VORN_ASSIGN_OR_RETURN(std::optional<Atom> meta, db_->get(key));
      if (!meta || !meta->is_text()) continue;
      Result<Run> run = run_from_json(meta->as_text());
      if (!run) {
        if (!unreadable) unreadable = std::move(run).error();
        continue;
      }
      // Only the run's own record: the meta key of a run whose experiment name holds "/run/"
      // also ends with the needle of a crafted id that takes in the end of that name.
      if (run->id == run_id) return run;
    }
  }
  if (unreadable) return fail(std::move(*unreadable));
  return fail(VornError::run_not_found(std::string(run_id)));
}

Result<Run> ExperimentTracker::running(std::string_view run_id) {
  VORN_ASSIGN_OR_RETURN(Run run, get_run_internal(run_id));
  if (run.status != RunStatus::Running) return fail(VornError::run_already_ended(std::string(run_id)));
  return run;
}

Status ExperimentTracker::write_record(const Run& run, std::string_view run_id) {
  VORN_ASSIGN_OR_RETURN(std::string json, run_to_json(run));
  VORN_TRY(append(run_key(run.experiment_name, run_id, kMetaSuffix), Atom::from_text(std::move(json))));
  return {};
}

Status ExperimentTracker::log_param(std::string_view run_id, std::string_view key, std::string_view value) {
  VORN_ASSIGN_OR_RETURN(Run run, running(run_id));
  std::string param_key = run_key(run.experiment_name, run_id, "/param/");
  param_key.append(key);
  VORN_TRY(append(param_key, Atom::from_text(std::string(value))));
  run.params[std::string(key)] = std::string(value);
  return write_record(run, run_id);
}

Status ExperimentTracker::log_metric(std::string_view run_id, std::string_view key, double value,
                                     std::optional<uint64_t> step) {
  VORN_ASSIGN_OR_RETURN(Run run, running(run_id));
  const uint64_t at = step ? *step : platform::wall_clock_micros();
  std::string metric_key = run_key(run.experiment_name, run_id, "/metric/");
  metric_key.append(key).append("/").append(std::to_string(at));
  VORN_TRY(append(metric_key, Atom::from_float(value)));
  return {};
}

Status ExperimentTracker::log_artifact(std::string_view run_id, std::string_view name, std::span<const uint8_t> data) {
  VORN_ASSIGN_OR_RETURN(Run run, running(run_id));
  std::string artifact_key = run_key(run.experiment_name, run_id, "/artifact/");
  artifact_key.append(name);
  VORN_TRY(append(artifact_key, Atom::from_bytes(std::vector<uint8_t>(data.begin(), data.end()))));
  return {};
}

Status ExperimentTracker::end_run(std::string_view run_id, RunStatus status) {
  VORN_ASSIGN_OR_RETURN(Run run, running(run_id));
  run.status = status;
  run.ended_at = platform::wall_clock_seconds();
  return write_record(run, run_id);
}

}  // namespace vorn::ml
