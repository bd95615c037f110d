// The memory-mapped vector store exports: MmapVectorStore objects in MMAP_VECTOR_REGISTRY, keyed
// by the path text exactly as passed; a second spelling of a file another store has mapped is
// refused.
#include <algorithm>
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
#include "vector/mmap_vector.h"
#include "platform/file.h"
#include "util/json_writer.h"
#include "util/registry.h"
#include "vorndb/vorndb.h"

using vorn::MmapVectorConfig;
using vorn::MmapVectorStore;
using namespace vorn::ffi;

namespace vorn::ffi {

// Codes of the memory-mapped vector store family.
inline constexpr Codes kMmapVector{.not_open = -1, .bad_arg = -2, .error = 0, .caught = -100};
inline constexpr int32_t kMmapDimsMismatch = -6;

using MmapVectorRegistry = ObjectRegistry<MmapVectorStore>;

// The process-wide registry of open stores: created on first use, never destroyed.
MmapVectorRegistry& MMAP_VECTOR_REGISTRY() { return registry_of<MmapVectorStore>(); }

}  // namespace vorn::ffi

namespace {

constexpr const Codes& kMv = kMmapVector;

MmapVectorConfig export_config(uint16_t dims, int32_t metric, size_t initial_capacity) {
  MmapVectorConfig config;
  config.initial_capacity = initial_capacity;
  config.index_threshold = 10000;
  config.hnsw_config = vorn::HnswConfig{16, 32, 200, 100, 0.36067376022224085};
  config.checkpoint_interval_secs = 30;
  config.dims = dims;
  config.metric = vorn::metric_from_int(metric);
  return config;
}

template <class R, class Op>
R with_store(const char* path, R not_open, Op&& op) {
  return with_registered<MmapVectorStore>(std::string(path), not_open, std::forward<Op>(op));
}

int32_t code_of(const vorn::VornError& error) {
  return error.kind() == vorn::ErrorKind::DimensionMismatch ? kMmapDimsMismatch : kMv.error;
}

int32_t clamp32(uint64_t n) { return static_cast<int32_t>(std::min<uint64_t>(n, INT32_MAX)); }

// True when a store registered under a text other than `key` has the file at `key` mapped (two
// spellings of one path): a second store would write over the first one's entries.
bool mapped_under_another_text(const MmapVectorRegistry::Map& stores, const std::string& key) {
  vorn::Result<vorn::platform::FileIdentity> identity = vorn::platform::path_identity(key);
  if (!identity) return false;  // nothing there yet: no registered store can have it mapped
  for (const auto& [text, store] : stores) {
    if (text != key && store->file_identity() == *identity) return true;
  }
  return false;
}

// The registry key: the path text exactly as passed.
std::optional<std::string> path_key(const char* path) { return std::string(path); }


}  // namespace

extern "C" VORN_API int32_t VORN_mmap_vector_store_new(const char* path, uint16_t dims, int32_t metric,
                                                       size_t initial_capacity) {
  return guarded<int32_t>(kMv.caught, [&]() -> int32_t {
    if (!is_text(path)) return kMv.bad_arg;
    const std::string key(path);
    // Built under the lock: a store already registered under the path is checkpointed first, so
    // the new one reads every entry the old one appended (the old one is then dropped without
    // further appends). As with a close, a store whose checkpoint fails stays registered and
    // intact; so does the old store when the build fails.
    return MMAP_VECTOR_REGISTRY().locked([&](MmapVectorRegistry::Map& stores) -> int32_t {
      if (mapped_under_another_text(stores, key)) return kMv.error;  // the file is left untouched
      auto old = stores.find(key);
      if (old != stores.end() && !old->second->checkpoint()) return kMv.error;
      auto store = MmapVectorStore::create(key, export_config(dims, metric, initial_capacity));
      if (!store) return kMv.error;
      stores[key] = std::move(*store);
      return 1;
    });
  });
}

extern "C" VORN_API int32_t VORN_mmap_vector_store_insert(const char* path, const char* key, const float* vector,
                                                          uint16_t dims) {
  return guarded<int32_t>(kMv.caught, [&]() -> int32_t {
    if (!is_text(path) || !is_text(key) || vector == nullptr) return kMv.bad_arg;
    const std::vector<float> copy = copy_span(vector, dims);
    return with_store(path, int32_t{kMv.not_open}, [&](MmapVectorStore& store) -> int32_t {
      vorn::Status done = store.insert(key, copy);
      return done ? 1 : code_of(done.error());
    });
  });
}

extern "C" VORN_API int32_t VORN_mmap_vector_store_insert_batch(const char* path, const char* const* keys,
                                                                const float* vectors, uint16_t dims, size_t count) {
  return guarded<int32_t>(kMv.caught, [&]() -> int32_t {
    if (!is_text(path) || keys == nullptr || vectors == nullptr || count == 0) return kMv.bad_arg;
    if (dims != 0 && count > std::numeric_limits<size_t>::max() / sizeof(float) / dims) return kMv.bad_arg;
    std::optional<std::vector<std::string>> texts = key_texts(keys, count);
    if (!texts) return kMv.bad_arg;
    const std::vector<float> flat = copy_span(vectors, count * dims);
    std::vector<std::span<const float>> rows;
    rows.reserve(count);
    for (size_t i = 0; i < count; ++i) rows.push_back(std::span<const float>(flat).subspan(i * dims, dims));
    return with_store(path, int32_t{kMv.not_open}, [&](MmapVectorStore& store) -> int32_t {
      vorn::Result<uint64_t> added = store.insert_batch(*texts, rows);
      return added ? clamp32(*added) : kMv.error;
    });
  });
}

extern "C" VORN_API int32_t VORN_mmap_vector_store_search(const char* path, const float* query, uint16_t dims,
                                                          size_t k, char** out_json, size_t* out_len) {
  return guarded<int32_t>(kMv.caught, [&]() -> int32_t {
    if (!is_text(path) || query == nullptr || out_json == nullptr || out_len == nullptr) return kMv.bad_arg;
    const std::vector<float> copy = copy_span(query, dims);
    std::string json;
    bool found = false;
    const int32_t code = with_store(path, int32_t{kMv.not_open}, [&](MmapVectorStore& store) -> int32_t {
      auto results = store.search(copy, k);
      if (!results) return code_of(results.error());
      found = true;
      json = key_score_json(*results);
      return clamp32(results->size());
    });
    if (!found) return code;
    *out_json = new_text(json);
    *out_len = json.size();
    return code;
  });
}

extern "C" VORN_API int32_t VORN_mmap_vector_store_build_index(const char* path) {
  return guarded<int32_t>(kMv.caught, [&] {
    return on_store<MmapVectorStore, int32_t>(path, kMv, path_key,
                                              [](MmapVectorStore& store) { return store.build_index() ? 1 : kMv.error; });
  });
}

extern "C" VORN_API int32_t VORN_mmap_vector_store_flush(const char* path) {
  return guarded<int32_t>(kMv.caught, [&] {
    return on_store<MmapVectorStore, int32_t>(path, kMv, path_key,
                                              [](MmapVectorStore& store) { return store.checkpoint() ? 1 : kMv.error; });
  });
}

extern "C" VORN_API int32_t VORN_mmap_vector_store_close(const char* path) {
  return guarded<int32_t>(kMv.caught, [&]() -> int32_t {
    if (!is_text(path)) return kMv.bad_arg;
    const std::string key(path);
    // Checkpointed and dropped under the lock. A store whose checkpoint fails stays registered
    // and intact, so the caller can retry instead of losing what was not written.
    return MMAP_VECTOR_REGISTRY().locked([&](MmapVectorRegistry::Map& stores) -> int32_t {
      auto it = stores.find(key);
      if (it == stores.end()) return kMv.not_open;
      if (!it->second->checkpoint()) return kMv.error;
      stores.erase(it);
      return 1;
    });
  });
}

extern "C" VORN_API int64_t VORN_mmap_vector_store_len(const char* path) {
  return guarded<int64_t>(kMv.caught, [&] {
    return on_store<MmapVectorStore, int64_t>(path, kMv, path_key,
                                              [](MmapVectorStore& store) { return static_cast<int64_t>(store.len()); });
  });
}
