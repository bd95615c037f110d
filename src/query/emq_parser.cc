#include "query/emq_parser.h"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace vorn::query {

namespace {

using nlohmann::json;

ParseError document_error(std::string_view text, std::string message) {
  std::string_view head = text.substr(0, std::min<size_t>(text.size(), 40));
  if (head.size() < text.size()) {
    while (!head.empty() && (static_cast<unsigned char>(text[head.size()]) & 0xC0) == 0x80) head.remove_suffix(1);
  }
  return ParseError{std::move(message), std::string(head), 1, 1};
}

ParseError plain_error(std::string message) { return ParseError{std::move(message), "", 1, 1}; }

// The deepest nesting of arrays and objects in `text`, counting outside strings only; stops
// counting once past `limit`.
size_t nesting_depth(std::string_view text, size_t limit) {
  size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

std::optional<uint64_t> non_negative_integer(const json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}

const json* member(const json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

FieldRef field_of(const std::string& name) {
  if (name == "key") return FieldRef::Key;
  if (name == "timestamp") return FieldRef::Timestamp;
  return FieldRef::Value;
}

std::optional<ComparisonOp> operator_of(const std::string& name) {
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

// The conditions of the elements of a "$and" / "$or" array, leaving out those that give none.
ParseOutcome<std::optional<Condition>> logical_list(Logical::Op op, const json& items) {
  std::vector<Condition> children;
  for (const json& item : items) {
    auto c = parse_filter_to_condition(item);
    if (!c) return std::move(c).error();
    if (*c) children.push_back(std::move(**c));
  }
  return std::optional<Condition>(make_logical(op, std::move(children)));
}

ParseOutcome<QueryAst> parse_aggregate(const json& stages, std::optional<KeyPattern> from) {
  if (!stages.is_array()) return plain_error("aggregate must be an array of stages");
  AggregateQuery q;
  q.from = std::move(from);
  for (const json& stage : stages) {
    if (!stage.is_object()) continue;
    if (const json* match = member(stage, "$match")) {
      auto c = parse_filter_to_condition(*match);
      if (!c) return std::move(c).error();
      q.where = std::move(*c);
    }
    const json* group = member(stage, "$group");
    if (group == nullptr || !group->is_object()) continue;
    if (const json* id = member(*group, "_id"); id != nullptr && id->is_string() && id->get_ref<const std::string&>() == "$key") {
      q.group_by = GroupBy::Key;
    }
    for (const auto& [name, accumulators] : group->items()) {
      if (name == "_id" || !accumulators.is_object() || accumulators.empty()) continue;
      for (const auto& [acc, operand] : accumulators.items()) {
        if (auto fn = accumulator_of(acc)) q.functions.push_back(*fn);
      }
    }
  }
  if (q.functions.empty()) q.functions.push_back(AggregateFunction::Count);
  return QueryAst{std::move(q)};
}

}  // namespace

Atom json_to_atom(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return Atom::null();
    case json::value_t::boolean: return Atom::from_int(value.get<bool>() ? 1 : 0);
    case json::value_t::number_integer: return Atom::from_int(value.get<int64_t>());
    case json::value_t::number_unsigned: {
      uint64_t u = value.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Atom::from_float(static_cast<double>(u));
      return Atom::from_int(static_cast<int64_t>(u));
    }
    case json::value_t::number_float: return Atom::from_float(value.get<double>());
    case json::value_t::string: return Atom::from_text(value.get<std::string>());
    default: return Atom::from_text(value.dump());
  }
}

ParseOutcome<std::optional<Condition>> parse_filter_to_condition(const json& value) {
  if (!value.is_object() || value.empty()) return std::optional<Condition>();
  std::vector<Condition> conditions;
  for (const auto& [name, v] : value.items()) {
    if (name == "$and" || name == "$or") {
      if (!v.is_array()) continue;
      auto c = logical_list(name == "$and" ? Logical::Op::And : Logical::Op::Or, v);
      if (!c) return std::move(c).error();
      conditions.push_back(std::move(**c));
    } else if (name == "$not") {
      auto c = parse_filter_to_condition(v);
      if (!c) return std::move(c).error();
      if (*c) {
        std::vector<Condition> one;
        one.push_back(std::move(**c));
        conditions.push_back(make_logical(Logical::Op::Not, std::move(one)));
      }
    } else if (v.is_object()) {
      FieldRef field = field_of(name);
      for (const auto& [op_name, operand] : v.items()) {
        std::optional<ComparisonOp> op = operator_of(op_name);
        if (!op) return plain_error("unknown operator: " + op_name);
        ValueFilter filter;
        if (*op == ComparisonOp::In || *op == ComparisonOp::NotIn) {
          std::vector<Atom> items;
          if (operand.is_array()) {
            for (const json& item : operand) items.push_back(json_to_atom(item));
          }
          filter = ValueFilter::of_list(std::move(items));
        } else {
          filter = ValueFilter::of(json_to_atom(operand));
        }
        conditions.push_back(Condition{Comparison{field, *op, std::move(filter)}});
      }
    } else {
      conditions.push_back(Condition{Comparison{field_of(name), ComparisonOp::Eq, ValueFilter::of(json_to_atom(v))}});
    }
  }
  if (conditions.empty()) return std::optional<Condition>();
  if (conditions.size() == 1) return std::optional<Condition>(std::move(conditions[0]));
  return std::optional<Condition>(make_logical(Logical::Op::And, std::move(conditions)));
}

ParseOutcome<QueryAst> parse_emq(std::string_view text) {
  if (nesting_depth(text, kMaxDocumentDepth) > kMaxDocumentDepth) {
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
  if (filter == nullptr) filter = &empty_filter;
  const json* projection = member(doc, "projection");
  const json* sort = member(doc, "sort");
  std::optional<uint64_t> limit = non_negative_integer(member(doc, "limit"));
  std::optional<uint64_t> skip = non_negative_integer(member(doc, "skip"));
  std::optional<KeyPattern> from;
  if (const json* f = member(doc, "from"); f != nullptr && f->is_string()) {
    from = classify_key_pattern(f->get_ref<const std::string&>());
  }

  if (const json* stages = member(doc, "aggregate")) return parse_aggregate(*stages, std::move(from));

  auto where = parse_filter_to_condition(*filter);
  if (!where) return std::move(where).error();
  if (!from && sort == nullptr) {
    DocumentQuery d;
    d.limit = limit;
    d.skip = skip;
    d.filter = filter->dump();
    if (projection != nullptr) d.projection = projection->dump();
    return QueryAst{std::move(d)};
  }
  SelectQuery q;
  q.from = std::move(from);
  q.where = std::move(*where);
  q.projections = {Projection::All};
  q.limit = limit;
  q.offset = skip;
  if (sort != nullptr && sort->is_object() && !sort->empty()) {
    auto first = sort->items().begin();
    const json& direction = first.value();
    bool descending = direction.is_number_integer() && !direction.is_number_unsigned() && direction.get<int64_t>() == -1;
    q.order_by = std::make_pair(field_of(first.key()), descending);
  }
  return QueryAst{std::move(q)};
}

}  // namespace vorn::query
