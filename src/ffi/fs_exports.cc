// The feature-store exports: FeatureStore objects in FS_REGISTRY, keyed by the path text exactly
// as passed, which is also the path the store's log is opened with. Codes: 1 success (for the
// reads: a Float64 value was found); 0 not open, any failure, and for the reads nothing found or
// a value of another type; -2 bad argument; -100 internal failure.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ffi/frame.h"
#include "ml/feature_store.h"
#include "util/registry.h"
#include "vorndb/vorndb.h"

using vorn::feature_store::FeatureStore;
using vorn::feature_store::FeatureValue;
using namespace vorn::ffi;

namespace vorn::ffi {

inline constexpr Codes kFeatureStore{.not_open = 0, .bad_arg = -2, .error = 0, .caught = -100};

using FsRegistry = ObjectRegistry<FeatureStore>;

// The process-wide registry of open feature stores: created on first use, never destroyed.
FsRegistry& FS_REGISTRY() { return registry_of<FeatureStore>(); }

}  // namespace vorn::ffi

namespace {

constexpr const Codes& kFs = kFeatureStore;

bool are_texts(const char* path, const char* group, const char* entity, const char* feature) {
  return is_text(path) && is_text(group) && is_text(entity) && is_text(feature);
}

template <class Op>
int32_t with_store(const char* path, Op&& op) {
  return with_registered<FeatureStore>(std::string(path), int32_t{kFs.not_open}, std::forward<Op>(op));
}

int32_t ingest(const char* path, const char* group, const char* entity, const char* feature, FeatureValue value,
               uint64_t timestamp) {
  const std::pair<std::string, FeatureValue> row[1] = {{std::string(feature), std::move(value)}};
  return with_store(path, [&](FeatureStore& store) -> int32_t {
    return store.ingest(group, entity, row, timestamp) ? 1 : kFs.error;
  });
}

// Writes a Float64 value to *out and returns 1; 0 for anything else.
int32_t read_float(const FeatureValue* value, double* out) {
  if (value == nullptr || value->kind() != FeatureValue::Kind::Float64) return kFs.error;
  *out = value->as_float64();
  return 1;
}

}  // namespace

extern "C" VORN_API int32_t VORN_fs_new(const char* path) {
  return guarded<int32_t>(kFs.caught, [&]() -> int32_t {
    if (!is_text(path)) return kFs.bad_arg;
    const std::string key(path);
    // Checked and opened under the lock: a second open of the same text leaves the store alone.
    return FS_REGISTRY().locked([&](FsRegistry::Map& m) -> int32_t {
      if (m.contains(key)) return 1;
      auto store = FeatureStore::open(key);
      if (!store) return kFs.error;
      m.emplace(key, std::move(*store));
      return 1;
    });
  });
}

extern "C" VORN_API int32_t VORN_fs_ingest_float(const char* path, const char* group, const char* entity,
                                                 const char* feature, double value, uint64_t timestamp) {
  return guarded<int32_t>(kFs.caught, [&]() -> int32_t {
    if (!are_texts(path, group, entity, feature)) return kFs.bad_arg;
    return ingest(path, group, entity, feature, FeatureValue::float64(value), timestamp);
  });
}

extern "C" VORN_API int32_t VORN_fs_ingest_int(const char* path, const char* group, const char* entity,
                                               const char* feature, int64_t value, uint64_t timestamp) {
  return guarded<int32_t>(kFs.caught, [&]() -> int32_t {
    if (!are_texts(path, group, entity, feature)) return kFs.bad_arg;
    return ingest(path, group, entity, feature, FeatureValue::int64(value), timestamp);
  });
}

extern "C" VORN_API int32_t VORN_fs_serve_float(const char* path, const char* group, const char* entity,
                                                const char* feature, double* out_value) {
  return guarded<int32_t>(kFs.caught, [&]() -> int32_t {
    if (!are_texts(path, group, entity, feature) || out_value == nullptr) return kFs.bad_arg;
    return with_store(path, [&](FeatureStore& store) -> int32_t {
      const FeatureValue value = store.serve_one(group, entity, feature);
      return read_float(&value, out_value);
    });
  });
}

extern "C" VORN_API int32_t VORN_fs_get_at_timestamp(const char* path, const char* group, const char* entity,
                                                     const char* feature, uint64_t timestamp, double* out_value) {
  return guarded<int32_t>(kFs.caught, [&]() -> int32_t {
    if (!are_texts(path, group, entity, feature) || out_value == nullptr) return kFs.bad_arg;
    return with_store(path, [&](FeatureStore& store) -> int32_t {
      return read_float(store.get_at_timestamp(group, entity, feature, timestamp), out_value);
    });
  });
}

extern "C" VORN_API int32_t VORN_fs_get_at_version(const char* path, const char* group, const char* entity,
                                                   const char* feature, int64_t version, double* out_value) {
  return guarded<int32_t>(kFs.caught, [&]() -> int32_t {
    if (!are_texts(path, group, entity, feature) || out_value == nullptr) return kFs.bad_arg;
    return with_store(path, [&](FeatureStore& store) -> int32_t {
      const std::optional<FeatureValue> value = store.get_at_version(group, entity, feature, version);
      return read_float(value ? &*value : nullptr, out_value);
    });
  });
}

extern "C" VORN_API int32_t VORN_fs_flush(const char* path) {
  return guarded<int32_t>(kFs.caught, [&]() -> int32_t {
    if (!is_text(path)) return kFs.bad_arg;
    return with_store(path, [](FeatureStore& store) -> int32_t { return store.flush() ? 1 : kFs.error; });
  });
}

extern "C" VORN_API int32_t VORN_fs_close(const char* path) {
  return guarded<int32_t>(kFs.caught, [&]() -> int32_t {
    if (!is_text(path)) return kFs.bad_arg;
    const std::string key(path);
    return FS_REGISTRY().locked([&](FsRegistry::Map& m) -> int32_t {
      auto it = m.find(key);
      if (it == m.end()) return kFs.not_open;
      // Removed whatever the sync says; the store (and its log) is dropped at the end of scope.
      std::unique_ptr<FeatureStore> store = std::move(it->second);
      m.erase(it);
      return store->flush() ? 1 : kFs.error;
    });
  });
}
