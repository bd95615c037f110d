// The planner: turns a query tree into a QueryPlan (how candidate keys are found, the filter
// steps every row must pass, the aggregates, the order and the page). Reads no database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "query/ast.h"
#include "query/error.h"

namespace vorn::query {

// How the executor finds its candidate keys.
struct ScanType {
  enum class Kind : uint8_t { PointLookup, PrefixScan, PatternScan, FullScan };
  Kind kind = Kind::FullScan;
  std::string text;     // the key (PointLookup) or the prefix (PrefixScan)
  KeyPattern pattern;   // a Glob or a Regex (PatternScan)
};

// One test every row must pass.
struct FilterStep {
  enum class Kind : uint8_t { Compare, TimeRange, Logical };
  Kind kind = Kind::Compare;
  // Compare
  ValueFilter value;
  FieldRef field = FieldRef::Value;
  ComparisonOp op = ComparisonOp::Eq;
  // TimeRange
  std::optional<uint64_t> start, end;
  // Logical: exactly one child for Not
  Logical::Op logical = Logical::Op::And;
  std::vector<FilterStep> children;
};

struct PlanLimit {
  uint64_t count = 0;
  uint64_t offset = 0;
};

struct QueryPlan {
  std::optional<PlanLimit> limit;
  ScanType scan_type;
  std::vector<FilterStep> filters;  // the planner puts at most one step here
  std::vector<Projection> projections;  // never applied
  std::optional<std::vector<AggregateFunction>> aggregates;
  std::optional<GroupBy> group_by;  // never applied
  std::optional<std::pair<FieldRef, bool>> order_by;  // (field, descending)

  // Errors: Planning "unsupported query type for planning" for a Document query. An Explain is
  // planned as the query it holds.
  static QueryOutcome<QueryPlan> from_ast(const QueryAst& ast);
};

ScanType select_scan_type(const std::optional<KeyPattern>& from);

// ANOMALY and the FRESH / STALE / FRESHNESS forms become the step Compare (Value, Eq, Null).
FilterStep condition_to_filter(const Condition& condition);

// Printed form of a plan, used by tests and diagnostics.
std::string to_string(const QueryPlan& plan);

}  // namespace vorn::query
