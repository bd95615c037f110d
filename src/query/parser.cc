#include "query/parser.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace vorn::query {

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Byte length of the Unicode white-space character starting at `s[i]`, or 0.
size_t space_at(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  size_t left = s.size() - i;
  if (c == 0xC2 && left >= 2 && (at(i + 1) == 0x85 || at(i + 1) == 0xA0)) return 2;
  if (left < 3) return 0;
  unsigned char b = at(i + 1), d = at(i + 2);
  if (c == 0xE1 && b == 0x9A && d == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b == 0x80 && ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF)) return 3;
  if (c == 0xE2 && b == 0x81 && d == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b == 0x80 && d == 0x80) return 3;  // U+3000
  return 0;
}

// `s` without leading Unicode white space; `removed` gets the number of bytes taken off.
std::string_view trim_start(std::string_view s, size_t* removed) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n = space_at(s, i);
    if (n == 0) break;
    i += n;
  }
  if (removed) *removed = i;
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  for (;;) {
    size_t n = 0;
    if (!s.empty() && space_at(s, s.size() - 1) == 1) {
      n = 1;
    } else if (s.size() >= 2 && space_at(s, s.size() - 2) == 2) {
      n = 2;
    } else if (s.size() >= 3 && space_at(s, s.size() - 3) == 3) {
      n = 3;
    }
    if (n == 0) return s;
    s.remove_suffix(n);
  }
}

// `s` cut to at most `max` bytes, ending at a character boundary.
std::string_view cut_at_boundary(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t end = max;
  while (end > 0 && is_continuation(static_cast<unsigned char>(s[end]))) --end;
  return s.substr(0, end);
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of a decimal number that the standard conversion reports as out of range: infinity
// when its first significant digit stands at a positive power of ten, zero otherwise (the
// number is then too small for the smallest subnormal). `mantissa` is the digits with an
// optional point; `exponent` is empty or "e", an optional sign and digits.
double beyond_range(std::string_view mantissa, std::string_view exponent) {
  // Decimal exponent of the first significant digit, saturated far beyond any double's range.
  constexpr int64_t kFar = int64_t{1} << 40;
  int64_t lead = 0;
  size_t point = mantissa.find('.');
  if (point == std::string_view::npos) point = mantissa.size();
  size_t first = mantissa.find_first_not_of("0.");
  if (first == std::string_view::npos) return 0.0;
  lead = first < point ? static_cast<int64_t>(point - first) - 1 : -static_cast<int64_t>(first - point);
  int64_t e = 0;
  bool negative = false;
  if (!exponent.empty()) {
    size_t k = 1;
    if (exponent[k] == '+' || exponent[k] == '-') negative = exponent[k++] == '-';
    for (; k < exponent.size(); ++k) e = std::min(kFar, e * 10 + (exponent[k] - '0'));
  }
  if (negative) e = -e;
  return lead + e > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

const char* const kTag = "Tag";
const char* const kMultiSpace = "MultiSpace";
const char* const kFloat = "Float";
const char* const kDepth = "Depth";

// Recursive descent over one statement text. Every parse function either succeeds and leaves
// pos_ after what it consumed, or fails, leaves pos_ where it started and records the failure
// (position and kind). A hard failure (an exponent without digits, nesting beyond the bound)
// sets hard_ and ends every choice above it.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  std::optional<QueryAst> statement() {
    if (auto a = aggregate_form()) return QueryAst{std::move(*a)};
    if (hard_) return std::nullopt;
    if (auto s = projection_form()) return QueryAst{std::move(*s)};
    return std::nullopt;
  }

  size_t pos() const { return pos_; }
  size_t fail_pos() const { return fail_pos_; }
  const char* fail_kind() const { return fail_kind_; }

 private:
  bool fail(size_t at, const char* kind) {
    fail_pos_ = at;
    fail_kind_ = kind;
    return false;
  }
  void hard_fail(size_t at, const char* kind) {
    fail(at, kind);
    hard_ = true;
  }

  std::string_view rest() const { return s_.substr(pos_); }

  bool keyword(std::string_view word) {
    std::string_view r = rest();
    if (r.size() < word.size()) return fail(pos_, kTag);
    for (size_t i = 0; i < word.size(); ++i) {
      if (lower(r[i]) != lower(word[i])) return fail(pos_, kTag);
    }
    pos_ += word.size();
    return true;
  }

  bool symbol(std::string_view sym) {
    if (!rest().starts_with(sym)) return fail(pos_, kTag);
    pos_ += sym.size();
    return true;
  }

  void ws0() {
    while (pos_ < s_.size() && is_ws(s_[pos_])) ++pos_;
  }

  bool ws1() {
    if (pos_ >= s_.size() || !is_ws(s_[pos_])) return fail(pos_, kMultiSpace);
    ws0();
    return true;
  }

  // Runs `steps` (a callable returning bool); on failure restores the position.
  template <class F>
  bool attempt(F&& steps) {
    size_t start = pos_;
    if (steps()) return true;
    pos_ = start;
    return false;
  }

  std::optional<std::string> quoted() {
    for (char q : {'"', '\''}) {
      if (pos_ < s_.size() && s_[pos_] == q) {
        size_t close = s_.find(q, pos_ + 1);
        if (close != std::string_view::npos && close > pos_ + 1) {
          std::string text(s_.substr(pos_ + 1, close - pos_ - 1));
          pos_ = close + 1;
          return text;
        }
      }
    }
    fail(pos_, kTag);
    return std::nullopt;
  }

  std::optional<double> number() {
    size_t start = pos_;
    size_t i = pos_;
    bool negative = false;
    if (i < s_.size() && (s_[i] == '+' || s_[i] == '-')) negative = s_[i++] == '-';
    size_t mantissa = i;
    size_t int_digits = 0, frac_digits = 0;
    while (i < s_.size() && is_digit(s_[i])) ++i, ++int_digits;
    bool ok = int_digits > 0;
    if (ok) {
      if (i < s_.size() && s_[i] == '.') {
        ++i;
        while (i < s_.size() && is_digit(s_[i])) ++i, ++frac_digits;
      }
    } else if (i < s_.size() && s_[i] == '.') {
      ++i;
      while (i < s_.size() && is_digit(s_[i])) ++i, ++frac_digits;
      ok = frac_digits > 0;
    }
    if (ok) {
      size_t exponent_at = i;
      if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
        ++i;
        if (i < s_.size() && (s_[i] == '+' || s_[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < s_.size() && is_digit(s_[i])) ++i, ++exp_digits;
        if (exp_digits == 0) {
          hard_fail(i, kFloat);
          return std::nullopt;
        }
      } else {
        exponent_at = i;
      }
      std::string_view digits = s_.substr(mantissa, i - mantissa);
      double value = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (ec == std::errc::result_out_of_range) {
        value = beyond_range(s_.substr(mantissa, exponent_at - mantissa), s_.substr(exponent_at, i - exponent_at));
      } else if (ec != std::errc() || end != digits.data() + digits.size()) {
        return fail(start, kFloat), std::nullopt;
      }
      pos_ = i;
      return negative ? -value : value;
    }
    pos_ = start;
    if (keyword("nan")) return std::numeric_limits<double>::quiet_NaN();
    if (keyword("inf")) return std::numeric_limits<double>::infinity();
    return std::nullopt;
  }

  std::optional<int64_t> integer() {
    size_t i = pos_;
    bool negative = i < s_.size() && s_[i] == '-';
    if (negative) ++i;
    size_t first = i;
    while (i < s_.size() && is_digit(s_[i])) ++i;
    if (i == first) {
      fail(pos_, kTag);
      return std::nullopt;
    }
    int64_t value = 0;
    auto [end, ec] = std::from_chars(s_.data() + first, s_.data() + i, value);
    if (ec != std::errc()) value = 0;
    pos_ = i;
    // Wraps like two's complement; only the bit pattern is kept.
    return negative ? static_cast<int64_t>(0 - static_cast<uint64_t>(value)) : value;
  }

  std::optional<FieldRef> field_ref() {
    if (keyword("timestamp")) return FieldRef::Timestamp;
    if (keyword("key")) return FieldRef::Key;
    if (keyword("value")) return FieldRef::Value;
    return std::nullopt;
  }

  std::optional<ComparisonOp> comparison_op() {
    static constexpr std::pair<std::string_view, ComparisonOp> kSymbols[] = {
        {">=", ComparisonOp::Ge}, {"<=", ComparisonOp::Le}, {"!=", ComparisonOp::Ne}, {"<>", ComparisonOp::Ne},
        {"==", ComparisonOp::Eq}, {"=", ComparisonOp::Eq},  {">", ComparisonOp::Gt},  {"<", ComparisonOp::Lt},
    };
    for (const auto& [sym, op] : kSymbols) {
      if (symbol(sym)) return op;
    }
    if (keyword("NOT IN")) return ComparisonOp::NotIn;
    if (keyword("IN")) return ComparisonOp::In;
    if (keyword("LIKE")) return ComparisonOp::Like;
    return std::nullopt;
  }

  std::optional<Atom> literal() {
    if (auto text = quoted()) return Atom::from_text(std::move(*text));
    if (auto n = number()) return Atom::from_float(*n);
    if (hard_) return std::nullopt;
    if (keyword("NULL")) return Atom::null();
    return std::nullopt;
  }

  // One open parenthesis of a condition (or the condition itself, at the bottom of the stack)
  // while the condition parser works through it without recursion.
  struct Group {
    size_t open_pos = 0;             // where the "(" stands; a failed group gives back from here
    std::vector<Condition> ors;      // the finished and-conditions, in text order
    std::vector<Condition> ands;     // the finished unary conditions of the current and-condition
    size_t nots = 0;                 // NOT prefixes read before the current unary condition
    size_t separator_pos = 0;        // where the separator before the current operand began
    enum class Separator : uint8_t { None, And, Or } separator = Separator::None;
  };

 public:
  // condition  := and (ws1 OR ws1 and)*        and := unary (ws1 AND ws1 unary)*
  // unary      := NOT ws1 unary | "(" ws0 condition ws0 ")" | a leaf condition
  // Runs as a loop over an explicit stack of open parentheses, so that the deepest accepted
  // nesting needs no more machine stack than a flat condition. A repetition ends at the first
  // separator not followed by a valid operand, which is left unconsumed; NOT and "(" never
  // fall back to the leaf alternatives, which cannot begin with either.
  std::optional<Condition> condition() {
    std::vector<Group> groups(1);
    groups.back().open_pos = pos_;
    size_t depth = 0;  // open NOT prefixes and parentheses: the nesting of the next unary
    std::optional<Condition> done;  // a unary condition just finished, or nothing after a failure

    for (;;) {
      Group* g = &groups.back();
      // Start of a unary condition.
      if (depth >= kMaxQueryDepth) {
        hard_fail(pos_, kDepth);
        return std::nullopt;
      }
      const size_t start = pos_;
      if (keyword("NOT") && ws1()) {
        ++g->nots;
        ++depth;
        continue;
      }
      pos_ = start;
      if (symbol("(")) {
        ws0();
        groups.emplace_back().open_pos = start;
        ++depth;
        continue;
      }
      pos_ = start;
      done = leaf_condition();
      if (hard_) return std::nullopt;

      // Unwind: finish unary conditions and groups until one asks for a new operand.
      for (;;) {
        g = &groups.back();
        depth -= g->nots;
        if (done) {
          for (; g->nots > 0; --g->nots) {
            std::vector<Condition> one;
            one.push_back(std::move(*done));
            done = make_logical(Logical::Op::Not, std::move(one));
          }
          g->ands.push_back(std::move(*done));
          if (separator(g, "AND", Group::Separator::And)) break;
        } else {
          g->nots = 0;
          if (g->separator == Group::Separator::None) {
            // The first operand of the group failed: so does the group.
            if (groups.size() == 1) return std::nullopt;
            pos_ = g->open_pos;
            groups.pop_back();
            --depth;
            continue;
          }
          pos_ = g->separator_pos;
          if (g->separator == Group::Separator::Or) {
            done = finish(g);
            if (!close_group(groups, depth, done)) return done;
            continue;
          }
        }
        // The and-condition is complete.
        g->ors.push_back(g->ands.size() == 1 ? std::move(g->ands[0]) : make_logical(Logical::Op::And, std::move(g->ands)));
        g->ands.clear();
        if (separator(g, "OR", Group::Separator::Or)) break;
        done = finish(g);
        if (!close_group(groups, depth, done)) return done;
      }
    }
  }

 private:
  // ws1 word ws1 before a further operand; on a mismatch the position is given back.
  bool separator(Group* g, std::string_view word, Group::Separator kind) {
    const size_t save = pos_;
    if (ws1() && keyword(word) && ws1()) {
      g->separator_pos = save;
      g->separator = kind;
      return true;
    }
    pos_ = save;
    return false;
  }

  // The group's condition once its or-list is complete.
  static std::optional<Condition> finish(Group* g) {
    if (g->ors.size() == 1) return std::move(g->ors[0]);
    return make_logical(Logical::Op::Or, std::move(g->ors));
  }

  // Closes the innermost group around `inner`, its finished condition: true when an enclosing
  // group takes the outcome (in `inner`: the group's condition, or nothing when its ")" is
  // missing); false at the bottom of the stack, where `inner` is the whole condition.
  bool close_group(std::vector<Group>& groups, size_t& depth, std::optional<Condition>& inner) {
    if (groups.size() == 1) return false;
    const size_t open_pos = groups.back().open_pos;
    groups.pop_back();
    --depth;
    ws0();
    if (!symbol(")")) {
      pos_ = open_pos;
      inner.reset();
    }
    return true;
  }

  // The unary alternatives that hold no further condition, in their order of trial.
  std::optional<Condition> leaf_condition() {
    const size_t start = pos_;
    std::optional<Condition> out;
    // Each alternative starts at `start`; a failing one leaves the position there.
    auto next = [&]() {
      pos_ = start;
      return !hard_;
    };

    if (keyword("FRESHNESS")) {
      ws0();
      if (auto op = comparison_op()) {
        ws0();
        if (auto n = number()) return Condition{Freshness{Freshness::Kind::Threshold, *op, *n}};
      }
    }
    if (!next()) return std::nullopt;
    if (keyword("FRESH")) return Condition{Freshness{Freshness::Kind::Fresh, ComparisonOp::Eq, 0}};
    if (keyword("STALE")) return Condition{Freshness{Freshness::Kind::Stale, ComparisonOp::Eq, 0}};

    if (anomaly(out)) return out;
    if (!next()) return std::nullopt;

    if (keyword("timestamp") && ws1() && keyword("BETWEEN") && ws1()) {
      if (auto lo = integer()) {
        if (ws1() && keyword("AND") && ws1()) {
          if (auto hi = integer()) {
            return Condition{TimeRange{static_cast<uint64_t>(*lo), static_cast<uint64_t>(*hi)}};
          }
        }
      }
    }
    if (!next()) return std::nullopt;

    if (auto field = field_ref()) {
      ws0();
      if (auto op = comparison_op()) {
        ws0();
        if (auto lit = literal()) return Condition{Comparison{*field, *op, ValueFilter::of(std::move(*lit))}};
      }
    }
    pos_ = start;
    return std::nullopt;
  }

  bool anomaly(std::optional<Condition>& out) {
    return attempt([&] {
      if (!keyword("ANOMALY")) return false;
      ws0();
      if (!symbol("(")) return false;
      ws0();
      if (!keyword("value")) return false;
      ws0();
      if (!symbol(",")) return false;
      ws0();
      Anomaly::Method method;
      if (keyword("ZSCORE")) {
        method = Anomaly::Method::ZScore;
      } else if (keyword("IQR")) {
        method = Anomaly::Method::Iqr;
      } else {
        return false;
      }
      ws0();
      if (!symbol("(")) return false;
      auto n = number();
      if (!n || !symbol(")")) return false;
      ws0();
      if (!symbol(")")) return false;
      out = Condition{Anomaly{method, *n}};
      return true;
    });
  }

  // ws0 "," ws0 before a further list item; restored when the item does not follow.
  template <class Item>
  bool separated_item(Item&& item) {
    return attempt([&] {
      ws0();
      if (!symbol(",")) return false;
      ws0();
      return item();
    });
  }

  std::optional<AggregateFunction> aggregate_item() {
    static constexpr std::pair<std::string_view, AggregateFunction> kNames[] = {
        {"COUNT", AggregateFunction::Count}, {"SUM", AggregateFunction::Sum},     {"AVG", AggregateFunction::Avg},
        {"MIN", AggregateFunction::Min},     {"MAX", AggregateFunction::Max},     {"FIRST", AggregateFunction::First},
        {"LAST", AggregateFunction::Last},
    };
    for (const auto& [name, fn] : kNames) {
      if (keyword(name)) {
        attempt([&] {
          ws0();
          if (!symbol("(")) return false;
          size_t close = s_.find(')', pos_);
          if (close == std::string_view::npos || close == pos_) return fail(pos_, kTag);
          pos_ = close + 1;
          return true;
        });
        return fn;
      }
    }
    return std::nullopt;
  }

  std::optional<Projection> select_item() {
    if (symbol("*")) return Projection::All;
    if (keyword("timestamp")) return Projection::Timestamp;
    if (keyword("key")) return Projection::Key;
    if (keyword("value")) return Projection::Value;
    return std::nullopt;
  }

  template <class T, class Item>
  bool item_list(std::vector<T>& out, Item&& item) {
    auto first = item();
    if (!first) return false;
    out.push_back(*first);
    for (;;) {
      std::optional<T> next;
      if (!separated_item([&] {
            next = item();
            return next.has_value();
          })) {
        break;
      }
      out.push_back(*next);
    }
    return true;
  }

  void from_clause(std::optional<KeyPattern>& from) {
    attempt([&] {
      if (!(ws1() && keyword("FROM") && ws1())) return false;
      auto text = quoted();
      if (!text) return false;
      from = classify_key_pattern(*text);
      return true;
    });
  }

  // False on a hard failure.
  bool where_clause(std::optional<Condition>& where) {
    attempt([&] {
      if (!(ws1() && keyword("WHERE") && ws1())) return false;
      auto c = condition();
      if (!c) return false;
      where = std::move(*c);
      return true;
    });
    return !hard_;
  }

  void group_clause(std::optional<GroupBy>& group) {
    attempt([&] {
      if (!(ws1() && keyword("GROUP") && ws1() && keyword("BY") && ws1())) return false;
      static constexpr std::pair<std::string_view, GroupBy> kGroups[] = {
          {"key", GroupBy::Key},   {"MINUTE", GroupBy::Minute}, {"HOUR", GroupBy::Hour},
          {"DAY", GroupBy::Day},   {"WEEK", GroupBy::Week},     {"MONTH", GroupBy::Month},
      };
      for (const auto& [name, g] : kGroups) {
        if (keyword(name)) {
          group = g;
          return true;
        }
      }
      return false;
    });
  }

  void order_clause(std::optional<std::pair<FieldRef, bool>>& order) {
    attempt([&] {
      if (!(ws1() && keyword("ORDER") && ws1() && keyword("BY") && ws1())) return false;
      auto field = field_ref();
      if (!field) return false;
      bool descending = false;
      attempt([&] {
        if (!ws1()) return false;
        if (keyword("ASC")) return true;
        if (keyword("DESC")) return descending = true;
        return false;
      });
      order = std::make_pair(*field, descending);
      return true;
    });
  }

  void integer_clause(std::string_view word, std::optional<uint64_t>& out) {
    attempt([&] {
      if (!(ws1() && keyword(word) && ws1())) return false;
      auto n = integer();
      if (!n) return false;
      out = static_cast<uint64_t>(*n);
      return true;
    });
  }

  std::optional<AggregateQuery> aggregate_form() {
    pos_ = 0;
    AggregateQuery q;
    if (!(keyword("SELECT") && ws1())) return std::nullopt;
    if (!item_list(q.functions, [&] { return aggregate_item(); })) return std::nullopt;
    from_clause(q.from);
    if (!where_clause(q.where)) return std::nullopt;
    group_clause(q.group_by);
    order_clause(q.order_by);
    integer_clause("LIMIT", q.limit);
    ws0();
    return q;
  }

  std::optional<SelectQuery> projection_form() {
    pos_ = 0;
    SelectQuery q;
    if (!(keyword("SELECT") && ws1())) return std::nullopt;
    if (!item_list(q.projections, [&] { return select_item(); })) return std::nullopt;
    from_clause(q.from);
    if (!where_clause(q.where)) return std::nullopt;
    order_clause(q.order_by);
    integer_clause("LIMIT", q.limit);
    integer_clause("OFFSET", q.offset);
    ws0();
    return q;
  }

  std::string_view s_;
  size_t pos_ = 0;
  size_t fail_pos_ = 0;
  const char* fail_kind_ = kTag;
  bool hard_ = false;
};

bool is_explain_prefix(std::string_view s) {
  if (s.size() <= 7) return false;
  static constexpr std::string_view kWord = "explain";
  for (size_t i = 0; i < kWord.size(); ++i) {
    if (lower(s[i]) != kWord[i]) return false;
  }
  char c = s[7];
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

}  // namespace

ParseError make_error(std::string_view text, size_t position, std::string message) {
  position = std::min(position, text.size());
  ParseError e;
  e.message = std::move(message);
  std::string_view before = text.substr(0, position);
  e.line = 1;
  for (char c : before) e.line += c == '\n';
  size_t last_lf = before.rfind('\n');
  e.column = last_lf == std::string_view::npos ? position + 1 : position - last_lf;
  size_t start = position < 10 ? 0 : position - 10;
  while (start > 0 && start < text.size() && is_continuation(static_cast<unsigned char>(text[start]))) --start;
  e.snippet = std::string(cut_at_boundary(text.substr(start), 40));
  return e;
}

ParseOutcome<QueryAst> parse_eql(std::string_view text) {
  size_t explains = 0;
  for (;;) {
    size_t base = 0;
    std::string_view statement = trim_end(trim_start(text, &base));
    if (statement.empty()) return ParseError{"empty query", "", 1, 1};
    if (is_explain_prefix(statement)) {
      if (++explains > kMaxQueryDepth) return make_error(text, base, "query nested too deeply");
      // The remainder is parsed as a query of its own: errors refer to it, not to `text`.
      text = trim_start(statement.substr(7), nullptr);
      continue;
    }
    Parser parser(statement);
    std::optional<QueryAst> ast = parser.statement();
    if (!ast) {
      if (std::string_view(parser.fail_kind()) == kDepth) {
        return make_error(text, base + parser.fail_pos(), "query nested too deeply");
      }
      return make_error(text, base + parser.fail_pos(), std::string("parse error: ") + parser.fail_kind());
    }
    if (parser.pos() < statement.size()) {
      std::string_view rest = statement.substr(parser.pos());
      return make_error(text, base + parser.pos(),
                        "unexpected trailing input: '" + std::string(cut_at_boundary(rest, 30)) + "'");
    }
    for (size_t i = 0; i < explains; ++i) {
      QueryAst outer{ExplainQuery{std::make_unique<QueryAst>(std::move(*ast))}};
      ast = std::move(outer);
    }
    return std::move(*ast);
  }
}

}  // namespace vorn::query
