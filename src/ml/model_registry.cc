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

// Copies `data` into a new buffer and hashes it on the way, a block at a time, so each block is
// hashed while it is still in the cache.
std::vector<uint8_t> copy_and_hash(std::span<const uint8_t> data, std::string& checksum) {
  constexpr size_t kBlock = size_t{256} << 10;
  std::vector<uint8_t> copy;
  copy.reserve(data.size());  // filled by the copy alone, never zeroed first
  // Large fresh buffers cost mostly their first-touch page faults; huge pages cut their number.
  if (data.size() >= kBlock) {
    constexpr uintptr_t kPage = 4096;  // the hint takes whole pages
    const auto start = reinterpret_cast<uintptr_t>(copy.data());
    const uintptr_t first = (start + kPage - 1) & ~(kPage - 1);
    platform::advise_huge_pages(reinterpret_cast<void*>(first), data.size() - (first - start));
  }
  platform::Sha256 hash;
  for (size_t at = 0; at < data.size(); at += kBlock) {
    const size_t n = std::min(kBlock, data.size() - at);
    copy.insert(copy.end(), data.begin() + static_cast<ptrdiff_t>(at), data.begin() + static_cast<ptrdiff_t>(at + n));
    hash.update(std::span<const uint8_t>(copy.data() + at, n));
  }
  checksum = platform::to_hex(hash.finish());
  return copy;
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
  registry->reindex();
  return registry;
}

Status ModelRegistry::catch_up() {
  VORN_TRY(db_->refresh_to_file_end());
  if (!current_ || db_->write_offset() != indexed_end_ || db_->file_generation() != indexed_generation_) reindex();
  return {};
}

void ModelRegistry::reindex() {
  versions_.clear();
  // A walk, not a prefix view: in a registry's file nearly every key is a model key.
  db_->for_each_live_key([&](const VornDB::LiveKey& key) { index_key(key.name()); });
  indexed_end_ = db_->write_offset();
  indexed_generation_ = db_->file_generation();
  current_ = true;
}

void ModelRegistry::index_key(std::string_view key) {
  const auto parts = meta_key_parts(key);
  if (!parts) return;
  auto it = versions_.find(parts->first);
  if (it == versions_.end()) it = versions_.try_emplace(std::string(parts->first)).first;
  Versions& versions = it->second;
  versions.meta_keys.emplace_back(parts->second, std::string(key));
  versions.highest = std::max(versions.highest, parts->second);
}

Result<uint64_t> ModelRegistry::append(const std::string& key, const Atom& value) {
  // With the index current, a meta key the database does not hold is one the index lacks.
  const bool fresh = meta_key_parts(key) && !db_->exists(key);
  const uint64_t expected = db_->write_offset();
  const uint64_t generation = db_->file_generation();
  Result<uint64_t> offset = db_->append(key, value);
  if (!offset || *offset != expected || db_->file_generation() != generation) {
    // Entries of other writers came in first (or the append failed after taking them in): the
    // next operation indexes the live keys again, this one's key among them.
    current_ = false;
    return offset;
  }
  if (fresh) index_key(key);
  indexed_end_ = db_->write_offset();
  return offset;
}

std::optional<uint32_t> ModelRegistry::get_latest_version(std::string_view name) const {
  auto it = versions_.find(name);
  if (it == versions_.end() || it->second.meta_keys.empty()) return std::nullopt;
  return it->second.highest;
}

Result<ModelVersion> ModelRegistry::save_model(std::string_view name, std::span<const uint8_t> data,
                                               const Metadata& metadata) {
  // The number is chosen from an index that knows every version the file holds now, whoever
  // saved it.
  VORN_TRY(catch_up());
  const std::optional<uint32_t> latest = get_latest_version(name);
  if (latest == std::numeric_limits<uint32_t>::max()) {
    return fail(VornError::invalid_input("model " + std::string(name) + " has no version number left"));
  }
  ModelVersion record;
  record.name = std::string(name);
  record.version = latest ? *latest + 1 : 1;
  record.created_at = platform::wall_clock_seconds();
  record.size_bytes = data.size();
  record.metadata = metadata;
  record.stage = ModelStage::Development;
  Atom bytes = Atom::from_bytes(copy_and_hash(data, record.checksum));
  // The record is written out before anything is appended: a record that cannot be written
  // leaves no data entry behind.
  VORN_ASSIGN_OR_RETURN(std::string json, model_version_to_json(record));

  VORN_TRY(append(version_key(name, record.version, "/data"), bytes));
  bytes = Atom();  // the copy is not kept beyond the append
  VORN_TRY(append(version_key(name, record.version, kMetaSuffix), Atom::from_text(std::move(json))));
  return record;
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
