#include "query/executor.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>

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

// The anchored expression of a glob ("*" any run, "?" any one character) or a LIKE pattern
// ("%", "_"): "^" + pattern + "$" with each wildcard replaced and every other character keeping
// its regular-expression meaning. A wildcard matches any character, line feeds included; a "."
// the caller wrote keeps the engine's default. Where the wildcard character stands escaped
// ("\*"), inside a character class or inside \Q...\E, it is replaced by the plain text ".*" or
// "." as it always was, so that such patterns keep their meaning.
std::string wildcard_expression(std::string_view pattern, char many, char one) {
  auto plain = [&](std::string& out, char c) {
    if (c == many) {
      out += ".*";
    } else if (c == one) {
      out += '.';
    } else {
      out += c;
    }
  };
  std::string out = "^";
  out.reserve(pattern.size() + 16);
  bool in_class = false;  // inside [...]
  bool class_head = false;  // at the first character of a class, where "]" is a member
  bool quoted = false;  // inside \Q...\E
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    const bool has_next = i + 1 < pattern.size();
    if (quoted) {
      if (c == '\\' && has_next && pattern[i + 1] == 'E') {
        out += "\\E";
        ++i;
        quoted = false;
      } else {
        plain(out, c);
      }
      continue;
    }
    if (c == '\\') {
      out += '\\';
      if (has_next) {
        ++i;
        if (!in_class && pattern[i] == 'Q') {
          out += 'Q';
          quoted = true;
        } else {
          plain(out, pattern[i]);
        }
      }
      class_head = false;
      continue;
    }
    if (in_class) {
      if (c == '[' && has_next && pattern[i + 1] == ':') {
        // A named class such as [:alpha:] is copied whole, so that its "]" does not end the class.
        const size_t close = pattern.find(":]", i + 2);
        if (close != std::string_view::npos) {
          for (size_t k = i; k < close + 2; ++k) plain(out, pattern[k]);
          i = close + 1;
          class_head = false;
          continue;
        }
      }
      if (c == ']' && !class_head) in_class = false;
      class_head = false;
      plain(out, c);
      continue;
    }
    if (c == '[') {
      out += '[';
      in_class = true;
      class_head = true;
      if (has_next && pattern[i + 1] == '^') {
        out += '^';
        ++i;
      }
      continue;
    }
    if (c == many) {
      out += "(?s:.)*";
    } else if (c == one) {
      out += "(?s:.)";
    } else {
      out += c;
    }
  }
  out += '$';
  return out;
}

std::string glob_expression(std::string_view glob) { return wildcard_expression(glob, '*', '?'); }
std::string like_expression(std::string_view like) { return wildcard_expression(like, '%', '_'); }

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

// Hashing consistent with Atom::eq: -0.0 and 0.0 hash alike; a NaN equals nothing, so its
// hash does not matter.
struct AtomHash {
  static size_t of_float(double v) { return std::hash<double>{}(v == 0 ? 0.0 : v); }
  size_t operator()(const Atom* a) const {
    const size_t kind = static_cast<size_t>(a->kind()) * 0x9E3779B97F4A7C15ull;
    switch (a->kind()) {
      case Atom::Kind::Null: return kind;
      case Atom::Kind::Float: return kind ^ of_float(a->as_float());
      case Atom::Kind::Int: return kind ^ std::hash<int64_t>{}(a->as_int());
      case Atom::Kind::Text: return kind ^ std::hash<std::string_view>{}(a->as_text());
      case Atom::Kind::Bytes: {
        const auto& b = a->as_bytes();
        return kind ^ std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      }
      case Atom::Kind::Vector: {
        size_t h = kind ^ a->as_vector().dims;
        for (float f : a->as_vector().data) h = h * 31 + of_float(f);
        return h;
      }
    }
    return kind;
  }
};

struct AtomEq {
  bool operator()(const Atom* a, const Atom* b) const { return Atom::eq(*a, *b); }
};

// The values of an "$in" / "$nin" list as hash sets: the list itself (for values) and its Text
// members (for keys, which compare as Text). Points into the list, which outlives the set.
class AtomSet {
 public:
  explicit AtomSet(const std::vector<Atom>& items) {
    atoms_.reserve(items.size());
    for (const Atom& a : items) {
      atoms_.insert(&a);
      if (a.is_text()) texts_.insert(a.as_text());
    }
  }
  bool contains(const Atom& a) const { return atoms_.contains(&a); }
  bool contains_text(std::string_view key) const { return texts_.contains(key); }

 private:
  std::unordered_set<const Atom*, AtomHash, AtomEq> atoms_;
  std::unordered_set<std::string_view> texts_;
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

// compare_single for the Text of a key, without building it.
bool compare_key(std::string_view key, ComparisonOp op, const Atom& v, const RE2* like) {
  if (!v.is_text()) {
    // A key compares as equal to any value of another kind, and never Eq / Like.
    return op == ComparisonOp::Ne || op == ComparisonOp::Ge || op == ComparisonOp::Le;
  }
  const std::string_view t = v.as_text();
  switch (op) {
    case ComparisonOp::Eq: return key == t;
    case ComparisonOp::Ne: return key != t;
    case ComparisonOp::Gt: return key > t;
    case ComparisonOp::Ge: return key >= t;
    case ComparisonOp::Lt: return key < t;
    case ComparisonOp::Le: return key <= t;
    case ComparisonOp::In:
    case ComparisonOp::NotIn: return false;
    case ComparisonOp::Like:
    case ComparisonOp::Matches: return found(like, key);
  }
  return false;
}

// What a filter step sees of a row.
struct RowView {
  std::string_view key;
  const Atom* value;
  uint64_t timestamp;
};

bool uses_pattern(const FilterStep& s) {
  return s.kind == FilterStep::Kind::Compare && s.value.kind == ValueFilter::Kind::Single &&
         (s.op == ComparisonOp::Like || s.op == ComparisonOp::Matches) && s.value.single.is_text();
}

bool orders_value_by_number(const FilterStep& s) {
  return s.kind == FilterStep::Kind::Compare && s.field == FieldRef::Value && s.value.kind == ValueFilter::Kind::Single &&
         (s.value.single.is_float() || s.value.single.is_int()) &&
         (s.op == ComparisonOp::Gt || s.op == ComparisonOp::Ge || s.op == ComparisonOp::Lt || s.op == ComparisonOp::Le);
}

bool uses_set(const FilterStep& s) {
  return s.kind == FilterStep::Kind::Compare && s.value.kind == ValueFilter::Kind::List &&
         (s.op == ComparisonOp::In || s.op == ComparisonOp::NotIn);
}

// Filter steps compiled once per query: LIKE / "$regex" expressions compiled, "$in" lists
// hashed. The nodes lie in pre-order: a logical node's children follow it, each child's subtree
// ending where the next begins, and `end` is one past the node's own subtree. The steps (owned
// by the plan) must outlive the filter.
class RowFilter {
 public:
  explicit RowFilter(const std::vector<FilterStep>& steps) {
    for (const FilterStep& s : steps) {
      roots_.push_back(nodes_.size());
      add_tree(s);
    }
    if (nodes_.size() == 1 && nodes_[0].bound) sole_number_test_ = &nodes_[0];
  }

  // Every step passes, tried in order.
  bool operator()(const RowView& row) const {
    if (sole_number_test_ != nullptr) {
      if (std::optional<bool> passes = by_number(*sole_number_test_, *row.value)) return *passes;
    }
    for (size_t root : roots_) {
      if (!test(root, row)) return false;
    }
    return true;
  }

 private:
  struct Node {
    const FilterStep* step;
    std::unique_ptr<RE2> like;
    std::unique_ptr<AtomSet> set;
    size_t end;
    // An order test of the value against a number (value > 500): the number as a float.
    std::optional<double> bound = std::nullopt;
  };

  // Appends the nodes of `root`'s tree in pre-order, with an explicit stack: steps nest as deep
  // as the parsers allow.
  void add_tree(const FilterStep& root) {
    struct Open {
      const FilterStep* step;
      size_t node;
      size_t next;
    };
    std::vector<Open> open;
    auto add = [&](const FilterStep& s) {
      Node& n = nodes_.emplace_back(Node{&s, nullptr, nullptr, nodes_.size() + 1});
      if (uses_pattern(s)) n.like = compile(like_expression(s.value.single.as_text()));
      if (uses_set(s)) n.set = std::make_unique<AtomSet>(s.value.list);
      if (orders_value_by_number(s)) {
        n.bound = s.value.single.is_float() ? s.value.single.as_float() : static_cast<double>(s.value.single.as_int());
      }
      if (s.kind == FilterStep::Kind::Logical && !s.children.empty()) open.push_back(Open{&s, nodes_.size() - 1, 0});
    };
    add(root);
    while (!open.empty()) {
      Open& top = open.back();
      if (top.next == top.step->children.size()) {
        nodes_[top.node].end = nodes_.size();
        open.pop_back();
        continue;
      }
      add(top.step->children[top.next++]);
    }
  }

  // Recursion as deep as the steps nest; the frame holds nothing but the node and the row.
  bool test(size_t i, const RowView& row) const {
    const Node& n = nodes_[i];
    const FilterStep& s = *n.step;
    switch (s.kind) {
      case FilterStep::Kind::Compare: return compare(n, row);
      case FilterStep::Kind::TimeRange:
        return (!s.start || row.timestamp >= *s.start) && (!s.end || row.timestamp <= *s.end);
      case FilterStep::Kind::Logical:
        switch (s.logical) {
          case Logical::Op::And:
            for (size_t c = i + 1; c < n.end; c = nodes_[c].end) {
              if (!test(c, row)) return false;
            }
            return true;
          case Logical::Op::Or:
            for (size_t c = i + 1; c < n.end; c = nodes_[c].end) {
              if (test(c, row)) return true;
            }
            return false;
          case Logical::Op::Not: return i + 1 == n.end || !test(i + 1, row);
        }
    }
    return false;
  }

  // The order test of a node with a bound when the value is a number it compares with as a
  // float (unless both are Int): compare_atoms, where NaN on either side is equal, as the forms
  // below give. Nothing for other values.
  static std::optional<bool> by_number(const Node& n, const Atom& v) {
    const FilterStep& s = *n.step;
    if (!v.is_float() && !(v.is_int() && !s.value.single.is_int())) return std::nullopt;
    const double x = v.is_float() ? v.as_float() : static_cast<double>(v.as_int());
    switch (s.op) {
      case ComparisonOp::Gt: return x > *n.bound;
      case ComparisonOp::Ge: return !(x < *n.bound);
      case ComparisonOp::Lt: return x < *n.bound;
      case ComparisonOp::Le: return !(x > *n.bound);
      default: return std::nullopt;
    }
  }

  static bool compare(const Node& n, const RowView& row) {
    const FilterStep& s = *n.step;
    if (n.bound) {
      if (std::optional<bool> passes = by_number(n, *row.value)) return *passes;
    }
    if (s.value.kind == ValueFilter::Kind::List) {
      if (!n.set) return false;  // only In and NotIn test a list
      bool in = false;
      switch (s.field) {
        case FieldRef::Key: in = n.set->contains_text(row.key); break;
        case FieldRef::Value: in = n.set->contains(*row.value); break;
        case FieldRef::Timestamp: in = n.set->contains(Atom::from_int(static_cast<int64_t>(row.timestamp))); break;
      }
      return s.op == ComparisonOp::In ? in : !in;
    }
    switch (s.field) {
      case FieldRef::Key: return compare_key(row.key, s.op, s.value.single, n.like.get());
      case FieldRef::Value: return compare_single(*row.value, s.op, s.value.single, n.like.get());
      case FieldRef::Timestamp:
        return compare_single(Atom::from_int(static_cast<int64_t>(row.timestamp)), s.op, s.value.single, n.like.get());
    }
    return false;
  }

  std::vector<Node> nodes_;
  std::vector<size_t> roots_;
  const Node* sole_number_test_ = nullptr;  // the only node, when it has a bound
};

// The aggregate functions over the rows that pass, folded one row at a time in row order.
class Aggregator {
 public:
  explicit Aggregator(const std::vector<AggregateFunction>& functions) {
    for (AggregateFunction fn : functions) keep_values_ |= fn == AggregateFunction::First || fn == AggregateFunction::Last;
  }

  void add(Atom&& value) {
    ++count_;
    double f;
    if (value.is_float()) {
      f = value.as_float();
    } else if (value.is_int()) {
      f = static_cast<double>(value.as_int());
    } else {
      keep(std::move(value));
      return;
    }
    sum_ += f;
    if (floats_ == 0) {
      min_ = max_ = f;
    } else {
      if (f < min_) min_ = f;
      if (!(max_ > f)) max_ = f;
    }
    ++floats_;
    keep(std::move(value));
  }

  Atom result(AggregateFunction fn) const {
    switch (fn) {
      case AggregateFunction::Count: return Atom::from_int(static_cast<int64_t>(count_));
      case AggregateFunction::Sum: return Atom::from_float(sum_);
      case AggregateFunction::Avg:
        return floats_ == 0 ? Atom::null() : Atom::from_float(sum_ / static_cast<double>(floats_));
      case AggregateFunction::Min: return floats_ == 0 ? Atom::null() : Atom::from_float(min_);
      case AggregateFunction::Max: return floats_ == 0 ? Atom::null() : Atom::from_float(max_);
      case AggregateFunction::First: return first_.value_or(Atom::null());
      case AggregateFunction::Last: return last_.value_or(Atom::null());
    }
    return Atom::null();
  }

 private:
  void keep(Atom&& value) {
    if (!keep_values_) return;
    if (count_ == 1) first_ = value;
    last_ = std::move(value);
  }

  uint64_t count_ = 0;
  uint64_t floats_ = 0;  // Float and Int values
  double sum_ = -0.0;    // in row order from negative zero
  double min_ = 0, max_ = 0;
  bool keep_values_ = false;  // First or Last is asked for
  std::optional<Atom> first_, last_;
};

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

void apply_limit(std::vector<ResultRow>& rows, const PlanLimit& limit) {
  uint64_t offset = std::min<uint64_t>(limit.offset, rows.size());
  rows.erase(rows.begin(), rows.begin() + static_cast<ptrdiff_t>(offset));
  if (limit.count < rows.size()) rows.resize(static_cast<size_t>(limit.count));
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
  FilterStep step;
  step.kind = FilterStep::Kind::Compare;
  step.field = FieldRef::Value;
  step.op = op;
  step.value = filter;
  return RowFilter({step})(RowView{{}, &atom, 0});
}

bool evaluate_filter(const ResultRow& row, const FilterStep& step) {
  std::vector<FilterStep> steps;
  steps.push_back(step);
  return RowFilter(steps)(RowView{row.key, &row.value, row.timestamp});
}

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
  const ScanType& scan = plan.scan_type;
  const RowFilter passes(plan.filters);

  // Rows that pass go to the aggregates, or become result rows. Without an order the page is
  // known while scanning, and rows outside it are never kept.
  std::optional<Aggregator> aggregator;
  if (plan.aggregates) aggregator.emplace(*plan.aggregates);
  const bool page_now = !aggregator && plan.limit && !plan.order_by;
  uint64_t passed = 0;
  QueryResult result;
  auto take = [&](std::string_view key, Atom&& value) {
    if (!passes(RowView{key, &value, 0})) return;
    if (aggregator) {
      aggregator->add(std::move(value));
      return;
    }
    const uint64_t index = passed++;
    if (page_now && (index < plan.limit->offset || index - plan.limit->offset >= plan.limit->count)) return;
    result.rows.emplace_back(std::string(key), std::move(value), 0);
  };

  std::optional<VornError> failure;
  if (scan.kind == ScanType::Kind::PointLookup) {
    if (db_.exists(scan.text)) {
      ++rows_scanned_;
      Result<std::optional<Atom>> value = db_.get(scan.text);
      if (!value) return QueryError::storage_error(std::move(value).error());
      if (*value) take(scan.text, std::move(**value));
    }
  } else {
    // One walk over the key index; a candidate's value is read without a second lookup.
    std::optional<KeyMatcher> pattern;
    if (scan.kind == ScanType::Kind::PatternScan) pattern.emplace(scan.pattern);
    db_.map_for_scan();
    auto fetch = [&](const VornDB::LiveKey& live) {
      ++rows_scanned_;
      Result<std::optional<Atom>> value = db_.get(live);
      if (!value) {
        failure = std::move(value).error();
        return;
      }
      if (*value) take(live.name(), std::move(**value));
    };
    auto candidate = [&](std::string_view key) { return !pattern || (*pattern)(key); };
    std::vector<VornDB::LiveKey> candidates;
    if (scan.kind == ScanType::Kind::PrefixScan) {
      // Only the keys of the prefix are met, in the walk's order.
      if (aggregator || page_now) {
        db_.for_each_live_key_with_prefix(scan.text, [&](const VornDB::LiveKey& live) {
          if (!failure) fetch(live);
        });
      } else {
        db_.for_each_live_key_with_prefix(scan.text, [&](const VornDB::LiveKey& live) { candidates.push_back(live); });
      }
    } else if (aggregator || page_now) {
      // Rows are folded or paged as they come: nothing grows with the number of keys.
      db_.for_each_live_key([&](const VornDB::LiveKey& live) {
        if (!failure && candidate(live.name())) fetch(live);
      });
    } else {
      // Every passing row is kept: the candidates are listed first (a handle each), so that
      // the rows are placed once instead of being moved as their list grows.
      db_.for_each_live_key([&](const VornDB::LiveKey& live) {
        if (candidate(live.name())) candidates.push_back(live);
      });
    }
    if (!aggregator && !page_now) result.rows.reserve(candidates.size());
    for (const VornDB::LiveKey& live : candidates) {
      fetch(live);
      if (failure) break;
    }
  }
  if (failure) return QueryError::storage_error(std::move(*failure));

  if (aggregator) {
    result.rows.reserve(plan.aggregates->size());
    for (AggregateFunction fn : *plan.aggregates) result.rows.push_back(ResultRow{name_of(fn), aggregator->result(fn), 0});
  }
  if (plan.order_by) order_rows(result.rows, plan.order_by->first, plan.order_by->second);
  if (plan.limit && !page_now) apply_limit(result.rows, *plan.limit);

  result.metadata.execution_time_us = (platform::monotonic_nanos() - started) / 1000;
  result.metadata.rows_scanned = rows_scanned_;
  result.metadata.rows_returned = result.rows.size();
  result.metadata.index_used = scan.kind != ScanType::Kind::FullScan;
  return result;
}

}  // namespace vorn::query
