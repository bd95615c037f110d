// The query tree: the one in-memory form of a query, built by the EQL text parser and the EMQ
// document parser, read by the planner. It lives for one query call; boxed children belong to
// their parent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "log/types.h"

namespace vorn::query {

enum class FieldRef : uint8_t { Key = 0, Value = 1, Timestamp = 2 };
enum class ComparisonOp : uint8_t { Eq = 0, Ne, Gt, Ge, Lt, Le, In, NotIn, Like, Matches };
// The member name is the key of the function's result row ("Count", "Sum", ...).
enum class AggregateFunction : uint8_t { Count = 0, Sum, Avg, Min, Max, First, Last };
// Carried into the plan, never applied.
enum class GroupBy : uint8_t { Minute = 0, Hour, Day, Week, Month, Key };
// Carried into the plan, never applied: every row has its key, value and timestamp.
enum class Projection : uint8_t { All = 0, Key, Value, Timestamp };

const char* name_of(FieldRef f);
const char* name_of(ComparisonOp op);
const char* name_of(AggregateFunction f);
const char* name_of(GroupBy g);
const char* name_of(Projection p);

// A key pattern; its meaning against a key is the executor's matches_key.
struct KeyPattern {
  enum class Kind : uint8_t { Exact, Prefix, Glob, Regex };
  Kind kind = Kind::Exact;
  std::string text;
  friend bool operator==(const KeyPattern&, const KeyPattern&) = default;
};

// The kind of a key-pattern text: "x/*" with no other star is a Prefix "x/"; any other text
// with "*" or "?" is a Glob; a text starting with "^" or holding "[" is a Regex; the rest,
// the empty text included, is Exact.
KeyPattern classify_key_pattern(std::string_view text);

// The right-hand side of a comparison: one literal, or a list (only "$in" / "$nin" build one).
struct ValueFilter {
  enum class Kind : uint8_t { Single, List };
  Kind kind = Kind::Single;
  Atom single;
  std::vector<Atom> list;

  static ValueFilter of(Atom a) { return {Kind::Single, std::move(a), {}}; }
  static ValueFilter of_list(std::vector<Atom> items) { return {Kind::List, Atom(), std::move(items)}; }
};

struct Condition;

struct Comparison {
  FieldRef field = FieldRef::Value;
  ComparisonOp op = ComparisonOp::Eq;
  ValueFilter value;
};

// Bounds on the entry time, compared as unsigned 64-bit; a negative EQL bound is stored as its
// two's-complement bit pattern.
struct TimeRange {
  std::optional<uint64_t> start;
  std::optional<uint64_t> end;
};

struct Anomaly {
  enum class Method : uint8_t { ZScore = 0, Iqr = 1 };
  Method method = Method::ZScore;
  double threshold = 0;
};

struct Freshness {
  enum class Kind : uint8_t { Threshold, Stale, Fresh };
  Kind kind = Kind::Fresh;
  ComparisonOp op = ComparisonOp::Eq;  // Threshold only
  double value = 0;                    // Threshold only
};

// And / Or over a list, or Not of exactly one child.
struct Logical {
  enum class Op : uint8_t { And, Or, Not };
  Op op = Op::And;
  std::vector<Condition> children;
};

struct Condition {
  std::variant<Comparison, TimeRange, Anomaly, Freshness, Logical> node;
};

Condition make_logical(Logical::Op op, std::vector<Condition> children);

// The query kinds. Select and Aggregate come from EQL and from EMQ; Explain only from EQL;
// Document from an EMQ document with neither a text "from" nor a "sort" (it cannot be planned).
struct SelectQuery {
  std::optional<uint64_t> limit;
  std::optional<uint64_t> offset;
  std::optional<KeyPattern> from;
  std::vector<Projection> projections;
  std::optional<Condition> where;
  std::optional<std::pair<FieldRef, bool>> order_by;  // (field, descending)
};

struct AggregateQuery {
  std::optional<uint64_t> limit;
  std::optional<KeyPattern> from;
  std::vector<AggregateFunction> functions;
  std::optional<Condition> where;
  std::optional<std::pair<FieldRef, bool>> order_by;
  std::optional<GroupBy> group_by;
};

struct QueryAst;

struct ExplainQuery {
  std::unique_ptr<QueryAst> inner;
};

// JSON members kept as their compact text.
struct DocumentQuery {
  std::optional<uint64_t> limit;
  std::optional<uint64_t> skip;
  std::string filter;
  std::optional<std::string> projection;
  std::optional<std::string> sort;
};

struct QueryAst {
  std::variant<SelectQuery, AggregateQuery, ExplainQuery, DocumentQuery> node;
};

// One-line printed forms, used by tests and diagnostics:
//   select{proj=[All,Key] from=Prefix:users/ where=... order=Value:desc limit=5 offset=20}
//   cmp(Value Gt Float(5.0)), and(...), or(...), not(...), time(1..10), fresh, stale,
//   freshness(Gt 5.0), anomaly(ZScore 3.0)
std::string to_string(const Atom& a);
std::string to_string(const KeyPattern& p);
std::string to_string(const Condition& c);
std::string to_string(const QueryAst& q);

}  // namespace vorn::query
