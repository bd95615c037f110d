#include "query/optimizer.h"

#include <algorithm>

namespace vorn::query {

namespace {

// Relative cost of one step per row: bounds first, then single comparisons, then trees.
int step_cost(const FilterStep& s) {
  switch (s.kind) {
    case FilterStep::Kind::TimeRange: return 0;
    case FilterStep::Kind::Compare:
      return (s.op == ComparisonOp::Like || s.op == ComparisonOp::Matches) ? 2 : 1;
    case FilterStep::Kind::Logical: return 3;
  }
  return 3;
}

// No filter step names a key pattern, so there is nothing to move into the scan.
bool predicate_pushdown(QueryPlan&) { return false; }

// The executor already stops at the page it needs; nothing to carry down.
bool limit_propagation(QueryPlan&) { return false; }

// Every step must pass, so their order changes only the work, never the rows.
bool filter_reorder(QueryPlan& plan) {
  if (plan.filters.size() < 2) return false;
  auto by_cost = [](const FilterStep& a, const FilterStep& b) { return step_cost(a) < step_cost(b); };
  if (std::is_sorted(plan.filters.begin(), plan.filters.end(), by_cost)) return false;
  std::stable_sort(plan.filters.begin(), plan.filters.end(), by_cost);
  return true;
}

}  // namespace

std::vector<std::string> optimize(QueryPlan& plan) {
  std::vector<std::string> applied;
  if (predicate_pushdown(plan)) applied.emplace_back("predicate_pushdown");
  if (limit_propagation(plan)) applied.emplace_back("limit_propagation");
  if (filter_reorder(plan)) applied.emplace_back("filter_reorder");
  return applied;
}

}  // namespace vorn::query
