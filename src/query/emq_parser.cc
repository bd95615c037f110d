/*
 * Turns an EMQ JSON document into a query tree. parse_emq bounds the nesting before parsing, then
 * picks one of three shapes. An "aggregate" member gives an AggregateQuery; a document with a
 * string "from" or any "sort" gives a SelectQuery; anything else gives a DocumentQuery that keeps
 * its filter and projection as compact JSON text. Filters go through parse_filter_to_condition,
 * which walks nested objects with an explicit stack and builds Condition nodes, and json_to_atom
 * turns each literal into an Atom.
 */
#include "query/emq_parser.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "util/json_depth.h"
#include "util/json_writer.h"
#include "util/number_format.h"

namespace vorn::query {

namespace {

using nlohmann::json;

ParseError document_error(std::string_view text, std::string message) {
  // The excerpt is at most 40 bytes. When the text is cut, the excerpt backs off while the next
  // byte is a UTF-8 continuation byte, so no character is split: if byte 39 starts a two-byte
  // character, the excerpt keeps 39 bytes.
  std::string_view head = text.substr(0, std::min<size_t>(text.size(), 40));
  if (head.size() < text.size()) {
    while (!head.empty() && (static_cast<unsigned char>(text[head.size()]) & 0xC0) == 0x80) head.remove_suffix(1);
  }
  return ParseError{std::move(message), std::string(head), 1, 1};
}

ParseError plain_error(std::string message) { return ParseError{std::move(message), "", 1, 1}; }

// Appends the compact JSON text of `value`: no spaces, object members in name order, strings
// escaped and numbers written as in every other JSON text of the library. Walks with an
// explicit stack, as documents nest up to kMaxDocumentDepth.
void append_compact_json(std::string& out, const json& value) {
  struct Open {
    const json* container;
    json::const_iterator next;
  };
  // Each entry is an open container and the iterator to its next child; empty containers are
  // closed at once and never pushed.
  std::vector<Open> stack;
  const json* v = &value;
  for (;;) {
    switch (v->type()) {
      case json::value_t::object:
      case json::value_t::array:
        out += v->is_object() ? '{' : '[';
        if (v->empty()) {
          out += v->is_object() ? '}' : ']';
        } else {
          stack.push_back(Open{v, v->cbegin()});
        }
        break;
      case json::value_t::string: append_json_string(out, v->get_ref<const std::string&>()); break;
      case json::value_t::number_integer: out += std::to_string(v->get<int64_t>()); break;
      case json::value_t::number_unsigned: out += std::to_string(v->get<uint64_t>()); break;
      case json::value_t::number_float: {
        const double d = v->get<double>();
        // NaN and infinities have no JSON form and become null.
        if (std::isfinite(d)) {
          append_f64(out, d);
        } else {
          out += "null";
        }
        break;
      }
      case json::value_t::boolean: out += v->get<bool>() ? "true" : "false"; break;
      default: out += "null"; break;  // null; the reader builds no other kind
    }
    // The next value to write, closing every container that is done.
    for (;;) {
      if (stack.empty()) return;
      Open& top = stack.back();
      if (top.next == top.container->cend()) {
        out += top.container->is_object() ? '}' : ']';
        stack.pop_back();
        continue;
      }
      if (top.next != top.container->cbegin()) out += ',';
      if (top.container->is_object()) {
        append_json_string(out, top.next.key());
        out += ':';
      }
      // v is pointed at the child, and the iterator moved past it, before the outer switch writes
      // it. A child container pushed next therefore sits above its parent and is finished first.
      v = &*top.next;
      ++top.next;
      break;
    }
  }
}

std::string compact_json(const json& value) {
  std::string out;
  append_compact_json(out, value);
  return out;
}

std::optional<uint64_t> non_negative_integer(const json* v) {
  if (v == nullptr) return std::nullopt;
  // Negative integers, floats and other types give nothing, so "limit": -1 or 2.5 is ignored
  // rather than reported as an error.
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}

const json* member(const json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Any name but "key" and "timestamp" refers to the value: "price" gives FieldRef::Value.
FieldRef field_of(const std::string& name) {
  if (name == "key") return FieldRef::Key;
  if (name == "timestamp") return FieldRef::Timestamp;
  return FieldRef::Value;
}

std::optional<ComparisonOp> operator_of(const std::string& name) {
  // "$regex" maps to Matches; no operator here yields Like.
  static const std::pair<const char*, ComparisonOp> kOps[] = {
      {"$eq", ComparisonOp::Eq},  {"$ne", ComparisonOp::Ne},   {"$gt", ComparisonOp::Gt},
      {"$gte", ComparisonOp::Ge}, {"$lt", ComparisonOp::Lt},   {"$lte", ComparisonOp::Le},
      {"$in", ComparisonOp::In},  {"$nin", ComparisonOp::NotIn}, {"$regex", ComparisonOp::Matches},
  };
  for (const auto& [n, op] : kOps) {
    if (name == n) return op;
  }
  return std::nullopt;
}

std::optional<AggregateFunction> accumulator_of(const std::string& name) {
  static const std::pair<const char*, AggregateFunction> kFns[] = {
      {"$count", AggregateFunction::Count}, {"$sum", AggregateFunction::Sum},     {"$avg", AggregateFunction::Avg},
      {"$min", AggregateFunction::Min},     {"$max", AggregateFunction::Max},     {"$first", AggregateFunction::First},
      {"$last", AggregateFunction::Last},
  };
  for (const auto& [n, fn] : kFns) {
    if (name == n) return fn;
  }
  return std::nullopt;
}

// The comparisons of one field's operator object, in operator-name order, appended to `out`.
// Errors: "unknown operator: <name>".
std::optional<ParseError> field_conditions(FieldRef field, const json& operators, std::vector<Condition>& out) {
  for (auto it = operators.begin(); it != operators.end(); ++it) {
    std::optional<ComparisonOp> op = operator_of(it.key());
    if (!op) return plain_error("unknown operator: " + it.key());
    const json& operand = it.value();
    ValueFilter filter;
    // A non-array operand of "$in" or "$nin" gives an empty list rather than an error.
    if (*op == ComparisonOp::In || *op == ComparisonOp::NotIn) {
      std::vector<Atom> items;
      if (operand.is_array()) {
        items.reserve(operand.size());
        for (const json& item : operand) items.push_back(json_to_atom(item));
      }
      filter = ValueFilter::of_list(std::move(items));
    } else {
      filter = ValueFilter::of(json_to_atom(operand));
    }
    // For {"$gt": 5, "$lt": 10} this appends two comparisons, Gt Int(5) and Lt Int(10), which the
    // caller joins with the filter's other conditions.
    out.push_back(Condition{Comparison{field, *op, std::move(filter)}});
  }
  return std::nullopt;
}

// A filter object with something in it: only those give a condition.
bool is_filter(const json& v) { return v.is_object() && !v.empty(); }

ParseOutcome<QueryAst> parse_aggregate(const json& stages, std::optional<KeyPattern> from) {
  if (!stages.is_array()) return plain_error("aggregate must be an array of stages");
  AggregateQuery q;
  q.from = std::move(from);
  for (const json& stage : stages) {
    // Stages that are not objects are skipped, and a single stage may carry both "$match" and
    // "$group".
    if (!stage.is_object()) continue;
    if (const json* match = member(stage, "$match")) {
      auto c = parse_filter_to_condition(*match);
      if (!c) return std::move(c).error();
      // Each "$match" replaces the condition of an earlier one, and an empty filter clears it.
      q.where = std::move(*c);
    }
    const json* group = member(stage, "$group");
    if (group == nullptr || !group->is_object()) continue;
    // Only "_id": "$key" groups; any other _id leaves group_by unset.
    if (const json* id = member(*group, "_id"); id != nullptr && id->is_string() && id->get_ref<const std::string&>() == "$key") {
      q.group_by = GroupBy::Key;
    }
    for (const auto& [name, accumulators] : group->items()) {
      if (name == "_id" || !accumulators.is_object() || accumulators.empty()) continue;
      for (const auto& [acc, operand] : accumulators.items()) {
        // Accumulator operands are not read, and unknown accumulator names are skipped: {"total":
        // {"$sum": "$value"}} adds Sum.
        if (auto fn = accumulator_of(acc)) q.functions.push_back(*fn);
      }
    }
  }
  // With no recognized accumulator, the query counts.
  if (q.functions.empty()) q.functions.push_back(AggregateFunction::Count);
  return QueryAst{std::move(q)};
}

}  // namespace

Atom json_to_atom(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return Atom::null();
    // Booleans become Int 1 and 0.
    case json::value_t::boolean: return Atom::from_int(value.get<bool>() ? 1 : 0);
    case json::value_t::number_integer: return Atom::from_int(value.get<int64_t>());
    case json::value_t::number_unsigned: {
      uint64_t u = value.get<uint64_t>();
      // Unsigned values above the int64 maximum become Float: 18446744073709551615 becomes
      // 1.8446744073709552e19.
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Atom::from_float(static_cast<double>(u));
      return Atom::from_int(static_cast<int64_t>(u));
    }
    case json::value_t::number_float: return Atom::from_float(value.get<double>());
    case json::value_t::string: return Atom::from_text(value.get<std::string>());
    // Arrays and objects become Text holding their compact JSON: [1, 2] becomes Text "[1,2]".
    default: return Atom::from_text(compact_json(value));
  }
}

ParseOutcome<std::optional<Condition>> parse_filter_to_condition(const json& value) {
  // Walks the nested filters with an explicit stack (documents nest up to kMaxDocumentDepth):
  // a Filter frame collects the conditions of one filter object's members, a List frame those
  // of the elements of a "$and" / "$or" array. A finished frame hands its result to the member
  // or element of its parent that opened it.
  struct Frame {
    enum class Kind : uint8_t { Filter, List } kind;
    Logical::Op op;  // List: And or Or
    json::const_iterator next, end;
    std::vector<Condition> conditions;
  };
  // A non-object or empty filter gives no condition.
  if (!is_filter(value)) return std::optional<Condition>();
  std::vector<Frame> stack;
  stack.push_back(Frame{Frame::Kind::Filter, Logical::Op::And, value.cbegin(), value.cend(), {}});
  for (;;) {
    // top is taken afresh on each pass, because push_back may move the frames and leave an older
    // reference dangling.
    Frame& top = stack.back();
    if (top.next != top.end) {
      const json& v = *top.next;
      if (top.kind == Frame::Kind::List) {
        // An element that gives no condition is left out.
        if (is_filter(v)) {
          stack.push_back(Frame{Frame::Kind::Filter, Logical::Op::And, v.cbegin(), v.cend(), {}});
          continue;  // `top` is advanced when the element's frame is done
        }
        ++top.next;
        continue;
      }
      const std::string& name = top.next.key();
      // A "$and" or "$or" whose value is not an array, and a "$not" whose value is not a non-empty
      // object, fall through and are skipped.
      if (name == "$and" || name == "$or") {
        if (v.is_array()) {
          stack.push_back(Frame{Frame::Kind::List, name == "$and" ? Logical::Op::And : Logical::Op::Or, v.cbegin(), v.cend(), {}});
          continue;
        }
      } else if (name == "$not") {
        if (is_filter(v)) {
          stack.push_back(Frame{Frame::Kind::Filter, Logical::Op::Not, v.cbegin(), v.cend(), {}});
          continue;
        }
      } else if (v.is_object()) {
        if (std::optional<ParseError> e = field_conditions(field_of(name), v, top.conditions)) return std::move(*e);
      } else {
        // A plain value is an equality: {"key": "a"} gives cmp(Key Eq Text(a)).
        top.conditions.push_back(Condition{Comparison{field_of(name), ComparisonOp::Eq, ValueFilter::of(json_to_atom(v))}});
      }
      ++top.next;
      continue;
    }

    // The frame is done: its result goes to the member or element that opened it.
    std::optional<Condition> result;
    // A list always gives a logical node, even with zero or one child: "$and": [] gives and().
    if (top.kind == Frame::Kind::List) {
      result = make_logical(top.op, std::move(top.conditions));
    } else if (top.conditions.size() == 1) {
      result = std::move(top.conditions[0]);
    } else if (!top.conditions.empty()) {
      result = make_logical(Logical::Op::And, std::move(top.conditions));
    }
    // This is read before pop_back, which destroys the frame top refers to. For {"$not": {"value":
    // {"$gt": 5}}}, the inner frame yields cmp(Value Gt Int(5)), which is wrapped here into
    // not(...) and returned alone by the outer frame.
    const bool negated = top.kind == Frame::Kind::Filter && top.op == Logical::Op::Not;
    stack.pop_back();
    if (stack.empty()) return result;
    Frame& parent = stack.back();
    if (result) {
      if (negated) {
        std::vector<Condition> one;
        one.push_back(std::move(*result));
        result = make_logical(Logical::Op::Not, std::move(one));
      }
      parent.conditions.push_back(std::move(*result));
    }
    ++parent.next;
  }
}

ParseOutcome<QueryAst> parse_emq(std::string_view text) {
  // Depth is checked on the raw text before the parser runs, so a deeply nested document is
  // rejected without being parsed.
  if (json_nested_deeper_than(text, kMaxDocumentDepth)) {
    return document_error(text, "invalid JSON: nesting deeper than " + std::to_string(kMaxDocumentDepth));
  }
  json doc;
  try {
    doc = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    return document_error(text, std::string("invalid JSON: ") + e.what());
  }
  if (!doc.is_object()) return document_error(text, "EMQ document must be a JSON object");

  const json empty_filter = json::object();
  const json* filter = member(doc, "filter");
  // A missing filter counts as an empty one: it yields no condition and appears as "{}" in a
  // DocumentQuery.
  if (filter == nullptr) filter = &empty_filter;
  const json* projection = member(doc, "projection");
  const json* sort = member(doc, "sort");
  std::optional<uint64_t> limit = non_negative_integer(member(doc, "limit"));
  std::optional<uint64_t> skip = non_negative_integer(member(doc, "skip"));
  std::optional<KeyPattern> from;
  // A "from" that is not a string is ignored.
  if (const json* f = member(doc, "from"); f != nullptr && f->is_string()) {
    from = classify_key_pattern(f->get_ref<const std::string&>());
  }

  // When "aggregate" is present, filter, sort, projection, limit and skip are not read.
  if (const json* stages = member(doc, "aggregate")) return parse_aggregate(*stages, std::move(from));

  // The filter is parsed even when the result is a DocumentQuery, so an unknown operator is an
  // error in both shapes.
  auto where = parse_filter_to_condition(*filter);
  if (!where) return std::move(where).error();
  if (!from && sort == nullptr) {
    DocumentQuery d;
    d.limit = limit;
    d.skip = skip;
    d.filter = compact_json(*filter);
    if (projection != nullptr) d.projection = compact_json(*projection);
    return QueryAst{std::move(d)};
  }
  SelectQuery q;
  q.from = std::move(from);
  q.where = std::move(*where);
  q.projections = {Projection::All};
  q.limit = limit;
  q.offset = skip;
  if (sort != nullptr && sort->is_object() && !sort->empty()) {
    // Only the first sort member by name is used: {"value": 1, "key": -1} orders by key,
    // descending.
    auto first = sort->items().begin();
    const json& direction = first.value();
    // Only a signed integer -1 sorts descending; 1, -1.0 or "desc" sort ascending.
    bool descending = direction.is_number_integer() && !direction.is_number_unsigned() && direction.get<int64_t>() == -1;
    q.order_by = std::make_pair(field_of(first.key()), descending);
  }
  return QueryAst{std::move(q)};
}

}  // namespace vorn::query
