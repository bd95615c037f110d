/*
 * Implements FeatureStore over a log database opened with compression and delta on and sync off.
 * ingest validates a row against its group's schema, then appends each feature as its own entry
 * and mirrors it into the online cache and the point-in-time index. serve and serve_one read only
 * the cache, falling back to get_default, and get_at_version reads only the index. Cache and index
 * are filled solely by ingest, so after open they stay empty until new rows arrive.
 */
#include "ml/feature_store.h"

#include <iterator>

#include "platform/clock.h"

namespace vorn::feature_store {

std::vector<uint8_t> encode_stored_value(const FeatureValue& value, uint64_t timestamp, uint64_t ingested_at) {
  Writer w;
  value.encode(w);
  w.fixed<uint64_t>(timestamp);
  w.fixed<uint64_t>(ingested_at);
  return w.take();
}

Result<std::unique_ptr<FeatureStore>> FeatureStore::open(const std::string& path) {
  const DbConfig config{.enable_compression = true, .enable_delta = true, .sync_on_write = false};
  VORN_ASSIGN_OR_RETURN(std::unique_ptr<VornDB> db, VornDB::with_config(path, config));
  SchemaMap registry = load_registry(*db);
  return std::unique_ptr<FeatureStore>(new FeatureStore(std::move(db), std::move(registry)));
}

SchemaMap FeatureStore::load_registry(VornDB& db) {
  Result<std::optional<Atom>> stored = db.get(kRegistryKey);
  // A failed read, a missing key or a non-bytes value gives an empty registry, so open never fails
  // because of the registry itself.
  if (!stored || !stored->has_value() || !(*stored)->is_bytes()) return {};
  return read_registry((*stored)->as_bytes());
}

Status FeatureStore::ingest(std::string_view group, std::string_view entity,
                            std::span<const std::pair<std::string, FeatureValue>> row, uint64_t timestamp) {
  // A group without a registered schema is written unvalidated; a failed validation returns before
  // the first append, so nothing is written.
  if (!registry_.empty()) {
    auto schema = registry_.find(group);
    if (schema != registry_.end()) VORN_TRY(schema->second.validate_row(row, &regexes_));
  }
  // Read once, so every pair of the row shares ingested_at while the event timestamp comes from
  // the caller.
  const uint64_t ingested_at = platform::wall_clock_micros();
  for (const auto& [name, value] : row) {
    key_buf_.assign(kKeyPrefix);
    // Group users, entity 42, feature age give "__fs/users/42/age".
    key_buf_.append(group).append("/").append(entity).append("/").append(name);
    VORN_ASSIGN_OR_RETURN(uint64_t offset,
                          db_->append(key_buf_, Atom::from_bytes(encode_stored_value(value, timestamp, ingested_at))));
    cache_.put(group, entity, name, value, timestamp);
    time_index_.insert(group, entity, name, timestamp, offset, value);
  }
  return {};
}

FeatureVector FeatureStore::serve(std::string_view group, std::string_view entity,
                                  std::span<const std::string> features) {
  // nullopt means no cached row, so every requested name falls back to its default.
  std::optional<std::vector<OnlineCache::Triple>> cached = cache_.get(group, entity, features);
  FeatureVector out;
  out.entity = std::string(entity);
  out.features.reserve(features.size());
  for (const std::string& name : features) {
    const FeatureValue* found = nullptr;
    if (cached) {
      for (const OnlineCache::Triple& t : *cached) {
        if (std::get<0>(t) == name) {
          found = &std::get<1>(t);
          break;
        }
      }
    }
    out.features.emplace_back(name, found != nullptr ? *found : get_default(group, name));
  }
  out.served_at = platform::wall_clock_micros();
  return out;
}

FeatureValue FeatureStore::serve_one(std::string_view group, std::string_view entity, std::string_view feature) {
  const FeatureValue* found = cache_.get_one(group, entity, feature);
  return found != nullptr ? *found : get_default(group, feature);
}

FeatureValue FeatureStore::get_default(std::string_view group, std::string_view feature) const {
  if (registry_.empty()) return FeatureValue();
  auto schema = registry_.find(group);
  if (schema == registry_.end()) return FeatureValue();
  const ColumnDef* col = schema->second.column(feature);
  if (col == nullptr || !col->default_value) return FeatureValue();
  return *col->default_value;
}

std::optional<FeatureValue> FeatureStore::get_at_version(std::string_view group, std::string_view entity,
                                                         std::string_view feature, int64_t version) const {
  const PointInTimeIndex::Series* series = time_index_.series(group, entity, feature);
  if (series == nullptr || series->empty()) return std::nullopt;
  const uint64_t n = series->size();
  // Steps back from the newest entry. Computed without negating `version`, so INT64_MIN and
  // INT64_MAX need no special case.
  uint64_t from_back = 0;
  // With n = 3: version 1 gives from_back 2 (oldest), version 3 gives 0 (newest), version -2 gives
  // 1; versions 0 and -1 keep 0; 4 and -4 return nullopt.
  if (version >= 1) {
    if (static_cast<uint64_t>(version) > n) return std::nullopt;
    from_back = n - static_cast<uint64_t>(version);
  } else if (version <= -2) {
    from_back = static_cast<uint64_t>(-(version + 1));  // -(v + 1) >= 1 and never overflows
    if (from_back >= n) return std::nullopt;
  }
  const uint64_t from_front = n - 1 - from_back;
  // Steps from the nearer end: n = 10 and from_back 2 give from_front 7, so the walk is three
  // steps back from end() instead of seven forward.
  if (from_front <= from_back) {
    return std::next(series->begin(), static_cast<std::ptrdiff_t>(from_front))->second.value;
  }
  return std::prev(series->end(), static_cast<std::ptrdiff_t>(from_back + 1))->second.value;
}

Status FeatureStore::flush() { return db_->sync_all(); }

}  // namespace vorn::feature_store
