// The JSON form of a Run and the caller's tag list.
#include <array>

#include "ml/experiment.h"
#include "ml/record_json.h"
#include "util/json_writer.h"
#include "util/utf8.h"

namespace vorn::ml {

using nlohmann::json;

namespace {

// Each name's position is the number it converts to and from in status_of and status_name, so this
// order must match RunStatus value by value.
constexpr std::array<std::string_view, 4> kStatusNames = {"Running", "Completed", "Failed", "Killed"};

// Exact, case-sensitive linear match; an unknown name gives nullopt, which run_from_json turns
// into an error naming the text.
std::optional<RunStatus> status_of(std::string_view name) {
  for (size_t i = 0; i < kStatusNames.size(); ++i) {
    if (kStatusNames[i] == name) return static_cast<RunStatus>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view status_name(RunStatus status) {
  const auto i = static_cast<size_t>(status);
  // A value outside the table is written as "Running" rather than failing: a status cast from 7
  // serializes as "Running".
  return i < kStatusNames.size() ? kStatusNames[i] : kStatusNames[0];
}

Result<std::string> run_to_json(const Run& run) {
  // Every text is checked before any output is built, so a bad byte anywhere yields an error and
  // no partial JSON; once texts_ok is false the && skips the remaining is_utf8 calls.
  bool texts_ok = is_utf8(run.id) && is_utf8(run.experiment_name);
  for (const auto& [k, v] : run.params) texts_ok = texts_ok && is_utf8(k) && is_utf8(v);
  for (const std::string& tag : run.tags) texts_ok = texts_ok && is_utf8(tag);
  if (!texts_ok) return fail(VornError::invalid_path("run record text is not UTF-8"));

  JsonWriter w;
  w.reserve(128);
  w.begin_object();
  w.key("id");
  w.string(run.id);
  w.key("experiment_name");
  w.string(run.experiment_name);
  w.key("started_at");
  w.unsigned_integer(run.started_at);
  w.key("ended_at");
  // No end time is written as null; run_from_json reads both null and an absent key back as no end
  // time.
  if (run.ended_at) {
    w.unsigned_integer(*run.ended_at);
  } else {
    w.null();
  }
  w.key("status");
  w.string(status_name(run.status));
  w.key("params");
  w.begin_object();
  for (const auto& [k, v] : run.params) {
    w.key(k);
    w.string(v);
  }
  w.end_object();
  w.key("tags");
  w.begin_array();
  for (const std::string& tag : run.tags) w.string(tag);
  w.end_array();
  w.end_object();
  return w.take();
}

Result<Run> run_from_json(std::string_view text) {
  VORN_ASSIGN_OR_RETURN(const json record, parse_record(text, {"id", "experiment_name", "started_at", "ended_at",
                                                               "status", "params", "tags"}));
  Run run;
  VORN_ASSIGN_OR_RETURN(run.id, string_member(record, "id"));
  VORN_ASSIGN_OR_RETURN(run.experiment_name, string_member(record, "experiment_name"));
  VORN_ASSIGN_OR_RETURN(const json* started, required(record, "started_at"));
  // Only unsigned JSON integers pass: -1 or 5.0 fail here instead of being converted.
  if (!started->is_number_unsigned()) return fail(wrong_type("started_at", "an unsigned integer"));
  run.started_at = started->get<uint64_t>();
  if (const json* ended = member(record, "ended_at"); ended != nullptr && !ended->is_null()) {
    if (!ended->is_number_unsigned()) return fail(wrong_type("ended_at", "an unsigned integer or null"));
    run.ended_at = ended->get<uint64_t>();
  }
  VORN_ASSIGN_OR_RETURN(const std::string status, string_member(record, "status"));
  const std::optional<RunStatus> parsed = status_of(status);
  if (!parsed) return fail(VornError::invalid_path("field \"status\": unknown status \"" + status + "\""));
  run.status = *parsed;
  VORN_ASSIGN_OR_RETURN(const json* params, required(record, "params"));
  if (!params->is_object()) return fail(wrong_type("params", "an object"));
  // Any non-string value fails the whole record, so a Run is returned only when every member
  // parsed.
  for (const auto& [k, v] : params->items()) {
    if (!v.is_string()) return fail(wrong_type("params", "string values"));
    run.params[k] = v.get<std::string>();
  }
  VORN_ASSIGN_OR_RETURN(const json* tags, required(record, "tags"));
  if (!tags->is_array()) return fail(wrong_type("tags", "an array"));
  run.tags.reserve(tags->size());
  for (const json& tag : *tags) {
    if (!tag.is_string()) return fail(wrong_type("tags", "string elements"));
    run.tags.push_back(tag.get<std::string>());
  }
  return run;
}

// Never reports an error: text that does not parse, a non-array, or any non-string element gives
// an empty list, the same result as "[]".
std::vector<std::string> tags_from_json(std::string_view text) {
  std::optional<json> value = parse_caller_json(text);
  if (!value || !value->is_array()) return {};
  std::vector<std::string> out;
  out.reserve(value->size());
  for (const json& tag : *value) {
    if (!tag.is_string()) return {};
    out.push_back(tag.get<std::string>());
  }
  return out;
}

}  // namespace vorn::ml
