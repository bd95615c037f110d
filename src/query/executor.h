// The executor: runs a QueryPlan against one open database and builds the rows and the
// metadata of the run. It only reads, and runs under the registry lock its caller holds.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "log/engine.h"
#include "query/error.h"
#include "query/planner.h"

namespace vorn::query {

// One row of a result. Rows built here always have timestamp 0: entry times are not read.
struct ResultRow {
  std::string key;
  Atom value;
  uint64_t timestamp = 0;
};

struct QueryMetadata {
  uint64_t execution_time_us = 0;
  uint64_t rows_scanned = 0;   // candidate keys fetched
  uint64_t rows_returned = 0;
  bool index_used = false;     // false only for a full scan
};

struct QueryResult {
  std::vector<ResultRow> rows;
  QueryMetadata metadata;
};

class QueryExecutor {
 public:
  // `db` is only read and must outlive the executor.
  explicit QueryExecutor(VornDB& db) : db_(db) {}

  // Lists the live keys, narrows them by the scan, fetches, filters, aggregates, orders and
  // pages. Errors: Storage with the VornError of a failed read.
  QueryOutcome<QueryResult> execute(QueryPlan plan);

 private:
  VornDB& db_;
  uint64_t rows_scanned_ = 0;
};

// Exact: equal bytes; Prefix: starts with; Glob: "*" -> ".*", "?" -> ".", anchored at both
// ends, other characters keep their regular-expression meaning; Regex: found anywhere. A
// pattern that does not compile matches nothing.
bool matches_key(std::string_view key, const KeyPattern& pattern);

// Int/Int by value; Int/Float mixes as 64-bit floats (NaN on either side is equal); Text by
// bytes; every other pair is equal.
std::strong_ordering compare_atoms(const Atom& a, const Atom& b);

// The comparison `atom op filter`. Like and Matches take a Text pattern in which "%" is any
// run and "_" any one character, anchored at both ends.
bool compare_with_filter(const Atom& atom, ComparisonOp op, const ValueFilter& filter);

bool evaluate_filter(const ResultRow& row, const FilterStep& step);

// The Float values as they are and the Int values converted, in row order; others skipped.
std::vector<double> extract_floats(const std::vector<ResultRow>& rows);

// Keeps, in place and in order, the keys that begin with `prefix`.
void keys_with_prefix(std::vector<std::string>& keys, std::string_view prefix);

}  // namespace vorn::query
