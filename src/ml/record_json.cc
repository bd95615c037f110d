/*
 * Shared parsing for the registry's JSON. parse_record checks the nesting depth first, then runs
 * the throwing reader with a callback that counts the top-level member names listed as unique, and
 * turns every failure into InvalidPath. parse_caller_json is the quiet variant that reports
 * failure as nothing. required and string_member fetch members with the shared error texts.
 */
#include "ml/record_json.h"

#include <algorithm>
#include <vector>

#include "util/json_depth.h"
#include "util/utf8.h"

namespace vorn::ml {

using nlohmann::json;

Result<json> parse_record(std::string_view text, std::initializer_list<std::string_view> unique) {
  // The depth is measured before parsing because the reader recurses once per nesting level.
  if (json_nested_deeper_than(text, kMaxJsonDepth)) {
    return fail(VornError::invalid_path("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"));
  }
  // The reader keeps the last of repeated member names; the callback sees every one.
  std::vector<size_t> seen(unique.size(), 0);
  std::string repeated;
  // Depth 1 events are the top-level member names. Only the first repeat is recorded, and
  // returning true keeps every value, so the parse still completes.
  auto count_members = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth == 1 && event == json::parse_event_t::key && repeated.empty()) {
      const std::string& name = parsed.get_ref<const std::string&>();
      auto it = std::find(unique.begin(), unique.end(), name);
      // Example: in {"name":"a","name":"b"} the second key raises the count for "name" to 2, and
      // the error is raised after parsing.
      if (it != unique.end() && ++seen[static_cast<size_t>(it - unique.begin())] > 1) repeated = name;
    }
    return true;
  };
  json record;
  try {
    record = json::parse(text.begin(), text.end(), count_members);
  } catch (const json::exception& e) {
    return fail(VornError::invalid_path(e.what()));
  }
  // Repeats are checked before the object test, so a duplicate is reported even though the last
  // value was kept.
  if (!repeated.empty()) return fail(VornError::invalid_path("duplicate field \"" + repeated + "\""));
  if (!record.is_object()) return fail(VornError::invalid_path("expected a JSON object"));
  return record;
}

std::optional<json> parse_caller_json(std::string_view text) {
  // UTF-8 is checked explicitly before parsing. Unlike parse_record, no reader message is kept.
  if (!is_utf8(text) || json_nested_deeper_than(text, kMaxJsonDepth)) return std::nullopt;
  // With exceptions off, the reader marks a failed parse as discarded instead of throwing.
  json value = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

Result<const json*> required(const json& record, std::string_view name) {
  const json* v = member(record, name);
  if (v == nullptr) return fail(missing_member(name));
  return v;
}

Result<std::string> string_member(const json& record, std::string_view name) {
  VORN_ASSIGN_OR_RETURN(const json* v, required(record, name));
  if (!v->is_string()) return fail(wrong_type(name, "a string"));
  return v->get<std::string>();
}

}  // namespace vorn::ml
