// The model registry's and experiment tracker's record readers on arbitrary text: a ModelVersion
// or Run that reads is written again and reads back equal; the caller's metadata and tag texts
// never fail, whatever they hold. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ml/experiment.h"
#include "ml/model_registry.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void model_version(std::string_view text) {
  auto record = vorn::ml::model_version_from_json(text);
  if (!record) return;
  auto json = vorn::ml::model_version_to_json(*record);
  check(json.has_value());
  auto again = vorn::ml::model_version_from_json(*json);
  check(again.has_value());
  check(again->name == record->name && again->version == record->version && again->created_at == record->created_at &&
        again->checksum == record->checksum && again->size_bytes == record->size_bytes &&
        again->metadata == record->metadata && again->stage == record->stage);
}

void run(std::string_view text) {
  auto record = vorn::ml::run_from_json(text);
  if (!record) return;
  auto json = vorn::ml::run_to_json(*record);
  check(json.has_value());
  auto again = vorn::ml::run_from_json(*json);
  check(again.has_value());
  check(again->id == record->id && again->experiment_name == record->experiment_name &&
        again->started_at == record->started_at && again->ended_at == record->ended_at &&
        again->status == record->status && again->params == record->params && again->tags == record->tags);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      model_version(text);
      break;
    case 1:
      run(text);
      break;
    case 2:
      (void)vorn::ml::metadata_from_json(text);
      break;
    default:
      (void)vorn::ml::tags_from_json(text);
      break;
  }
  return 0;
}
