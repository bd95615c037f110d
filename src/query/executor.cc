#include "query/executor.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include <re2/re2.h>

#include "platform/clock.h"

namespace vorn::query {

namespace {

// A compiled expression, or nothing when the pattern does not compile (it then matches nothing).
std::unique_ptr<RE2> compile(const std::string& pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, options);
  if (!re->ok()) return nullptr;
  return re;
}

std::string replace_all(std::string text, char from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == from) {
      out += to;
    } else {
      out += c;
    }
  }
  return out;
}

// Glob and LIKE patterns become anchored expressions; the other characters keep their
// regular-expression meaning.
std::string glob_expression(const std::string& glob) {
  return "^" + replace_all(replace_all(glob, '*', ".*"), '?', ".") + "$";
}

std::string like_expression(const std::string& like) {
  return "^" + replace_all(replace_all(like, '%', ".*"), '_', ".") + "$";
}

bool found(const RE2* re, std::string_view text) { return re != nullptr && RE2::PartialMatch(text, *re); }

// A key pattern with its expression compiled once for a whole scan.
class KeyMatcher {
 public:
  explicit KeyMatcher(const KeyPattern& pattern) : pattern_(pattern) {
    if (pattern.kind == KeyPattern::Kind::Glob) re_ = compile(glob_expression(pattern.text));
    if (pattern.kind == KeyPattern::Kind::Regex) re_ = compile(pattern.text);
  }
  bool operator()(std::string_view key) const {
    switch (pattern_.kind) {
      case KeyPattern::Kind::Exact: return key == pattern_.text;
      case KeyPattern::Kind::Prefix: return key.starts_with(pattern_.text);
      case KeyPattern::Kind::Glob:
      case KeyPattern::Kind::Regex: return found(re_.get(), key);
    }
    return false;
  }

 private:
  const KeyPattern& pattern_;
  std::unique_ptr<RE2> re_;
};

bool compare_single(const Atom& atom, ComparisonOp op, const Atom& v, const RE2* like) {
  switch (op) {
    case ComparisonOp::Eq: return Atom::eq(atom, v);
    case ComparisonOp::Ne: return !Atom::eq(atom, v);
    case ComparisonOp::Gt: return compare_atoms(atom, v) == std::strong_ordering::greater;
    case ComparisonOp::Ge: return compare_atoms(atom, v) != std::strong_ordering::less;
    case ComparisonOp::Lt: return compare_atoms(atom, v) == std::strong_ordering::less;
    case ComparisonOp::Le: return compare_atoms(atom, v) != std::strong_ordering::greater;
    case ComparisonOp::In:
    case ComparisonOp::NotIn: return false;
    case ComparisonOp::Like:
    case ComparisonOp::Matches:
      if (!atom.is_text() || !v.is_text()) return false;
      return found(like, atom.as_text());
  }
  return false;
}

bool compare_list(const Atom& atom, ComparisonOp op, const std::vector<Atom>& list) {
  bool any = std::any_of(list.begin(), list.end(), [&](const Atom& item) { return Atom::eq(atom, item); });
  if (op == ComparisonOp::In) return any;
  if (op == ComparisonOp::NotIn) return !any;
  return false;
}

bool uses_pattern(const FilterStep& s) {
  return s.kind == FilterStep::Kind::Compare && s.value.kind == ValueFilter::Kind::Single &&
         (s.op == ComparisonOp::Like || s.op == ComparisonOp::Matches) && s.value.single.is_text();
}

// A filter step with its LIKE / "$regex" expression compiled once for all rows.
struct PreparedStep {
  const FilterStep* step;
  std::unique_ptr<RE2> like;
  std::vector<PreparedStep> children;

  explicit PreparedStep(const FilterStep& s) : step(&s) {
    if (uses_pattern(s)) like = compile(like_expression(s.value.single.as_text()));
    children.reserve(s.children.size());
    for (const FilterStep& c : s.children) children.emplace_back(c);
  }

  bool test(const ResultRow& row) const {
    const FilterStep& s = *step;
    switch (s.kind) {
      case FilterStep::Kind::Compare: {
        Atom key_or_time;
        const Atom* left = &row.value;
        if (s.field == FieldRef::Key) {
          key_or_time = Atom::from_text(row.key);
          left = &key_or_time;
        } else if (s.field == FieldRef::Timestamp) {
          key_or_time = Atom::from_int(static_cast<int64_t>(row.timestamp));
          left = &key_or_time;
        }
        if (s.value.kind == ValueFilter::Kind::List) return compare_list(*left, s.op, s.value.list);
        return compare_single(*left, s.op, s.value.single, like.get());
      }
      case FilterStep::Kind::TimeRange:
        return (!s.start || row.timestamp >= *s.start) && (!s.end || row.timestamp <= *s.end);
      case FilterStep::Kind::Logical:
        switch (s.logical) {
          case Logical::Op::And:
            return std::all_of(children.begin(), children.end(), [&](const PreparedStep& c) { return c.test(row); });
          case Logical::Op::Or:
            return std::any_of(children.begin(), children.end(), [&](const PreparedStep& c) { return c.test(row); });
          case Logical::Op::Not: return children.empty() || !children.front().test(row);
        }
    }
    return false;
  }
};

Atom aggregate(AggregateFunction fn, const std::vector<ResultRow>& rows, const std::vector<double>& floats) {
  switch (fn) {
    case AggregateFunction::Count: return Atom::from_int(static_cast<int64_t>(rows.size()));
    case AggregateFunction::Sum:
    case AggregateFunction::Avg: {
      double sum = -0.0;
      for (double v : floats) sum += v;
      if (fn == AggregateFunction::Sum) return Atom::from_float(sum);
      if (floats.empty()) return Atom::null();
      return Atom::from_float(sum / static_cast<double>(floats.size()));
    }
    case AggregateFunction::Min: {
      if (floats.empty()) return Atom::null();
      double m = floats.front();
      for (size_t i = 1; i < floats.size(); ++i) {
        if (floats[i] < m) m = floats[i];
      }
      return Atom::from_float(m);
    }
    case AggregateFunction::Max: {
      if (floats.empty()) return Atom::null();
      double m = floats.front();
      for (size_t i = 1; i < floats.size(); ++i) {
        if (!(m > floats[i])) m = floats[i];
      }
      return Atom::from_float(m);
    }
    case AggregateFunction::First: return rows.empty() ? Atom::null() : rows.front().value;
    case AggregateFunction::Last: return rows.empty() ? Atom::null() : rows.back().value;
  }
  return Atom::null();
}

// Stable merge sort. It needs nothing of `less` beyond being callable: an ordering that is not
// a strict weak order (NaN, mixed kinds) gives some permutation, never a fault.
template <class T, class Less>
void merge_sort(std::vector<T>& items, Less less) {
  const size_t n = items.size();
  if (n < 2) return;
  std::vector<T> buffer(n);
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) buffer[k++] = less(items[j], items[i]) ? std::move(items[j++]) : std::move(items[i++]);
      while (i < mid) buffer[k++] = std::move(items[i++]);
      while (j < hi) buffer[k++] = std::move(items[j++]);
    }
    items.swap(buffer);
  }
}

void order_rows(std::vector<ResultRow>& rows, FieldRef field, bool descending) {
  auto order = [field](const ResultRow& a, const ResultRow& b) -> std::strong_ordering {
    switch (field) {
      case FieldRef::Key: return a.key <=> b.key;
      case FieldRef::Value: return compare_atoms(a.value, b.value);
      case FieldRef::Timestamp: return a.timestamp <=> b.timestamp;
    }
    return std::strong_ordering::equal;
  };
  merge_sort(rows, [&](const ResultRow& a, const ResultRow& b) {
    std::strong_ordering o = order(a, b);
    return descending ? o == std::strong_ordering::greater : o == std::strong_ordering::less;
  });
}

}  // namespace

void keys_with_prefix(std::vector<std::string>& keys, std::string_view prefix) {
  std::erase_if(keys, [&](const std::string& k) { return !std::string_view(k).starts_with(prefix); });
}

bool matches_key(std::string_view key, const KeyPattern& pattern) { return KeyMatcher(pattern)(key); }

std::strong_ordering compare_atoms(const Atom& a, const Atom& b) {
  auto floats = [](double x, double y) {
    if (std::isnan(x) || std::isnan(y) || x == y) return std::strong_ordering::equal;
    return x < y ? std::strong_ordering::less : std::strong_ordering::greater;
  };
  if (a.is_int() && b.is_int()) return a.as_int() <=> b.as_int();
  if (a.is_int() && b.is_float()) return floats(static_cast<double>(a.as_int()), b.as_float());
  if (a.is_float() && b.is_int()) return floats(a.as_float(), static_cast<double>(b.as_int()));
  if (a.is_float() && b.is_float()) return floats(a.as_float(), b.as_float());
  if (a.is_text() && b.is_text()) {
    int c = a.as_text().compare(b.as_text());
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
  }
  return std::strong_ordering::equal;
}

bool compare_with_filter(const Atom& atom, ComparisonOp op, const ValueFilter& filter) {
  if (filter.kind == ValueFilter::Kind::List) return compare_list(atom, op, filter.list);
  std::unique_ptr<RE2> like;
  if ((op == ComparisonOp::Like || op == ComparisonOp::Matches) && filter.single.is_text()) {
    like = compile(like_expression(filter.single.as_text()));
  }
  return compare_single(atom, op, filter.single, like.get());
}

bool evaluate_filter(const ResultRow& row, const FilterStep& step) { return PreparedStep(step).test(row); }

std::vector<double> extract_floats(const std::vector<ResultRow>& rows) {
  std::vector<double> out;
  for (const ResultRow& r : rows) {
    if (r.value.is_float()) out.push_back(r.value.as_float());
    if (r.value.is_int()) out.push_back(static_cast<double>(r.value.as_int()));
  }
  return out;
}

QueryOutcome<QueryResult> QueryExecutor::execute(QueryPlan plan) {
  const uint64_t started = platform::monotonic_nanos();
  rows_scanned_ = 0;

  // A point lookup needs no listing of the other keys; every other scan narrows the listing.
  const ScanType& scan = plan.scan_type;
  std::vector<std::string> keys;
  if (scan.kind != ScanType::Kind::PointLookup) keys = db_.keys();
  switch (scan.kind) {
    case ScanType::Kind::PointLookup:
      if (db_.exists(scan.text)) keys.push_back(scan.text);
      break;
    case ScanType::Kind::PrefixScan: keys_with_prefix(keys, scan.text); break;
    case ScanType::Kind::PatternScan: {
      KeyMatcher matches(scan.pattern);
      std::erase_if(keys, [&](const std::string& k) { return !matches(k); });
      break;
    }
    case ScanType::Kind::FullScan: break;
  }

  QueryResult result;
  result.rows.reserve(keys.size());
  for (std::string& key : keys) {
    ++rows_scanned_;
    Result<std::optional<Atom>> value = db_.get(key);
    if (!value) return QueryError::storage_error(std::move(value).error());
    if (!*value) continue;
    result.rows.push_back(ResultRow{std::move(key), std::move(**value), 0});
  }

  if (!plan.filters.empty()) {
    std::vector<PreparedStep> steps;
    steps.reserve(plan.filters.size());
    for (const FilterStep& s : plan.filters) steps.emplace_back(s);
    std::erase_if(result.rows, [&](const ResultRow& row) {
      return !std::all_of(steps.begin(), steps.end(), [&](const PreparedStep& s) { return s.test(row); });
    });
  }

  if (plan.aggregates) {
    std::vector<double> floats = extract_floats(result.rows);
    std::vector<ResultRow> rows;
    rows.reserve(plan.aggregates->size());
    for (AggregateFunction fn : *plan.aggregates) rows.push_back(ResultRow{name_of(fn), aggregate(fn, result.rows, floats), 0});
    result.rows = std::move(rows);
  }

  if (plan.order_by) order_rows(result.rows, plan.order_by->first, plan.order_by->second);

  if (plan.limit) {
    std::vector<ResultRow>& rows = result.rows;
    uint64_t offset = std::min<uint64_t>(plan.limit->offset, rows.size());
    rows.erase(rows.begin(), rows.begin() + static_cast<ptrdiff_t>(offset));
    if (plan.limit->count < rows.size()) rows.resize(static_cast<size_t>(plan.limit->count));
  }

  result.metadata.execution_time_us = (platform::monotonic_nanos() - started) / 1000;
  result.metadata.rows_scanned = rows_scanned_;
  result.metadata.rows_returned = result.rows.size();
  result.metadata.index_used = scan.kind != ScanType::Kind::FullScan;
  return result;
}

}  // namespace vorn::query
