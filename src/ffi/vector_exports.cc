// The vector store exports: VectorStore objects in VECTOR_STORE_REGISTRY, keyed by the canonical
// form of their path; each store itself is opened at the path exactly as passed.
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vector/distance.h"
#include "ffi/frame.h"
#include "ffi/search_json.h"
#include "ffi/store_exports.h"
#include "platform/path.h"
#include "util/registry.h"
#include "util/utf8.h"
#include "vector/vector_store.h"
#include "vorndb/vorndb.h"

using vorn::VectorConfig;
using vorn::VectorStore;
using namespace vorn::ffi;

namespace vorn::ffi {

// Codes of the vector store family. A path that cannot be resolved is a bad argument.
inline constexpr Codes kVectorStore{.not_open = -1, .bad_arg = -2, .error = 0, .caught = -100};

using VectorStoreRegistry = ObjectRegistry<VectorStore>;

// The process-wide registry of open vector stores: created on first use, never destroyed.
VectorStoreRegistry& VECTOR_STORE_REGISTRY() { return registry_of<VectorStore>(); }

}  // namespace vorn::ffi

namespace {

constexpr const Codes& kVs = kVectorStore;

// The configuration of a store created through the exports.
VectorConfig export_config(uint16_t dims, int32_t metric, bool sync_on_write) {
  VectorConfig config;
  config.index_mode = 0;
  config.key_prefix = "vec/";
  config.index_threshold = 10000;
  config.checkpoint_interval_secs = 30;
  config.dims = dims;
  config.sync_on_write = sync_on_write;
  config.metric = vorn::metric_from_int(metric);
  return config;
}

// Runs `op(VectorStore&)` on the store registered under `key`, or returns not-open.
template <class Op>
int32_t with_store(const std::string& key, Op&& op) {
  return with_registered<VectorStore>(key, int32_t{kVs.not_open}, std::forward<Op>(op));
}

// The registry key of most exports: the canonical form of the path, nothing when it cannot be
// resolved.
std::optional<std::string> canonical_key(const char* path) { return canonicalize_vector_path(path); }

// The registry key of flush and close: the canonical form of an existing path, else the text
// exactly as passed.
std::optional<std::string> existing_path_key(const char* path) {
  vorn::Result<std::string> canonical = vorn::platform::canonical_path(path);
  return canonical ? vorn::utf8_lossy(*canonical) : std::string(path);
}

int32_t create(const char* path, uint16_t dims, int32_t metric, bool sync_on_write) {
  if (!is_text(path)) return kVs.bad_arg;
  std::optional<std::string> key = canonicalize_vector_path(path);
  if (!key) return kVs.bad_arg;
  // A store registered under the key is replaced within one critical section, so the new store's
  // replay sees every vector the old one acknowledged. The new store reads the side file as it
  // is; the old one saves its changed graph when it is dropped after that.
  const VectorConfig config = export_config(dims, metric, sync_on_write);
  const bool registered = replace_registered<VectorStore>(
      *key, OpenWhenFree::OutsideLock, [&] { return VectorStore::open(path, config); }, [](VectorStore&) {});
  return registered ? 1 : kVs.error;
}

int32_t batch(const char* path, const char* const* keys, const float* vectors, uint16_t dims, size_t count,
              bool fast) {
  if (path == nullptr || keys == nullptr) return kVs.bad_arg;
  if (vectors == nullptr && dims != 0 && count != 0) return kVs.bad_arg;
  if (!is_text(path)) return kVs.bad_arg;
  std::optional<std::string> key = canonicalize_vector_path(path);
  if (!key) return kVs.bad_arg;
  std::optional<std::vector<std::string>> texts = key_texts(keys, count);
  if (!texts) return kVs.bad_arg;
  VORN_CHECK(dims != 0, "vector batch with dimension 0");
  VORN_CHECK(count <= std::numeric_limits<size_t>::max() / dims, "vector batch size overflows");
  std::vector<std::vector<float>> rows;
  rows.reserve(count);
  for (size_t i = 0; i < count; ++i) rows.emplace_back(vectors + i * dims, vectors + (i + 1) * dims);
  return with_store(*key, [&](VectorStore& store) -> int32_t {
    vorn::Result<uint64_t> added = fast ? store.insert_batch_fast(*texts, rows, false) : store.insert_batch(*texts, rows);
    return added ? static_cast<int32_t>(*added) : kVs.error;
  });
}

}  // namespace

extern "C" VORN_API int32_t VORN_vector_store_new(const char* path, uint16_t dims, int32_t metric) {
  return guarded<int32_t>(kVs.caught, [&] { return create(path, dims, metric, true); });
}

extern "C" VORN_API int32_t VORN_vector_store_new_with_config(const char* path, uint16_t dims, int32_t metric,
                                                              int32_t sync_on_write) {
  return guarded<int32_t>(kVs.caught, [&] { return create(path, dims, metric, sync_on_write != 0); });
}

extern "C" VORN_API int32_t VORN_vector_store_insert(const char* path, const char* key, const float* vector,
                                                     uint16_t dims) {
  return guarded<int32_t>(kVs.caught, [&]() -> int32_t {
    if (!is_text(path) || !is_text(key) || !is_span(vector, dims)) return kVs.bad_arg;
    std::optional<std::string> reg_key = canonicalize_vector_path(path);
    if (!reg_key) return kVs.bad_arg;
    const std::vector<float> copy = copy_span(vector, dims);
    return with_store(*reg_key, [&](VectorStore& store) { return store.insert(key, copy) ? 1 : kVs.error; });
  });
}

extern "C" VORN_API int32_t VORN_vector_store_insert_batch(const char* path, const char* const* keys,
                                                           const float* vectors, uint16_t dims, size_t count) {
  return guarded<int32_t>(kVs.caught, [&] { return batch(path, keys, vectors, dims, count, false); });
}

extern "C" VORN_API int32_t VORN_vector_store_insert_batch_fast(const char* path, const char* const* keys,
                                                                const float* vectors, uint16_t dims, size_t count) {
  return guarded<int32_t>(kVs.caught, [&] { return batch(path, keys, vectors, dims, count, true); });
}

extern "C" VORN_API int32_t VORN_vector_store_search(const char* path, const float* query, uint16_t dims, size_t k,
                                                     char** out_json) {
  return guarded<int32_t>(kVs.caught, [&]() -> int32_t {
    if (!is_text(path) || query == nullptr || out_json == nullptr) return kVs.bad_arg;
    std::optional<std::string> key = canonicalize_vector_path(path);
    if (!key) return kVs.bad_arg;
    const std::vector<float> copy = copy_span(query, dims);
    std::string json;
    const int32_t code = with_store(*key, [&](VectorStore& store) -> int32_t {
      auto results = store.search(copy, k);
      if (!results) return kVs.error;
      json = key_score_vector_json(*results);
      return static_cast<int32_t>(results->size());
    });
    if (json.empty()) return code;  // not open, or the search failed
    *out_json = new_text(json);
    return code;
  });
}

extern "C" VORN_API int32_t VORN_vector_store_build_index(const char* path) {
  return guarded<int32_t>(kVs.caught, [&] {
    return on_store<VectorStore, int32_t>(path, kVs, canonical_key,
                                          [](VectorStore& store) { return store.build_index() ? 1 : kVs.error; });
  });
}

extern "C" VORN_API int32_t VORN_vector_store_has_index(const char* path) {
  return guarded<int32_t>(kVs.caught, [&] {
    return on_store<VectorStore, int32_t>(path, kVs, canonical_key,
                                          [](VectorStore& store) { return store.has_index() ? 1 : 0; });
  });
}

extern "C" VORN_API int32_t VORN_vector_store_flush(const char* path) {
  return guarded<int32_t>(kVs.caught, [&] {
    return on_store<VectorStore, int32_t>(path, kVs, existing_path_key,
                                          [](VectorStore& store) { return store.checkpoint_index() ? 1 : kVs.error; });
  });
}

extern "C" VORN_API int32_t VORN_vector_store_close(const char* path) {
  return guarded<int32_t>(kVs.caught, [&]() -> int32_t {
    if (!is_text(path)) return kVs.bad_arg;
    const std::string key = *existing_path_key(path);
    // Dropped under the lock: a changed graph is saved, a failure only warned about.
    return VECTOR_STORE_REGISTRY().locked([&](VectorStoreRegistry::Map& stores) -> int32_t {
      return stores.erase(key) == 1 ? 1 : kVs.not_open;
    });
  });
}
