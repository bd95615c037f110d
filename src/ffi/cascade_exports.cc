// The cascade index exports: CascadeIndex objects in CASCADE_REGISTRY, keyed by the path text
// exactly as passed, which is also the path the index loads from and saves to.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "index/cascade/index.h"
#include "ffi/frame.h"
#include "ffi/search_json.h"
#include "util/json_writer.h"
#include "util/registry.h"
#include "vorndb/vorndb.h"

using vorn::cascade::CascadeConfig;
using vorn::cascade::CascadeIndex;
using namespace vorn::ffi;

namespace vorn::ffi {

inline constexpr Codes kCascadeCodes{.not_open = 0, .bad_arg = -2, .error = 0, .caught = -100};
inline constexpr int64_t kCascadeLenFailure = -1;

using CascadeRegistry = ObjectRegistry<CascadeIndex>;

// The process-wide registry of open cascade indexes: created on first use, never destroyed.
CascadeRegistry& CASCADE_REGISTRY() { return registry_of<CascadeIndex>(); }

}  // namespace vorn::ffi

namespace {

constexpr const Codes& kCascade = kCascadeCodes;

template <class R, class Op>
R with_index(const char* path, R not_open, Op&& op) {
  return with_registered<CascadeIndex>(std::string(path), not_open, std::forward<Op>(op));
}


}  // namespace

extern "C" VORN_API int32_t VORN_cascade_new(const char* path, uint16_t dims) {
  return guarded<int32_t>(kCascade.caught, [&]() -> int32_t {
    if (!is_text(path)) return kCascade.bad_arg;
    CascadeConfig config;  // the defaults: 6 bits, 10 tables, buckets of 400, M 20/40, cosine
    config.dims = dims;
    const std::string key(path);
    // The presence check, the hand-over and the registration are one critical section: no other
    // thread can register, fill or save this path in between. A registered index saves first, so
    // the new one loads its latest inserts; when that save or the load fails it stays as it was.
    return CASCADE_REGISTRY().locked([&](CascadeRegistry::Map& m) -> int32_t {
      auto it = m.find(key);
      if (it != m.end() && !it->second->save(it->second->path())) return kCascade.error;
      auto built = CascadeIndex::create(key, config);
      if (!built) return kCascade.error;
      if (it != m.end()) {
        it->second->detach();  // saved above; its end must not write the file again
        it->second = std::move(*built);
      } else {
        m.emplace(key, std::move(*built));
      }
      return 1;
    });
  });
}

extern "C" VORN_API int32_t VORN_cascade_insert(const char* path, const char* key, const float* vector,
                                                uint16_t dims) {
  return guarded<int32_t>(kCascade.caught, [&]() -> int32_t {
    if (!is_text(path) || !is_text(key) || vector == nullptr) return kCascade.bad_arg;
    const std::vector<float> copy = copy_span(vector, dims);
    return with_index(path, int32_t{kCascade.not_open}, [&](CascadeIndex& index) -> int32_t {
      return index.insert(key, copy) ? 1 : kCascade.error;
    });
  });
}

extern "C" VORN_API int32_t VORN_cascade_insert_batch(const char* path, const char* const* keys, const float* vectors,
                                                      uint16_t dims, size_t count) {
  return guarded<int32_t>(kCascade.caught, [&]() -> int32_t {
    if (!is_text(path) || keys == nullptr || vectors == nullptr || count == 0) return kCascade.bad_arg;
    VORN_CHECK(dims == 0 || count <= std::numeric_limits<size_t>::max() / dims, "cascade batch size overflows");
    return with_index(path, int32_t{kCascade.not_open}, [&](CascadeIndex& index) -> int32_t {
      for (size_t i = 0; i < count; ++i) {
        if (!is_text(keys[i])) continue;  // a bad key skips its row only
        const std::span<const float> row(vectors + i * dims, dims);
        if (!index.insert(keys[i], row)) return kCascade.error;
      }
      return 1;
    });
  });
}

extern "C" VORN_API int32_t VORN_cascade_search_params(const char* path, const float* query, uint16_t dims, size_t k,
                                                       size_t num_probes, size_t ef, char** out_json) {
  return guarded<int32_t>(kCascade.caught, [&]() -> int32_t {
    if (!is_text(path) || query == nullptr || out_json == nullptr) return kCascade.bad_arg;
    const std::vector<float> copy = copy_span(query, dims);
    std::string json;
    bool found = false;
    const int32_t code = with_index(path, int32_t{kCascade.not_open}, [&](const CascadeIndex& index) -> int32_t {
      auto results = index.search_with_params(copy, k, num_probes, ef);
      if (!results) return kCascade.error;
      json = key_score_json(*results);
      found = true;
      return 1;
    });
    if (found) *out_json = new_text(json);
    return code;
  });
}

// No catch-all of its own: the exported callee has one.
extern "C" VORN_API int32_t VORN_cascade_search(const char* path, const float* query, uint16_t dims, size_t k,
                                                char** out_json) {
  return VORN_cascade_search_params(path, query, dims, k, 16, 80, out_json);
}

extern "C" VORN_API int64_t VORN_cascade_len(const char* path) {
  return guarded<int64_t>(kCascadeLenFailure, [&]() -> int64_t {
    if (!is_text(path)) return kCascadeLenFailure;
    return with_index(path, kCascadeLenFailure,
                      [](const CascadeIndex& index) -> int64_t { return static_cast<int64_t>(index.len()); });
  });
}

extern "C" VORN_API int32_t VORN_cascade_flush(const char* path) {
  return guarded<int32_t>(kCascade.caught, [&]() -> int32_t {
    if (!is_text(path)) return kCascade.bad_arg;
    return with_index(path, int32_t{kCascade.not_open},
                      [](CascadeIndex& index) -> int32_t { return index.save(index.path()) ? 1 : kCascade.error; });
  });
}

extern "C" VORN_API int32_t VORN_cascade_close(const char* path) {
  return guarded<int32_t>(kCascade.caught, [&]() -> int32_t {
    if (!is_text(path)) return kCascade.bad_arg;
    const std::string key(path);
    // Saved before it is dropped: an index that cannot be saved stays registered and intact, so
    // the caller can retry.
    return CASCADE_REGISTRY().locked([&](CascadeRegistry::Map& m) -> int32_t {
      auto it = m.find(key);
      if (it == m.end()) return kCascade.not_open;
      if (!it->second->save(it->second->path())) return kCascade.error;
      it->second->detach();
      m.erase(it);
      return 1;
    });
  });
}
