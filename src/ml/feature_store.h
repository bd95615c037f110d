// FeatureStore: feature values of entities in feature groups, appended to a private log database
// and served back from an in-memory row cache (newest values), an in-memory time index (values
// as of a time, or the n-th value), and schema defaults.
//
// Keys of the log database:
//   "__fs/<group>/<entity>/<feature>"  Bytes: a StoredFeatureValue record, one entry per ingest
//                                      (the names are joined unescaped)
//   "__fs_registry"                    Bytes: a PersistedRegistry record (ml/schema.h); only read,
//                                      once, at open
// StoredFeatureValue record: the FeatureValue record, u64 event timestamp, u64 ingested_at
// (microseconds since the Unix epoch): 28 bytes for a Float64 or Int64 value.
//
// The cache and the time index start empty at every open: values already in the log are not
// read back. No lock of its own: the feature-store exports call it under their registry lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/engine.h"
#include "ml/feature_value.h"
#include "ml/online_cache.h"
#include "ml/pit_index.h"
#include "ml/schema.h"
#include "util/error.h"

namespace vorn::feature_store {

inline constexpr std::string_view kKeyPrefix = "__fs/";
inline constexpr std::string_view kRegistryKey = "__fs_registry";
inline constexpr size_t kOnlineCacheRows = 100000;

struct FeatureVector {
  std::string entity;
  std::vector<std::pair<std::string, FeatureValue>> features;  // request order
  uint64_t served_at = 0;  // microseconds since the Unix epoch
};

// The record form of a stored feature value.
std::vector<uint8_t> encode_stored_value(const FeatureValue& value, uint64_t timestamp, uint64_t ingested_at);

class FeatureStore {
 public:
  // Opens (creating when missing) the log at `path`, exactly as given, with compression and
  // float differences on and sync off, and reads the schema registry (empty when missing or
  // damaged). Errors: those of the log's open (Io, replay errors).
  [[nodiscard]] static Result<std::unique_ptr<FeatureStore>> open(const std::string& path);

  // Validates `row` when a schema is registered for `group`, then appends, caches and indexes
  // each pair in order under one ingestion time. Errors: InvalidInput (validation, nothing
  // written), the append's error (EmptyKey, KeyTooLong, Serialization, Io; earlier pairs stay).
  [[nodiscard]] Status ingest(std::string_view group, std::string_view entity,
                              std::span<const std::pair<std::string, FeatureValue>> row, uint64_t timestamp);

  // The cached value of each requested name, or its default; marks a cached row used.
  FeatureVector serve(std::string_view group, std::string_view entity, std::span<const std::string> features);
  // serve() of one name, returning just the value.
  FeatureValue serve_one(std::string_view group, std::string_view entity, std::string_view feature);

  // Version 0 or -1 the newest value, v >= 1 the v-th oldest, v <= -2 the (-v)-th newest;
  // nullopt beyond either end or for an unknown series. Versions count distinct event times.
  std::optional<FeatureValue> get_at_version(std::string_view group, std::string_view entity,
                                             std::string_view feature, int64_t version) const;
  // The newest value at or before `timestamp`, or NULL; valid until the next ingest.
  const FeatureValue* get_at_timestamp(std::string_view group, std::string_view entity, std::string_view feature,
                                       uint64_t timestamp) const {
    return time_index_.lookup(group, entity, feature, timestamp);
  }

  // The default of the group's column named `feature`; Null without one.
  FeatureValue get_default(std::string_view group, std::string_view feature) const;

  // Syncs the log's data to disk. Errors: Io.
  [[nodiscard]] Status flush();

  const SchemaMap& registry() const { return registry_; }
  VornDB& log() { return *db_; }

 private:
  FeatureStore(std::unique_ptr<VornDB> db, SchemaMap registry)
      : db_(std::move(db)), cache_(kOnlineCacheRows), registry_(std::move(registry)) {}
  static SchemaMap load_registry(VornDB& db);

  std::unique_ptr<VornDB> db_;
  OnlineCache cache_;
  SchemaMap registry_;
  PointInTimeIndex time_index_;
  RegexCache regexes_;
  std::string key_buf_;  // the log key of the pair being ingested
};

}  // namespace vorn::feature_store
