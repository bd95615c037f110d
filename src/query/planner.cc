/*
 * Turns a parsed query into a QueryPlan without reading any data. from_ast peels off Explain
 * layers, then copies the parts of a Select or Aggregate query into the plan. select_scan_type
 * picks how candidate keys are found from the FROM pattern. filters_of turns the WHERE condition
 * into at most one FilterStep tree through condition_to_filter, and the limit and offset become a
 * PlanLimit. condition_to_filter walks the condition with its own stack and asks StepBuilder only
 * for each node's step without its children; to_string and step_string print a plan on one line.
 */
#include "query/planner.h"

#include <limits>

namespace vorn::query {

namespace {

// Shared by the Anomaly and Freshness cases, so both give the same Compare (Value, Eq, Null) step;
// no field of those conditions is read.
FilterStep placeholder_step() {
  FilterStep s;
  s.kind = FilterStep::Kind::Compare;
  s.field = FieldRef::Value;
  s.op = ComparisonOp::Eq;
  s.value = ValueFilter::of(Atom::null());
  return s;
}

struct StepBuilder {
  FilterStep operator()(const Comparison& c) const {
    FilterStep s;
    s.kind = FilterStep::Kind::Compare;
    s.field = c.field;
    s.op = c.op;
    s.value = c.value;
    return s;
  }
  FilterStep operator()(const TimeRange& t) const {
    FilterStep s;
    s.kind = FilterStep::Kind::TimeRange;
    s.start = t.start;
    s.end = t.end;
    return s;
  }
  FilterStep operator()(const Anomaly&) const { return placeholder_step(); }
  FilterStep operator()(const Freshness&) const { return placeholder_step(); }
  // Logical nodes are built by condition_to_filter itself, without recursion.
  FilterStep operator()(const Logical& l) const {
    FilterStep s;
    s.kind = FilterStep::Kind::Logical;
    s.logical = l.op;
    s.children.reserve(l.children.size());
    return s;
  }
};

std::vector<FilterStep> filters_of(const std::optional<Condition>& where) {
  std::vector<FilterStep> steps;
  if (where) steps.push_back(condition_to_filter(*where));
  return steps;
}

// Prints a step tree recursively. A list value prints as [a,b], and a missing time bound prints as
// nothing, so a range with only a start of 5 shows as time(5..).
std::string step_string(const FilterStep& s) {
  switch (s.kind) {
    case FilterStep::Kind::Compare: {
      std::string value;
      if (s.value.kind == ValueFilter::Kind::Single) {
        value = to_string(s.value.single);
      } else {
        value = "[";
        for (size_t i = 0; i < s.value.list.size(); ++i) value += (i ? "," : "") + to_string(s.value.list[i]);
        value += "]";
      }
      return std::string("compare(") + name_of(s.field) + " " + name_of(s.op) + " " + value + ")";
    }
    case FilterStep::Kind::TimeRange:
      return "time(" + (s.start ? std::to_string(*s.start) : "") + ".." + (s.end ? std::to_string(*s.end) : "") + ")";
    case FilterStep::Kind::Logical: {
      // Looked up by the op's numeric value, so this list must stay in the order of Logical::Op.
      static constexpr const char* kOps[] = {"and", "or", "not"};
      std::string out = std::string(kOps[static_cast<size_t>(s.logical)]) + "(";
      for (size_t i = 0; i < s.children.size(); ++i) out += (i ? ", " : "") + step_string(s.children[i]);
      return out + ")";
    }
  }
  return "?";
}

}  // namespace

FilterStep condition_to_filter(const Condition& condition) {
  // Depth-first with an explicit stack of the logical nodes whose children are being built:
  // conditions nest as deep as the parsers allow, and a host thread's stack may be small.
  struct Open {
    const Logical* logical;
    size_t next;  // the child being built
    FilterStep step;
  };
  // Each entry is a Logical node whose children are still being built, innermost last. Trace
  // And(A, Or(B, C)): And is opened and A is built. A is attached and Or is opened. B and C are
  // attached to Or, which is then finished and attached to And. And, now complete with the stack
  // empty, is returned.
  std::vector<Open> open;
  const Condition* c = &condition;
  for (;;) {
    FilterStep done = std::visit(StepBuilder{}, c->node);
    // A Logical node with no children is treated as a leaf and finished at once with an empty
    // child list.
    if (const Logical* l = std::get_if<Logical>(&c->node); l != nullptr && !l->children.empty()) {
      open.push_back(Open{l, 0, std::move(done)});
      c = &l->children[0];
      continue;
    }
    // Attaches the finished step to its parent. A parent whose last child was just attached is
    // itself finished, and the loop climbs to that parent's parent until a sibling remains to
    // build or the stack is empty.
    for (;;) {
      if (open.empty()) return done;
      Open& top = open.back();
      top.step.children.push_back(std::move(done));
      if (++top.next < top.logical->children.size()) {
        c = &top.logical->children[top.next];
        break;
      }
      done = std::move(top.step);
      open.pop_back();
    }
  }
}

// An absent FROM keeps the default FullScan. A glob that ends in one '*' and has no other wildcard
// becomes a prefix scan, so "user:*" scans the prefix "user:", while "*" alone, "a*b*" or "a?*"
// stay pattern scans.
ScanType select_scan_type(const std::optional<KeyPattern>& from) {
  ScanType scan;
  if (!from) return scan;
  switch (from->kind) {
    case KeyPattern::Kind::Exact:
      scan.kind = ScanType::Kind::PointLookup;
      scan.text = from->text;
      break;
    case KeyPattern::Kind::Prefix:
      scan.kind = ScanType::Kind::PrefixScan;
      scan.text = from->text;
      break;
    case KeyPattern::Kind::Glob: {
      const std::string& g = from->text;
      std::string_view head = std::string_view(g).substr(0, g.empty() ? 0 : g.size() - 1);
      if (g.size() >= 2 && g.back() == '*' && head.find_first_of("*?") == std::string_view::npos) {
        scan.kind = ScanType::Kind::PrefixScan;
        scan.text = std::string(head);
      } else {
        scan.kind = ScanType::Kind::PatternScan;
        scan.pattern = *from;
      }
      break;
    }
    case KeyPattern::Kind::Regex:
      scan.kind = ScanType::Kind::PatternScan;
      scan.pattern = *from;
      break;
  }
  return scan;
}

QueryOutcome<QueryPlan> QueryPlan::from_ast(const QueryAst& ast) {
  const QueryAst* q = &ast;
  // Nested Explain layers are peeled until a non-Explain query is reached; one with no inner query
  // fails like an unplannable query.
  while (const auto* e = std::get_if<ExplainQuery>(&q->node)) {
    if (!e->inner) return QueryError::planning_error("unsupported query type for planning");
    q = e->inner.get();
  }
  QueryPlan plan;
  if (const auto* s = std::get_if<SelectQuery>(&q->node)) {
    plan.scan_type = select_scan_type(s->from);
    plan.filters = filters_of(s->where);
    plan.projections = s->projections;
    plan.order_by = s->order_by;
    // A limit without an offset gets offset 0. An offset alone gets the largest count, so only the
    // skip applies: OFFSET 5 prints as limit=18446744073709551615+5.
    if (s->limit) {
      plan.limit = PlanLimit{*s->limit, s->offset.value_or(0)};
    } else if (s->offset) {
      plan.limit = PlanLimit{std::numeric_limits<uint64_t>::max(), *s->offset};
    }
    return plan;
  }
  if (const auto* a = std::get_if<AggregateQuery>(&q->node)) {
    plan.scan_type = select_scan_type(a->from);
    plan.filters = filters_of(a->where);
    plan.order_by = a->order_by;
    plan.aggregates = a->functions;
    plan.group_by = a->group_by;
    if (a->limit) plan.limit = PlanLimit{*a->limit, 0};
    return plan;
  }
  return QueryError::planning_error("unsupported query type for planning");
}

// Each part after scan appears only when set. A plan with a limit of 10 and no offset ends with
// limit=10+0}.
std::string to_string(const QueryPlan& plan) {
  std::string out = "plan{scan=";
  switch (plan.scan_type.kind) {
    case ScanType::Kind::PointLookup: out += "point:" + plan.scan_type.text; break;
    case ScanType::Kind::PrefixScan: out += "prefix:" + plan.scan_type.text; break;
    case ScanType::Kind::PatternScan: out += "pattern:" + to_string(plan.scan_type.pattern); break;
    case ScanType::Kind::FullScan: out += "full"; break;
  }
  for (const FilterStep& s : plan.filters) out += " filter=" + step_string(s);
  if (!plan.projections.empty()) {
    out += " proj=[";
    for (size_t i = 0; i < plan.projections.size(); ++i) out += std::string(i ? "," : "") + name_of(plan.projections[i]);
    out += "]";
  }
  if (plan.aggregates) {
    out += " aggregates=[";
    for (size_t i = 0; i < plan.aggregates->size(); ++i) out += std::string(i ? "," : "") + name_of((*plan.aggregates)[i]);
    out += "]";
  }
  if (plan.group_by) out += std::string(" group=") + name_of(*plan.group_by);
  if (plan.order_by) out += std::string(" order=") + name_of(plan.order_by->first) + (plan.order_by->second ? ":desc" : ":asc");
  if (plan.limit) out += " limit=" + std::to_string(plan.limit->count) + "+" + std::to_string(plan.limit->offset);
  return out + "}";
}

}  // namespace vorn::query
