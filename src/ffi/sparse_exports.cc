// The sparse store exports: SparseVectorStore objects in SVS_REGISTRY under a name the caller
// chooses. Only svs_open and svs_save take a path; search results come back through the
// caller's arrays, each key a C-heap string released by svs_free_key.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ffi/frame.h"
#include "vector/sparse_vector.h"
#include "vector/sparse_vector_store.h"
#include "util/registry.h"
#include "vorndb/vorndb.h"

using vorn::SparseSearchResult;
using vorn::SparseVector;
using vorn::SparseVectorStore;
using namespace vorn::ffi;

namespace vorn::ffi {

// Codes of the sparse family: -3 also for a key not found by svs_delete; load and save
// failures are reported as the caught code.
inline constexpr Codes kSparse{.not_open = -3, .bad_arg = -1, .error = -100, .caught = -100};
inline constexpr int32_t kSparseRegistered = -4;  // a store is already registered under the name

using SparseRegistry = ObjectRegistry<SparseVectorStore>;

// The process-wide registry of sparse stores by name: created on first use, never destroyed.
SparseRegistry& SVS_REGISTRY() { return registry_of<SparseVectorStore>(); }

}  // namespace vorn::ffi

namespace {

constexpr const Codes& kSvs = kSparse;

template <class R, class Op>
R with_store(const char* name, R not_open, Op&& op) {
  return with_registered<SparseVectorStore>(std::string(name), not_open, std::forward<Op>(op));
}

// The vector of `count` (indices[i], values[i]) pairs, copied out of the caller's arrays.
SparseVector vector_of(const uint32_t* indices, const float* values, uint32_t count) {
  return SparseVector::from_pairs(std::span<const uint32_t>(indices, count), std::span<const float>(values, count));
}

// Registers the store made by `make` under `name` unless the name is taken; `make` runs under
// the lock, so two creates of one name give one success.
template <class Make>
int32_t register_new(const char* name, Make&& make) {
  return SVS_REGISTRY().locked([&](SparseRegistry::Map& stores) -> int32_t {
    if (stores.contains(name)) return kSparseRegistered;
    std::unique_ptr<SparseVectorStore> store = make();
    if (store == nullptr) return kSvs.error;
    stores.emplace(name, std::move(store));
    return 1;
  });
}

}  // namespace

extern "C" VORN_API int32_t svs_new(const char* name) {
  return guarded<int32_t>(kSvs.caught, [&]() -> int32_t {
    if (!is_text(name)) return kSvs.bad_arg;
    return register_new(name, [] { return std::make_unique<SparseVectorStore>(); });
  });
}

extern "C" VORN_API int32_t svs_open(const char* name, const char* path) {
  return guarded<int32_t>(kSvs.caught, [&]() -> int32_t {
    if (!is_text(name) || !is_text(path)) return kSvs.bad_arg;
    return register_new(name, [&]() -> std::unique_ptr<SparseVectorStore> {
      auto loaded = SparseVectorStore::load(path);
      return loaded ? std::move(*loaded) : nullptr;
    });
  });
}

extern "C" VORN_API int32_t svs_save(const char* name, const char* path) {
  return guarded<int32_t>(kSvs.caught, [&]() -> int32_t {
    if (!is_text(name) || !is_text(path)) return kSvs.bad_arg;
    return with_store(name, int32_t{kSvs.not_open},
                      [&](SparseVectorStore& store) { return store.save(path) ? 1 : kSvs.error; });
  });
}

extern "C" VORN_API int32_t svs_close(const char* name) {
  return guarded<int32_t>(kSvs.caught, [&]() -> int32_t {
    if (!is_text(name)) return kSvs.bad_arg;
    return SVS_REGISTRY().locked([&](SparseRegistry::Map& stores) -> int32_t {
      return stores.erase(name) == 1 ? 1 : kSvs.not_open;
    });
  });
}

extern "C" VORN_API int32_t svs_exists(const char* name) {
  return guarded<int32_t>(kSvs.caught, [&]() -> int32_t {
    if (!is_text(name)) return kSvs.bad_arg;
    return SVS_REGISTRY().locked([&](SparseRegistry::Map& stores) -> int32_t { return stores.contains(name) ? 1 : 0; });
  });
}

extern "C" VORN_API int64_t svs_len(const char* name) {
  return guarded<int64_t>(kSvs.caught, [&]() -> int64_t {
    if (!is_text(name)) return kSvs.bad_arg;
    return with_store(name, int64_t{kSvs.not_open},
                      [](SparseVectorStore& store) { return static_cast<int64_t>(store.document_count()); });
  });
}

extern "C" VORN_API int64_t svs_index(const char* name, const char* key, const uint32_t* indices, const float* values,
                                      uint32_t count) {
  return guarded<int64_t>(kSvs.caught, [&]() -> int64_t {
    if (!is_text(name) || !is_text(key) || indices == nullptr || values == nullptr) return kSvs.bad_arg;
    SparseVector vector = vector_of(indices, values, count);
    return with_store(name, int64_t{kSvs.not_open}, [&](SparseVectorStore& store) -> int64_t {
      // An id past the int64_t range would read as an error code: such a store (possible only
      // from a damaged or hand-made file) takes no more documents.
      if (store.next_id() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return kSvs.error;
      return static_cast<int64_t>(store.index_with_key(key, std::move(vector)));
    });
  });
}

extern "C" VORN_API int32_t svs_delete(const char* name, const char* key) {
  return guarded<int32_t>(kSvs.caught, [&]() -> int32_t {
    if (!is_text(name) || !is_text(key)) return kSvs.bad_arg;
    return with_store(name, int32_t{kSvs.not_open},
                      [&](SparseVectorStore& store) { return store.remove(key) ? 1 : kSvs.not_open; });
  });
}

extern "C" VORN_API int32_t svs_search(const char* name, const uint32_t* indices, const float* values, uint32_t count,
                                       uint32_t k, char** out_keys, float* out_scores, uint32_t* out_count) {
  return guarded<int32_t>(kSvs.caught, [&]() -> int32_t {
    if (!is_text(name) || indices == nullptr || values == nullptr || out_keys == nullptr || out_scores == nullptr ||
        out_count == nullptr) {
      return kSvs.bad_arg;
    }
    const SparseVector query = vector_of(indices, values, count);
    std::vector<SparseSearchResult> results;
    const int32_t code = with_store(name, int32_t{kSvs.not_open}, [&](SparseVectorStore& store) {
      results = store.search(query, k);
      return 1;
    });
    if (code != 1) return code;
    // A key holding a zero byte (only from a loaded file) cannot cross as a C string: the call
    // fails before anything is written or allocated for the caller.
    for (const SparseSearchResult& r : results) {
      if (r.key.find('\0') != std::string::npos) return kSvs.caught;
    }
    *out_count = static_cast<uint32_t>(results.size());
    for (size_t j = 0; j < results.size(); ++j) {
      const std::string& key = results[j].key;
      auto* copy = static_cast<char*>(std::malloc(key.size() + 1));  // NULL when out of memory
      if (copy != nullptr) std::memcpy(copy, key.c_str(), key.size() + 1);
      out_keys[j] = copy;
      out_scores[j] = results[j].score;
    }
    return 1;
  });
}

extern "C" VORN_API int32_t svs_stats(const char* name, uint32_t* out_docs, uint32_t* out_terms,
                                      uint32_t* out_postings, float* out_avg_nnz) {
  return guarded<int32_t>(kSvs.caught, [&]() -> int32_t {
    if (!is_text(name) || out_docs == nullptr || out_terms == nullptr || out_postings == nullptr ||
        out_avg_nnz == nullptr) {
      return kSvs.bad_arg;
    }
    return with_store(name, int32_t{kSvs.not_open}, [&](SparseVectorStore& store) {
      *out_docs = static_cast<uint32_t>(store.document_count());
      *out_terms = static_cast<uint32_t>(store.term_count());
      *out_postings = static_cast<uint32_t>(store.posting_count());
      *out_avg_nnz = store.mean_weights_per_document();
      return 1;
    });
  });
}

extern "C" VORN_API void svs_free_key(char* key) { std::free(key); }
