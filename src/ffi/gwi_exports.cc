// The gravity-well index exports: GravityWellIndex objects in GWI_REGISTRY, keyed by the path
// text exactly as passed, which is also the path the index is created or opened with; a second
// spelling of a file another index has mapped is refused.
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "ffi/frame.h"
#include "ffi/search_json.h"
#include "index/gwi.h"
#include "platform/file.h"
#include "util/json_writer.h"
#include "util/registry.h"
#include "vorndb/vorndb.h"

using vorn::GravityWellIndex;
using vorn::GwiConfig;
using namespace vorn::ffi;

namespace vorn::ffi {

inline constexpr Codes kGravityWell{.not_open = -1, .bad_arg = -2, .error = 0, .caught = -100};

using GwiRegistry = ObjectRegistry<GravityWellIndex>;

// The process-wide registry of open gravity-well indexes: created on first use, never destroyed.
GwiRegistry& GWI_REGISTRY() { return registry_of<GravityWellIndex>(); }

}  // namespace vorn::ffi

namespace {

constexpr const Codes& kGwi = kGravityWell;

template <class R, class Op>
R with_index(const char* path, R not_open, Op&& op) {
  return with_registered<GravityWellIndex>(std::string(path), not_open, std::forward<Op>(op));
}

// `count` rows of `dims` floats from `data`, row i from data[i * dims].
std::vector<std::vector<float>> split_rows(const float* data, size_t count, uint16_t dims) {
  VORN_CHECK(dims != 0, "gravity-well rows of dimension 0");
  VORN_CHECK(count <= std::numeric_limits<size_t>::max() / dims, "gravity-well row count overflows");
  std::vector<std::vector<float>> rows;
  rows.reserve(count);
  for (size_t i = 0; i < count; ++i) rows.emplace_back(data + i * dims, data + (i + 1) * dims);
  return rows;
}

// True when an index registered under a text other than `key` has the file at `key` mapped
// (two spellings of one path): a second object on that file would write over the first one's
// entries, or truncate the file under its map.
bool mapped_under_another_text(const GwiRegistry::Map& m, const std::string& key) {
  vorn::Result<vorn::platform::FileIdentity> identity = vorn::platform::path_identity(key);
  if (!identity) return false;  // nothing there yet: no registered index can have it mapped
  for (const auto& [text, index] : m) {
    if (text != key && index->file_identity() == *identity) return true;
  }
  return false;
}

// Registers the index `build()` makes under `key`, replacing the one registered there, all in
// one critical section of the registry: no other thread can register, write or truncate the
// file between the check, the hand-over and the registration. `prepare(m, it)` hands the old
// index's file over (an open first checkpoints the old index, so it sees every entry, and fails
// when that checkpoint does; a create ends the old index, whose file it is about to truncate);
// the old object is then detached, so its end-of-object writes never land in the new index's
// file. Returns 1, or 0 when another text has the file mapped, the hand-over or the build fails.
template <class Prepare, class Build>
int32_t register_index(const std::string& key, Prepare&& prepare, Build&& build) {
  return GWI_REGISTRY().locked([&](GwiRegistry::Map& m) -> int32_t {
    if (mapped_under_another_text(m, key)) return kGwi.error;
    auto it = m.find(key);
    if (it != m.end() && !prepare(m, it)) return kGwi.error;
    auto built = build();
    if (!built) return kGwi.error;
    std::unique_ptr<GravityWellIndex>& slot = m[key];
    if (slot) slot->detach();
    slot = std::move(*built);
    return 1;
  });
}

}  // namespace

extern "C" VORN_API int32_t VORN_gwi_new(const char* path, uint16_t dims, uint16_t branching, uint8_t levels,
                                         size_t initial_capacity) {
  return guarded<int32_t>(kGwi.caught, [&]() -> int32_t {
    if (!is_text(path)) return kGwi.bad_arg;
    GwiConfig config;
    config.initial_capacity = initial_capacity == 0 ? 10000 : initial_capacity;
    config.kmeans_iterations = 10;
    config.dims = dims;
    config.branching_factor = branching == 0 ? 16 : branching;
    config.num_levels = levels == 0 ? 3 : levels;
    config.metric = vorn::DistanceMetric::Cosine;
    const std::string key(path);
    return register_index(
        key,
        [&](GwiRegistry::Map& m, GwiRegistry::Map::iterator it) {
          // A configuration that cannot be built keeps the registered index untouched.
          if (!GravityWellIndex::check_config(config)) return false;
          m.erase(it);  // ended normally: its header and map go out before the file is truncated
          return true;
        },
        [&] { return GravityWellIndex::create(key, config); });
  });
}

extern "C" VORN_API int32_t VORN_gwi_open(const char* path) {
  return guarded<int32_t>(kGwi.caught, [&]() -> int32_t {
    if (!is_text(path)) return kGwi.bad_arg;
    const std::string key(path);
    return register_index(
        key,
        [](GwiRegistry::Map&, GwiRegistry::Map::iterator it) {
          // The open reads the header from the file: bring it up to date first, or change nothing.
          return static_cast<bool>(it->second->checkpoint());
        },
        [&] { return GravityWellIndex::open(key); });
  });
}

extern "C" VORN_API int32_t VORN_gwi_initialize(const char* path, const float* vectors, size_t count, uint16_t dims) {
  return guarded<int32_t>(kGwi.caught, [&]() -> int32_t {
    if (!is_text(path) || vectors == nullptr) return kGwi.bad_arg;
    const std::vector<std::vector<float>> samples = split_rows(vectors, count, dims);
    return with_index(path, int32_t{kGwi.not_open}, [&](GravityWellIndex& index) -> int32_t {
      return index.initialize_attractors(samples) ? 1 : kGwi.error;
    });
  });
}

extern "C" VORN_API int32_t VORN_gwi_insert(const char* path, const char* key, const float* vector, uint16_t dims) {
  return guarded<int32_t>(kGwi.caught, [&]() -> int32_t {
    if (!is_text(path) || !is_text(key) || vector == nullptr) return kGwi.bad_arg;
    const std::vector<float> copy = copy_span(vector, dims);
    return with_index(path, int32_t{kGwi.not_open}, [&](GravityWellIndex& index) -> int32_t {
      return index.insert(key, copy) ? 1 : kGwi.error;
    });
  });
}

extern "C" VORN_API int32_t VORN_gwi_insert_batch(const char* path, const char* const* keys, const float* vectors,
                                                  uint16_t dims, size_t count) {
  return guarded<int32_t>(kGwi.caught, [&]() -> int32_t {
    if (!is_text(path) || keys == nullptr || !is_span(vectors, count)) return kGwi.bad_arg;
    std::vector<std::string> texts;
    for (size_t i = 0; i < count; ++i) {
      if (!is_text(keys[i])) return kGwi.bad_arg;
      texts.emplace_back(keys[i]);
    }
    const std::vector<std::vector<float>> rows = split_rows(vectors, count, dims);
    return with_index(path, int32_t{kGwi.not_open}, [&](GravityWellIndex& index) -> int32_t {
      for (size_t i = 0; i < count; ++i) {
        if (!index.insert(texts[i], rows[i])) return kGwi.error;
      }
      return static_cast<int32_t>(count);
    });
  });
}

extern "C" VORN_API int32_t VORN_gwi_search_nprobe(const char* path, const float* query, uint16_t dims, size_t k,
                                                   size_t nprobe, char** out_json) {
  return guarded<int32_t>(kGwi.caught, [&]() -> int32_t {
    if (!is_text(path) || query == nullptr || out_json == nullptr) return kGwi.bad_arg;
    const std::vector<float> copy = copy_span(query, dims);
    std::string json;
    bool found = false;
    const int32_t code = with_index(path, int32_t{kGwi.not_open}, [&](const GravityWellIndex& index) -> int32_t {
      auto results = index.search_with_nprobe(copy, k, nprobe);
      if (!results) return kGwi.error;
      json = key_score_json(*results);
      found = true;
      return static_cast<int32_t>(results->size());
    });
    if (found) *out_json = new_text(json);
    return code;
  });
}

// No catch-all of its own: the exported callee has one.
extern "C" VORN_API int32_t VORN_gwi_search(const char* path, const float* query, uint16_t dims, size_t k,
                                            char** out_json) {
  return VORN_gwi_search_nprobe(path, query, dims, k, 3, out_json);
}

extern "C" VORN_API int64_t VORN_gwi_len(const char* path) {
  return guarded<int64_t>(kGwi.caught, [&]() -> int64_t {
    if (!is_text(path)) return kGwi.bad_arg;
    return with_index(path, int64_t{kGwi.not_open}, [](const GravityWellIndex& index) -> int64_t {
      // A count from a foreign header above the signed range must not read as an error code.
      const uint64_t n = index.entry_count();
      return n > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(n);
    });
  });
}

extern "C" VORN_API int32_t VORN_gwi_flush(const char* path) {
  return guarded<int32_t>(kGwi.caught, [&]() -> int32_t {
    if (!is_text(path)) return kGwi.bad_arg;
    return with_index(path, int32_t{kGwi.not_open},
                      [](GravityWellIndex& index) -> int32_t { return index.flush() ? 1 : kGwi.error; });
  });
}

extern "C" VORN_API int32_t VORN_gwi_close(const char* path) {
  return guarded<int32_t>(kGwi.caught, [&]() -> int32_t {
    if (!is_text(path)) return kGwi.bad_arg;
    const std::string key(path);
    // Closed under the lock: map flushed, header written, file synced. An index that could not
    // be written stays registered and intact, so the caller can retry.
    return GWI_REGISTRY().locked([&](GwiRegistry::Map& m) -> int32_t {
      auto it = m.find(key);
      if (it == m.end()) return kGwi.not_open;
      if (!it->second->close()) return kGwi.error;
      m.erase(it);
      return 1;
    });
  });
}
