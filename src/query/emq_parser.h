// The EMQ document parser: one JSON object naming a key pattern ("from"), a filter, paging
// ("limit", "skip"), ordering ("sort") or an aggregation pipeline ("aggregate").
// Objects are walked in member-name order (bytes); a repeated member keeps its last value.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "query/ast.h"
#include "query/error.h"

namespace vorn::query {

// Bound on the nesting of arrays and objects in a document: deeper text fails as invalid JSON.
inline constexpr size_t kMaxDocumentDepth = 128;

// Parses an EMQ document. Errors (line 1, column 1): "invalid JSON: <reason>" and
// "EMQ document must be a JSON object" with the first 40 bytes of `text` as snippet;
// "aggregate must be an array of stages" and "unknown operator: <name>" with no snippet.
ParseOutcome<QueryAst> parse_emq(std::string_view text);

// The condition of a filter object: none for a non-object or an empty object, one condition
// per member (name order), joined by And when there are several.
ParseOutcome<std::optional<Condition>> parse_filter_to_condition(const nlohmann::json& value);

// null -> Null; booleans -> Int 1 / 0; integers -> Int (Float above the signed 64-bit range);
// other numbers -> Float; strings -> Text; arrays and objects -> Text of their compact JSON.
Atom json_to_atom(const nlohmann::json& value);

}  // namespace vorn::query
