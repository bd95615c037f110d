#include "ml/model_registry.h"

#include <algorithm>
#include <limits>

#include "platform/clock.h"
#include "platform/memory.h"
#include "platform/sha256.h"

namespace vorn::ml {

namespace {

constexpr std::string_view kKeyPrefix = "model/";
constexpr std::string_view kMetaSuffix = "/meta";

std::string version_key(std::string_view name, uint32_t version, std::string_view suffix) {
  std::string key;
  key.reserve(kKeyPrefix.size() + name.size() + 16 + suffix.size());
  key.append(kKeyPrefix).append(name).append("/v").append(std::to_string(version)).append(suffix);
  return key;
}

// The name and version of a version's meta key, or nothing for any other key. The version text
// holds no '/', so the last '/' before "/meta" is the one of "/v": every key has at most one
// reading, the one version discovery of that name would make.
std::optional<std::pair<std::string_view, uint32_t>> meta_key_parts(std::string_view key) {
  if (key.size() < kKeyPrefix.size() + kMetaSuffix.size() || !key.starts_with(kKeyPrefix) ||
      !key.ends_with(kMetaSuffix)) {
    return std::nullopt;
  }
  const std::string_view rest = key.substr(kKeyPrefix.size(), key.size() - kKeyPrefix.size() - kMetaSuffix.size());
  const size_t slash = rest.rfind('/');
  if (slash == std::string_view::npos || slash + 1 >= rest.size() || rest[slash + 1] != 'v') return std::nullopt;
  const std::optional<uint32_t> version = parse_version_number(rest.substr(slash + 2));
  if (!version) return std::nullopt;
  return std::make_pair(rest.substr(0, slash), *version);
}

}  // namespace

std::optional<uint32_t> parse_version_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

ModelRegistry::ModelRegistry(std::unique_ptr<VornDB> db) : db_(std::move(db)) {}

Result<std::unique_ptr<ModelRegistry>> ModelRegistry::open(const std::string& path) {
  const DbConfig config{.enable_compression = false, .enable_delta = false, .sync_on_write = true};
  VORN_ASSIGN_OR_RETURN(std::unique_ptr<VornDB> db, VornDB::with_config(path, config));
  std::unique_ptr<ModelRegistry> registry(new ModelRegistry(std::move(db)));
  registry->index_new_keys();
  return registry;
}

Status ModelRegistry::catch_up() {
  VORN_TRY(db_->refresh_to_file_end());
  index_new_keys();
  return {};
}

void ModelRegistry::index_new_keys() {
  // A replaced file was replayed into emptied maps: every key is new. Fewer keys than the mark
  // can only come of the same.
  if (db_->file_generation() != indexed_generation_ || db_->key_count() < indexed_keys_) {
    versions_.clear();
    indexed_keys_ = 0;
    indexed_generation_ = db_->file_generation();
  }
  db_->for_each_key_since(indexed_keys_, [&](std::string_view key) { index_key(key); });
  indexed_keys_ = db_->key_count();
}

void ModelRegistry::index_key(std::string_view key) {
  const auto parts = meta_key_parts(key);
  if (!parts) return;
  auto it = versions_.find(parts->first);
  if (it == versions_.end()) it = versions_.try_emplace(std::string(parts->first)).first;
  Versions& versions = it->second;
  if (versions.meta_keys.empty() || parts->second >= versions.meta_keys[versions.highest_at].first) {
    versions.highest_at = versions.meta_keys.size();
  }
  versions.meta_keys.emplace_back(parts->second, std::string(key));
}

Result<uint64_t> ModelRegistry::append(const std::string& key, const Atom& value) {
  Result<uint64_t> offset = db_->append(key, value);
  // Also after a failure: the append may have taken in other writers' entries first.
  index_new_keys();
  return offset;
}

std::optional<uint32_t> ModelRegistry::get_latest_version(std::string_view name) const {
  auto it = versions_.find(name);
  if (it == versions_.end()) return std::nullopt;
  const Versions& versions = it->second;
  // Meta keys are deleted only by other writers of the file (the registry never deletes): the
  // key of the highest number is nearly always live, and one lookup answers.
  const auto& [highest, key] = versions.meta_keys[versions.highest_at];
  if (db_->exists(key)) return highest;
  std::optional<uint32_t> latest;
  for (const auto& [number, meta_key] : versions.meta_keys) {
    if ((!latest || number > *latest) && db_->exists(meta_key)) latest = number;
  }
  return latest;
}

Result<ModelVersion> ModelRegistry::save_model(std::string_view name, std::span<const uint8_t> data,
                                               const Metadata& metadata) {
  ModelVersion record;
  record.name = std::string(name);
  record.size_bytes = data.size();
  record.metadata = metadata;
  record.stage = ModelStage::Development;
  // Hashing takes long for a large model; other savers need not wait for it. The bytes are
  // written from where the caller holds them.
  record.checksum = platform::to_hex(platform::sha256(data));

  // The number is chosen from an index that knows every version the file holds now, whoever
  // saved it, and no other registry chooses one until both entries are written.
  for (;;) {
    const uint64_t generation = db_->file_generation();
    VORN_ASSIGN_OR_RETURN(VornDB::Section section, db_->enter_section());
    VORN_TRY(catch_up());
    // A compaction replaced the file before the section was entered: the section taken is the
    // old file's, which savers that opened the new one do not see. Enter the new file's.
    if (db_->file_generation() != generation) continue;

    const std::optional<uint32_t> latest = get_latest_version(name);
    if (latest == std::numeric_limits<uint32_t>::max()) {
      return fail(VornError::invalid_input("model " + std::string(name) + " has no version number left"));
    }
    record.version = latest ? *latest + 1 : 1;
    record.created_at = platform::wall_clock_seconds();
    // The record is written out before anything is appended: a record that cannot be written
    // leaves no data entry behind.
    VORN_ASSIGN_OR_RETURN(std::string json, model_version_to_json(record));

    {
      Result<uint64_t> offset = db_->append_bytes(version_key(name, record.version, "/data"), data);
      // Also after a failure: the append may have taken in other writers' entries first.
      index_new_keys();
      VORN_TRY(offset);
    }
    VORN_TRY(append(version_key(name, record.version, kMetaSuffix), Atom::from_text(std::move(json))));
    return record;
  }
}

Result<ModelVersion> ModelRegistry::read_record(std::string_view name, const std::string& meta_key) {
  VORN_ASSIGN_OR_RETURN(std::optional<Atom> meta, db_->get(meta_key));
  if (!meta || !meta->is_text()) return fail(VornError::model_not_found(std::string(name)));
  return model_version_from_json(meta->as_text());
}

Result<LoadedModel> ModelRegistry::load_model(std::string_view name, std::optional<uint32_t> version) {
  VORN_TRY(catch_up());
  if (!version) version = get_latest_version(name);
  if (!version) return fail(VornError::model_not_found(std::string(name)));

  VORN_ASSIGN_OR_RETURN(ModelVersion record, read_record(name, version_key(name, *version, kMetaSuffix)));
  VORN_ASSIGN_OR_RETURN(std::optional<Atom> data, db_->get(version_key(name, *version, "/data")));
  if (!data || !data->is_bytes()) return fail(VornError::model_not_found(std::string(name)));

  std::vector<uint8_t> bytes = std::move(data->as_bytes());
  std::string computed = platform::to_hex(platform::sha256(bytes));
  if (computed != record.checksum) {
    return fail(VornError::checksum_mismatch(std::move(record.checksum), std::move(computed)));
  }
  return LoadedModel{std::move(bytes), std::move(record)};
}

Result<std::vector<ModelVersion>> ModelRegistry::list_versions(std::string_view name) {
  VORN_TRY(catch_up());
  std::vector<ModelVersion> out;
  auto it = versions_.find(name);
  if (it == versions_.end()) return out;
  for (const auto& [number, key] : it->second.meta_keys) {
    VORN_ASSIGN_OR_RETURN(std::optional<Atom> meta, db_->get(key));
    if (!meta || !meta->is_text()) continue;
    VORN_ASSIGN_OR_RETURN(ModelVersion record, model_version_from_json(meta->as_text()));
    out.push_back(std::move(record));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ModelVersion& a, const ModelVersion& b) { return a.version < b.version; });
  return out;
}

Status ModelRegistry::set_stage(std::string_view name, uint32_t version, ModelStage stage) {
  VORN_TRY(catch_up());
  const std::string meta_key = version_key(name, version, kMetaSuffix);
  VORN_ASSIGN_OR_RETURN(ModelVersion record, read_record(name, meta_key));
  record.stage = stage;
  VORN_ASSIGN_OR_RETURN(std::string json, model_version_to_json(record));
  VORN_TRY(append(meta_key, Atom::from_text(std::move(json))));
  return {};
}

}  // namespace vorn::ml
