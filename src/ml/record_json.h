// Reading the JSON texts of the model registry and the experiment tracker: the records they
// store (ModelVersion, Run) and the caller's texts (metadata, parameters, tags).
//
// Every text is measured before it is parsed: nesting deeper than kMaxJsonDepth arrays and
// objects is refused without parsing, so no text can exhaust the stack of the recursive reader.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace vorn::ml {

inline constexpr size_t kMaxJsonDepth = 128;


// Parses `text` as one JSON object record. The member names in `unique` may occur at most once
// at the top level; a repeated one, a text that is not JSON (trailing bytes other than
// whitespace included), nesting deeper than kMaxJsonDepth or a value other than an object
// fails with InvalidPath carrying the reader's message.
[[nodiscard]] Result<nlohmann::json> parse_record(std::string_view text, std::initializer_list<std::string_view> unique);

// Parses a caller's text: nothing when it is not UTF-8, not JSON, followed by anything but
// whitespace, or nested deeper than kMaxJsonDepth. A member name that occurs twice keeps its
// last value.
std::optional<nlohmann::json> parse_caller_json(std::string_view text);

// The record's member `name`, or NULL when it has none.
inline const nlohmann::json* member(const nlohmann::json& record, std::string_view name) {
  auto it = record.find(name);
  return it == record.end() ? nullptr : &*it;
}

// The InvalidPath errors of the record readers.
inline VornError missing_member(std::string_view name) {
  return VornError::invalid_path("missing field \"" + std::string(name) + "\"");
}
inline VornError wrong_type(std::string_view name, std::string_view expected) {
  return VornError::invalid_path("field \"" + std::string(name) + "\": expected " + std::string(expected));
}

// The member `name` of `record`; missing_member when it is absent.
[[nodiscard]] Result<const nlohmann::json*> required(const nlohmann::json& record, std::string_view name);
// The text member `name`; missing_member or wrong_type otherwise.
[[nodiscard]] Result<std::string> string_member(const nlohmann::json& record, std::string_view name);

}  // namespace vorn::ml
