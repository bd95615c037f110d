// The JSON form of a ModelVersion and the caller's metadata text.
#include <array>
#include <limits>

#include "ml/model_registry.h"
#include "ml/record_json.h"
#include "util/json_writer.h"
#include "util/utf8.h"

namespace vorn::ml {

using nlohmann::json;

namespace {

// The array's positions are the stage codes: position i holds the name of ModelStage i, so
// stage_of and stage_name both depend on this order matching the enum values 0 to 3.
constexpr std::array<std::string_view, 4> kStageNames = {"Development", "Staging", "Production", "Archived"};

// Exact, case-sensitive comparison: "production" finds nothing, and model_version_from_json then
// reports an unknown stage.
std::optional<ModelStage> stage_of(std::string_view name) {
  for (size_t i = 0; i < kStageNames.size(); ++i) {
    if (kStageNames[i] == name) return static_cast<ModelStage>(i);
  }
  return std::nullopt;
}

Result<uint64_t> unsigned_member(const json& record, std::string_view name) {
  VORN_ASSIGN_OR_RETURN(const json* v, required(record, name));
  // The reader stores a negative integer as signed and 5.0 as a float, so "version":-1 and
  // "size_bytes":5.0 both fail here as the wrong type.
  if (!v->is_number_unsigned()) return fail(wrong_type(name, "an unsigned integer"));
  return v->get<uint64_t>();
}

}  // namespace

// A code outside 0 to 3, for example 7 cast from the C interface, falls back to "Development"
// instead of indexing past the array.
std::string_view stage_name(ModelStage stage) {
  const auto i = static_cast<size_t>(stage);
  return i < kStageNames.size() ? kStageNames[i] : kStageNames[0];
}

Result<std::string> model_version_to_json(const ModelVersion& record) {
  // Every text is checked before anything is written, so a failure returns no partial JSON.
  auto utf8 = [](std::string_view text) { return is_utf8(text); };
  bool texts_ok = utf8(record.name) && utf8(record.checksum);
  for (const auto& [k, v] : record.metadata) texts_ok = texts_ok && utf8(k) && utf8(v);
  if (!texts_ok) return fail(VornError::invalid_path("model record text is not UTF-8"));

  JsonWriter w;
  w.reserve(128);
  w.begin_object();
  w.key("name");
  w.string(record.name);
  w.key("version");
  w.unsigned_integer(record.version);
  w.key("created_at");
  w.unsigned_integer(record.created_at);
  w.key("checksum");
  w.string(record.checksum);
  w.key("size_bytes");
  w.unsigned_integer(record.size_bytes);
  w.key("metadata");
  w.begin_object();
  // The metadata map iterates in byte order of its names, which fixes the member order of the
  // nested object.
  for (const auto& [k, v] : record.metadata) {
    w.key(k);
    w.string(v);
  }
  w.end_object();
  w.key("stage");
  w.string(stage_name(record.stage));
  w.end_object();
  return w.take();
}

Result<ModelVersion> model_version_from_json(std::string_view text) {
  // parse_record only refuses repeats of the seven names; a missing one is reported by the member
  // reads below, in this order, so the first failing member is the one named in the error.
  VORN_ASSIGN_OR_RETURN(const json record,
                        parse_record(text, {"name", "version", "created_at", "checksum", "size_bytes", "metadata",
                                            "stage"}));
  ModelVersion out;
  VORN_ASSIGN_OR_RETURN(out.name, string_member(record, "name"));
  VORN_ASSIGN_OR_RETURN(const uint64_t version, unsigned_member(record, "version"));
  // Example: "version":4294967296 reads as a 64-bit value and is refused here instead of being
  // truncated to 0.
  if (version > std::numeric_limits<uint32_t>::max()) {
    return fail(VornError::invalid_path("field \"version\": " + std::to_string(version) + " does not fit in 32 bits"));
  }
  out.version = static_cast<uint32_t>(version);
  VORN_ASSIGN_OR_RETURN(out.created_at, unsigned_member(record, "created_at"));
  VORN_ASSIGN_OR_RETURN(out.checksum, string_member(record, "checksum"));
  VORN_ASSIGN_OR_RETURN(out.size_bytes, unsigned_member(record, "size_bytes"));
  VORN_ASSIGN_OR_RETURN(const json* metadata, required(record, "metadata"));
  if (!metadata->is_object()) return fail(wrong_type("metadata", "an object"));
  // Repeats are counted only at the top level, so a metadata name that occurs twice keeps the
  // reader's last value.
  for (const auto& [k, v] : metadata->items()) {
    if (!v.is_string()) return fail(wrong_type("metadata", "string values"));
    out.metadata[k] = v.get<std::string>();
  }
  VORN_ASSIGN_OR_RETURN(const std::string stage, string_member(record, "stage"));
  const std::optional<ModelStage> parsed = stage_of(stage);
  if (!parsed) return fail(VornError::invalid_path("field \"stage\": unknown stage \"" + stage + "\""));
  out.stage = *parsed;
  return out;
}

// Every failure returns the empty map, so bad text cannot be told apart from "{}".
Metadata metadata_from_json(std::string_view text) {
  std::optional<json> value = parse_caller_json(text);
  if (!value || !value->is_object()) return {};
  Metadata out;
  for (const auto& [k, v] : value->items()) {
    // One non-string value drops the whole object: {"a":"1","b":2} gives the empty map, not
    // {"a":"1"}.
    if (!v.is_string()) return {};
    out[k] = v.get<std::string>();
  }
  return out;
}

}  // namespace vorn::ml
