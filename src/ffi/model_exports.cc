// The model registry exports: ModelRegistry objects in MODEL_REGISTRY, keyed by the path text
// exactly as passed, which is also the path the registry's database is opened with.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ffi/frame.h"
#include "ml/model_registry.h"
#include "util/registry.h"
#include "vorndb/vorndb.h"

using vorn::ml::Metadata;
using vorn::ml::ModelRegistry;
using vorn::ml::ModelStage;
using vorn::ml::ModelVersion;
using namespace vorn::ffi;

namespace vorn::ffi {

inline constexpr Codes kModelRegistry{.not_open = -1, .bad_arg = -2, .error = 0, .caught = -100};
inline constexpr int32_t kModelNotFound = -5;

using ModelRegistryMap = ObjectRegistry<ModelRegistry>;

// The process-wide registry of open model registries: created on first use, never destroyed.
ModelRegistryMap& MODEL_REGISTRY() { return registry_of<ModelRegistry>(); }

}  // namespace vorn::ffi

namespace {

constexpr const Codes& kModel = kModelRegistry;

template <class R, class Op>
R with_registry(const char* path, R not_open, Op&& op) {
  return with_registered<ModelRegistry>(std::string(path), not_open, std::forward<Op>(op));
}

int32_t code_of(const vorn::VornError& error) {
  return error.kind() == vorn::ErrorKind::ModelNotFound ? kModelNotFound : kModel.error;
}

ModelStage stage_from_code(uint32_t code) { return code <= 3 ? static_cast<ModelStage>(code) : ModelStage::Development; }

}  // namespace

extern "C" VORN_API int32_t VORN_model_registry_open(const char* path) {
  return guarded<int32_t>(kModel.caught, [&]() -> int32_t {
    if (!is_text(path)) return kModel.bad_arg;
    const std::string key(path);
    // A registry already registered under the text has the file open: the new one is opened
    // under the lock, so nothing writes through the old one while the new one reads the file,
    // and the old one is dropped in the same critical section. Otherwise the open runs unlocked.
    const bool taken = MODEL_REGISTRY().locked([&](ModelRegistryMap::Map& m) { return m.contains(key); });
    if (!taken) {
      auto opened = ModelRegistry::open(key);
      if (!opened) return kModel.error;
      const bool placed = MODEL_REGISTRY().locked([&](ModelRegistryMap::Map& m) {
        return m.try_emplace(key, std::move(*opened)).second;
      });
      if (placed) return 1;  // else registered meanwhile by another open: replace it below
    }
    return MODEL_REGISTRY().locked([&](ModelRegistryMap::Map& m) -> int32_t {
      auto opened = ModelRegistry::open(key);
      if (!opened) return kModel.error;
      m[key] = std::move(*opened);
      return 1;
    });
  });
}

extern "C" VORN_API int64_t VORN_model_save(const char* path, const char* name, const uint8_t* data, size_t len,
                                            const char* metadata_json, uint32_t* out_version, char** out_checksum,
                                            size_t* out_checksum_len) {
  return guarded<int64_t>(kModel.caught, [&]() -> int64_t {
    if (!is_text(path) || !is_text(name) || !is_span(data, len) || out_version == nullptr ||
        out_checksum == nullptr || out_checksum_len == nullptr) {
      return kModel.bad_arg;
    }
    const Metadata metadata = metadata_json == nullptr ? Metadata{} : vorn::ml::metadata_from_json(metadata_json);
    const std::span<const uint8_t> bytes(data, len);
    std::optional<ModelVersion> saved;
    const int32_t code = with_registry(path, kModel.not_open, [&](ModelRegistry& registry) -> int32_t {
      auto r = registry.save_model(name, bytes, metadata);
      if (!r) return code_of(r.error());
      saved = std::move(*r);
      return 1;
    });
    if (!saved) return code;
    *out_checksum = new_text(saved->checksum);
    *out_checksum_len = saved->checksum.size();
    *out_version = saved->version;
    return 1;
  });
}

extern "C" VORN_API int32_t VORN_model_load(const char* path, const char* name, uint32_t version, uint8_t** out_data,
                                            size_t* out_len, char** out_meta, size_t* out_meta_len) {
  return guarded<int32_t>(kModel.caught, [&]() -> int32_t {
    if (!is_text(path) || !is_text(name) || out_data == nullptr || out_len == nullptr || out_meta == nullptr ||
        out_meta_len == nullptr) {
      return kModel.bad_arg;
    }
    std::optional<vorn::ml::LoadedModel> loaded;
    const int32_t code = with_registry(path, kModel.not_open, [&](ModelRegistry& registry) -> int32_t {
      auto r = registry.load_model(name, version == 0 ? std::nullopt : std::optional<uint32_t>(version));
      if (!r) return code_of(r.error());
      loaded = std::move(*r);
      return 1;
    });
    if (!loaded) return code;
    // The record is written again from what was read; "{}" when it cannot be.
    auto json = vorn::ml::model_version_to_json(loaded->record);
    const std::string meta = json ? std::move(*json) : std::string("{}");
    const size_t len = loaded->data.size();
    uint8_t* bytes = new_array(std::span<const uint8_t>(loaded->data));
    loaded->data = std::vector<uint8_t>();  // no second copy of the model outlives the call
    char* text = nullptr;
    try {
      text = new_text(meta);
    } catch (...) {
      std::free(bytes);
      throw;
    }
    *out_len = len;
    *out_data = bytes;
    *out_meta_len = meta.size();
    *out_meta = text;
    return 1;
  });
}

extern "C" VORN_API int32_t VORN_model_list(const char* path, const char* name, char** out_json, size_t* out_len) {
  return guarded<int32_t>(kModel.caught, [&]() -> int32_t {
    if (!is_text(path) || !is_text(name) || out_json == nullptr || out_len == nullptr) return kModel.bad_arg;
    std::optional<std::vector<ModelVersion>> listed;
    const int32_t code = with_registry(path, kModel.not_open, [&](ModelRegistry& registry) -> int32_t {
      auto r = registry.list_versions(name);
      if (!r) return code_of(r.error());
      listed = std::move(*r);
      return 1;
    });
    if (!listed) return code;
    // One array of the records' own JSON forms; "[]" when one of them cannot be written.
    std::string json = "[";
    for (const ModelVersion& record : *listed) {
      auto one = vorn::ml::model_version_to_json(record);
      if (!one) {
        json = "[";
        break;
      }
      if (json.size() > 1) json += ',';
      json += *one;
    }
    json += ']';
    *out_json = new_text(json);
    *out_len = json.size();
    return static_cast<int32_t>(std::min<size_t>(listed->size(), INT32_MAX));
  });
}

extern "C" VORN_API int32_t VORN_model_set_stage(const char* path, const char* name, uint32_t version, uint32_t stage) {
  return guarded<int32_t>(kModel.caught, [&]() -> int32_t {
    if (!is_text(path) || !is_text(name)) return kModel.bad_arg;
    return with_registry(path, kModel.not_open, [&](ModelRegistry& registry) -> int32_t {
      auto r = registry.set_stage(name, version, stage_from_code(stage));
      return r ? 1 : code_of(r.error());
    });
  });
}
