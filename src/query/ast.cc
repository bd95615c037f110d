/*
 * Names the enum members, sorts a key-pattern text into its kind, and prints query trees in the
 * one-line forms listed in the header. Two visitors over the Condition and QueryAst variants do
 * the printing. Logical children recurse through to_string, and an explain query recurses through
 * its inner query. Query members are written by add_member, which puts a space between members,
 * and absent optional members are left out.
 */
#include "query/ast.h"

#include "util/number_format.h"

namespace vorn::query {

const char* name_of(FieldRef f) {
  switch (f) {
    case FieldRef::Key: return "Key";
    case FieldRef::Value: return "Value";
    case FieldRef::Timestamp: return "Timestamp";
  }
  return "?";
}

const char* name_of(ComparisonOp op) {
  // Indexed by the enum's underlying value, so the names must stay in the order of ComparisonOp's
  // members; the same holds for the tables below.
  static constexpr const char* kNames[] = {"Eq", "Ne", "Gt", "Ge", "Lt", "Le", "In", "NotIn", "Like", "Matches"};
  return kNames[static_cast<size_t>(op)];
}

const char* name_of(AggregateFunction f) {
  static constexpr const char* kNames[] = {"Count", "Sum", "Avg", "Min", "Max", "First", "Last"};
  return kNames[static_cast<size_t>(f)];
}

const char* name_of(GroupBy g) {
  static constexpr const char* kNames[] = {"Minute", "Hour", "Day", "Week", "Month", "Key"};
  return kNames[static_cast<size_t>(g)];
}

const char* name_of(Projection p) {
  static constexpr const char* kNames[] = {"All", "Key", "Value", "Timestamp"};
  return kNames[static_cast<size_t>(p)];
}

// Wildcards are checked before regex marks, so "a*[x]" is a Glob.
KeyPattern classify_key_pattern(std::string_view text) {
  if (text.find_first_of("*?") != std::string_view::npos) {
    if (text.ends_with("/*") && text.substr(0, text.size() - 2).find('*') == std::string_view::npos) {
      return {KeyPattern::Kind::Prefix, std::string(text.substr(0, text.size() - 1))};
    }
    return {KeyPattern::Kind::Glob, std::string(text)};
  }
  // "^abc" and "a[0-9]" are Regex; "log" and the empty text are Exact.
  if (text.starts_with('^') || text.find('[') != std::string_view::npos) {
    return {KeyPattern::Kind::Regex, std::string(text)};
  }
  return {KeyPattern::Kind::Exact, std::string(text)};
}

Condition make_logical(Logical::Op op, std::vector<Condition> children) {
  return Condition{Logical{op, std::move(children)}};
}

std::string to_string(const Atom& a) {
  switch (a.kind()) {
    case Atom::Kind::Null: return "Null";
    case Atom::Kind::Float: return "Float(" + format_f64(a.as_float()) + ")";
    case Atom::Kind::Int: return "Int(" + std::to_string(a.as_int()) + ")";
    case Atom::Kind::Text: return "Text(" + a.as_text() + ")";
    // Bytes and vectors print only their length, e.g. "Bytes(3)".
    case Atom::Kind::Bytes: return "Bytes(" + std::to_string(a.as_bytes().size()) + ")";
    case Atom::Kind::Vector: return "Vector(" + std::to_string(a.as_vector().data.size()) + ")";
  }
  return "?";
}

std::string to_string(const KeyPattern& p) {
  static constexpr const char* kKinds[] = {"Exact", "Prefix", "Glob", "Regex"};
  return std::string(kKinds[static_cast<size_t>(p.kind)]) + ":" + p.text;
}

namespace {

std::string filter_string(const ValueFilter& v) {
  if (v.kind == ValueFilter::Kind::Single) return to_string(v.single);
  std::string out = "[";
  // A list prints as "[Int(1),Int(2)]", without spaces.
  for (size_t i = 0; i < v.list.size(); ++i) out += (i ? "," : "") + to_string(v.list[i]);
  return out + "]";
}

std::string list_string(const char* name, const std::vector<Condition>& children) {
  std::string out = std::string(name) + "(";
  for (size_t i = 0; i < children.size(); ++i) out += (i ? ", " : "") + to_string(children[i]);
  return out + ")";
}

// An absent bound prints as nothing, so a range with only an end reads "time(..10)".
std::string bound_string(const std::optional<uint64_t>& b) { return b ? std::to_string(*b) : ""; }

struct ConditionPrinter {
  std::string operator()(const Comparison& c) const {
    return std::string("cmp(") + name_of(c.field) + " " + name_of(c.op) + " " + filter_string(c.value) + ")";
  }
  std::string operator()(const TimeRange& t) const {
    return "time(" + bound_string(t.start) + ".." + bound_string(t.end) + ")";
  }
  std::string operator()(const Anomaly& a) const {
    return std::string("anomaly(") + (a.method == Anomaly::Method::ZScore ? "ZScore " : "Iqr ") +
           format_f64(a.threshold) + ")";
  }
  std::string operator()(const Freshness& f) const {
    switch (f.kind) {
      case Freshness::Kind::Fresh: return "fresh";
      case Freshness::Kind::Stale: return "stale";
      case Freshness::Kind::Threshold: return std::string("freshness(") + name_of(f.op) + " " + format_f64(f.value) + ")";
    }
    return "?";
  }
  std::string operator()(const Logical& l) const {
    switch (l.op) {
      case Logical::Op::And: return list_string("and", l.children);
      case Logical::Op::Or: return list_string("or", l.children);
      // Not prints in the same list form as And and Or: "not(cmp(Value Gt Int(5)))".
      case Logical::Op::Not: return list_string("not", l.children);
    }
    return "?";
  }
};

void add_member(std::string& out, const char* name, const std::string& value) {
  // Every caller starts out with "name{", so it is never empty. The first member follows the brace
  // directly and each later one gets a space before it: "select{proj=[All] limit=5".
  if (out.back() != '{') out += ' ';
  out += name;
  out += '=';
  out += value;
}

void add_common(std::string& out, const std::optional<KeyPattern>& from, const std::optional<Condition>& where) {
  if (from) add_member(out, "from", to_string(*from));
  if (where) add_member(out, "where", to_string(*where));
}

void add_order(std::string& out, const std::optional<std::pair<FieldRef, bool>>& order) {
  // The pair's bool is true for descending: (Value, true) prints "order=Value:desc".
  if (order) add_member(out, "order", std::string(name_of(order->first)) + (order->second ? ":desc" : ":asc"));
}

void add_number(std::string& out, const char* name, const std::optional<uint64_t>& v) {
  if (v) add_member(out, name, std::to_string(*v));
}

struct QueryPrinter {
  std::string operator()(const SelectQuery& s) const {
    std::string out = "select{";
    std::string proj = "[";
    for (size_t i = 0; i < s.projections.size(); ++i) proj += std::string(i ? "," : "") + name_of(s.projections[i]);
    // Projections are always printed, even an empty list as "proj=[]". From, where, order, limit
    // and offset appear only when set.
    add_member(out, "proj", proj + "]");
    add_common(out, s.from, s.where);
    add_order(out, s.order_by);
    add_number(out, "limit", s.limit);
    add_number(out, "offset", s.offset);
    return out + "}";
  }
  std::string operator()(const AggregateQuery& a) const {
    std::string out = "aggregate{";
    std::string fns = "[";
    for (size_t i = 0; i < a.functions.size(); ++i) fns += std::string(i ? "," : "") + name_of(a.functions[i]);
    add_member(out, "fns", fns + "]");
    add_common(out, a.from, a.where);
    if (a.group_by) add_member(out, "group", name_of(*a.group_by));
    add_order(out, a.order_by);
    add_number(out, "limit", a.limit);
    return out + "}";
  }
  std::string operator()(const ExplainQuery& e) const {
    // An explain with no inner query prints "explain{}".
    return "explain{" + (e.inner ? to_string(*e.inner) : std::string()) + "}";
  }
  std::string operator()(const DocumentQuery& d) const {
    std::string out = "document{";
    // The filter is written as its stored compact JSON text, and sort is not printed; parse_emq
    // builds a DocumentQuery only when there is no sort.
    add_member(out, "filter", d.filter);
    if (d.projection) add_member(out, "projection", *d.projection);
    add_number(out, "limit", d.limit);
    add_number(out, "skip", d.skip);
    return out + "}";
  }
};

}  // namespace

std::string to_string(const Condition& c) { return std::visit(ConditionPrinter{}, c.node); }
std::string to_string(const QueryAst& q) { return std::visit(QueryPrinter{}, q.node); }

}  // namespace vorn::query
