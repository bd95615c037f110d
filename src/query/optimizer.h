// The optimizer pass over a plan. Its rules only rewrite what the planner never builds (a
// key-pattern filter step, several top-level steps), so plans from QueryPlan::from_ast pass
// through unchanged.
#pragma once

#include <string>
#include <vector>

#include "query/planner.h"

namespace vorn::query {

// Applies "predicate_pushdown", "limit_propagation" and "filter_reorder" in this order and
// returns the names of the rules that changed the plan. Cannot fail.
std::vector<std::string> optimize(QueryPlan& plan);

}  // namespace vorn::query
