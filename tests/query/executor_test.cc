// The executor over a real log database: scans, filters, aggregates, order and paging.
#include "query/executor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "query/parser.h"
#include "query/result_json.h"
#include "testutil.h"
#include "util/json_writer.h"

namespace vorn::query {
namespace {

using vorn::testing::TempDir;

// One EQL query and the rows() text it must produce.
struct Case {
  const char* eql;
  const char* want;
};

// Each test opens a fresh database file in its own TempDir. dir_ is declared before db_, and
// members are destroyed in reverse order, so the database goes before its directory object.
class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = VornDB::with_config(dir_.file("q.db"), DbConfig{});
    ASSERT_TRUE(db);
    db_ = std::move(*db);
  }

  // A failed ASSERT here returns only from put; the test goes on, already marked failed.
  void put(const std::string& key, const Atom& value) { ASSERT_TRUE(db_->append(key, value)); }

  // Parse, plan and execute in turn. ASSERT cannot be used in a function that returns a value, so
  // each stage uses EXPECT and returns an empty QueryResult on failure, which makes the caller's
  // checks fail rather than crash.
  QueryResult run(std::string_view eql) {
    ParseOutcome<QueryAst> ast = parse_eql(eql);
    EXPECT_TRUE(ast) << eql;
    if (!ast) return {};
    QueryOutcome<QueryPlan> plan = QueryPlan::from_ast(*ast);
    EXPECT_TRUE(plan);
    if (!plan) return {};
    QueryOutcome<QueryResult> result = QueryExecutor(*db_).execute(std::move(*plan));
    EXPECT_TRUE(result);
    return result ? std::move(*result) : QueryResult{};
  }

  // "key=value" of every row, in result order, as one text.
  std::string rows(std::string_view eql, bool sorted = true) {
    // Sorting makes the text independent of scan order; it is bytewise, so user1x sorts before
    // user= ('1' is 0x31, '=' is 0x3D) and userAB after it. Callers pass false where the order
    // itself is checked.
    QueryResult r = run(eql);
    std::vector<std::string> items;
    for (const ResultRow& row : r.rows) items.push_back(row.key + "=" + to_string(row.value));
    if (sorted) std::sort(items.begin(), items.end());
    std::string out;
    for (const std::string& s : items) out += (out.empty() ? "" : " ") + s;
    return out;
  }

  TempDir dir_;
  std::unique_ptr<VornDB> db_;
};

TEST_F(ExecutorTest, ScansAndFilters) {
  put("user1x", Atom::from_int(5));
  put("userAB", Atom::from_float(5.0));
  put("user", Atom::from_text("x"));
  put("abc", Atom::from_text("abc"));
  put("axb", Atom::from_float(1.5));
  put("ac", Atom::null());
  put("gone", Atom::from_int(1));
  // The deleted key is absent even from an exact FROM 'gone'.
  ASSERT_TRUE(db_->delete_key("gone"));

  // EQL numbers parse as Float, so value = 5 matches Float 5.0 but not Int 5, while order tests
  // compare across number kinds. A FROM pattern that does not compile, b[c, matches nothing
  // instead of failing. IN and NOT IN with one text rather than a list both fail every row, so
  // their OR returns nothing. LIKE on a numeric value matches nothing. No row passes timestamp >
  // 0, so the rows written here have timestamp 0.
  const Case cases[] = {
      {"SELECT * FROM 'user*'", "user1x=Int(5) user=Text(x) userAB=Float(5.0)"},
      {"SELECT * FROM 'a*b'", "axb=Float(1.5)"},
      {"SELECT * FROM 'a?c'", "abc=Text(abc)"},
      {"SELECT * FROM '^a.c$'", "abc=Text(abc)"},
      {"SELECT * FROM 'b[c'", ""},  // does not compile: matches nothing
      {"SELECT * FROM 'gone'", ""},
      {"SELECT * FROM 'ac'", "ac=Null"},
      {"SELECT * WHERE value = 5", "userAB=Float(5.0)"},
      // Values of other kinds compare as equal to a number, so they pass >= and <= but not >.
      {"SELECT * WHERE value >= 5", "abc=Text(abc) ac=Null user1x=Int(5) user=Text(x) userAB=Float(5.0)"},
      {"SELECT * WHERE value > 4", "user1x=Int(5) userAB=Float(5.0)"},
      {"SELECT * WHERE key LIKE 'user_%'", "user1x=Int(5) userAB=Float(5.0)"},
      {"SELECT * WHERE key LIKE 'a.c'", "abc=Text(abc)"},
      {"SELECT * WHERE value LIKE 'x'", "user=Text(x)"},
      {"SELECT * WHERE value LIKE '5'", ""},
      {"SELECT * WHERE key IN 'abc' OR key NOT IN 'abc'", ""},
      {"SELECT * WHERE FRESH", "ac=Null"},
      {"SELECT * WHERE NOT ANOMALY(value, ZSCORE(1)) AND key > 'ab'",
       "abc=Text(abc) axb=Float(1.5) user1x=Int(5) user=Text(x) userAB=Float(5.0)"},
      {"SELECT * WHERE value > 'a'", "abc=Text(abc) user=Text(x)"},
      {"SELECT * WHERE timestamp BETWEEN 0 AND 100 AND value < 2", "axb=Float(1.5)"},
      {"SELECT * WHERE timestamp BETWEEN 1 AND 100", ""},
      {"SELECT * WHERE timestamp > 0", ""},
      // A key compares as Text: equal to a number by order, never by equality.
      {"SELECT * WHERE key >= 5 AND key <= 5 AND key != 5 AND key LIKE 'a%'", "abc=Text(abc) ac=Null axb=Float(1.5)"},
      {"SELECT * WHERE key > 5 OR key < 5 OR key = 5 OR key LIKE 5", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.eql);
    EXPECT_EQ(rows(c.eql), c.want);
  }
}

// FilterSteps are built by hand here, so evaluate_filter is tested without the parser or planner.
TEST_F(ExecutorTest, ListFiltersAndSingleComparisons) {
  ResultRow a{"a", Atom::from_int(3), 0};
  FilterStep in;
  in.kind = FilterStep::Kind::Compare;
  in.field = FieldRef::Key;
  in.op = ComparisonOp::In;
  in.value = ValueFilter::of_list({Atom::from_text("a")});
  EXPECT_TRUE(evaluate_filter(a, in));
  in.op = ComparisonOp::NotIn;
  EXPECT_FALSE(evaluate_filter(a, in));
  // The step is still NotIn, so with an empty list nothing is excluded and the row passes.
  in.value = ValueFilter::of_list({});
  EXPECT_TRUE(evaluate_filter(a, in));
  // Lists are hashed sets with Atom equality: -0.0 equals 0.0, NaN equals nothing, Int 7 is
  // not Float 7.0, and a key compares as Text.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  in.op = ComparisonOp::In;
  in.value = ValueFilter::of_list({Atom::from_float(0.0), Atom::from_int(7), Atom::from_float(nan),
                                   Atom::from_bytes({1, 2}), Atom::from_vector({-0.0f, 1.0f}, 2), Atom::from_text("k")});
  struct Member {
    ResultRow row;
    FieldRef field;
    bool want;
  };
  // Two vectors with the same floats but second arguments 2 and 3 differ, -0.0 equals 0.0 inside a
  // vector too, and a timestamp of 0 is no member although Float 0.0 is.
  const Member members[] = {
      {{"x", Atom::from_float(-0.0), 0}, FieldRef::Value, true},   {{"x", Atom::from_int(7), 0}, FieldRef::Value, true},
      {{"x", Atom::from_float(7.0), 0}, FieldRef::Value, false},   {{"x", Atom::from_float(nan), 0}, FieldRef::Value, false},
      {{"x", Atom::from_bytes({1, 2}), 0}, FieldRef::Value, true}, {{"x", Atom::from_vector({0.0f, 1.0f}, 2), 0}, FieldRef::Value, true},
      {{"x", Atom::from_vector({0.0f, 1.0f}, 3), 0}, FieldRef::Value, false},
      {{"k", Atom::null(), 0}, FieldRef::Key, true},               {{"x", Atom::from_text("k"), 0}, FieldRef::Key, false},
      {{"x", Atom::from_text("k"), 0}, FieldRef::Value, true},     {{"x", Atom::null(), 0}, FieldRef::Timestamp, false},
  };
  // Each member is checked both ways: In gives want and NotIn its negation, NaN included, which is
  // in no list and so passes NotIn.
  for (const Member& m : members) {
    SCOPED_TRACE(to_string(m.row.value) + " " + name_of(m.field));
    in.field = m.field;
    in.op = ComparisonOp::In;
    EXPECT_EQ(evaluate_filter(m.row, in), m.want);
    in.op = ComparisonOp::NotIn;
    EXPECT_EQ(evaluate_filter(m.row, in), !m.want);
  }
  in.field = FieldRef::Key;
  in.op = ComparisonOp::In;
  in.value = ValueFilter::of_list({});
  // Eq against a list value holds for no row; the In set on the line before is overwritten at
  // once.
  in.op = ComparisonOp::Eq;
  EXPECT_FALSE(evaluate_filter(a, in));

  // A logical step with no children: And holds (no child fails), Or fails (no child holds), and
  // Not also holds. The one step is reused with its op changed.
  FilterStep empty_and;
  empty_and.kind = FilterStep::Kind::Logical;
  EXPECT_TRUE(evaluate_filter(a, empty_and));
  empty_and.logical = Logical::Op::Or;
  EXPECT_FALSE(evaluate_filter(a, empty_and));
  empty_and.logical = Logical::Op::Not;
  EXPECT_TRUE(evaluate_filter(a, empty_and));

  // compare_atoms: NaN ranks equal to any number, Int 2 and Float 1.5 compare by value, text
  // compares by bytes (0xC3, first byte of the two-byte letter, is above 'z', 0x7A), and Text "1"
  // ranks equal to Int 1.
  EXPECT_EQ(compare_atoms(Atom::from_float(nan), Atom::from_int(1)), std::strong_ordering::equal);
  EXPECT_EQ(compare_atoms(Atom::from_int(2), Atom::from_float(1.5)), std::strong_ordering::greater);
  EXPECT_EQ(compare_atoms(Atom::from_text("ab"), Atom::from_text("abc")), std::strong_ordering::less);
  EXPECT_EQ(compare_atoms(Atom::from_text("\xC3\xA9"), Atom::from_text("z")), std::strong_ordering::greater);
  EXPECT_EQ(compare_atoms(Atom::from_text("1"), Atom::from_int(1)), std::strong_ordering::equal);
  // Matches takes _ as a one-character wildcard here, so a_c matches a.c; a Like pattern with an
  // unbalanced (, here (%, matches nothing, as b[c did for FROM.
  EXPECT_TRUE(compare_with_filter(Atom::from_text("a.c"), ComparisonOp::Matches, ValueFilter::of(Atom::from_text("a_c"))));
  EXPECT_FALSE(compare_with_filter(Atom::from_text("abc"), ComparisonOp::Like, ValueFilter::of(Atom::from_text("(%"))));
}

// Wildcards stand for any character, line feeds included; a "." written in the pattern keeps
// its regular-expression meaning, and a wildcard inside a class or escaped stays literal text.
TEST_F(ExecutorTest, WildcardsMatchLineFeeds) {
  put("a\nb", Atom::from_text("x\ny"));
  put("a.b", Atom::from_text("x.y"));
  put("a*b", Atom::from_int(1));
  const Case cases[] = {
      {"SELECT * FROM '*'", "a\nb=Text(x\ny) a*b=Int(1) a.b=Text(x.y)"},
      {"SELECT * FROM 'a?b'", "a\nb=Text(x\ny) a*b=Int(1) a.b=Text(x.y)"},
      {"SELECT * FROM 'a*b'", "a\nb=Text(x\ny) a*b=Int(1) a.b=Text(x.y)"},
      {"SELECT * FROM 'a[*]b'", "a*b=Int(1) a.b=Text(x.y)"},
      {"SELECT * FROM 'a\\*b'", "a.b=Text(x.y)"},
      {"SELECT * FROM '^a.b'", "a*b=Int(1) a.b=Text(x.y)"},
      {"SELECT * WHERE value LIKE 'x_y'", "a\nb=Text(x\ny) a.b=Text(x.y)"},
      {"SELECT * WHERE value LIKE 'x%'", "a\nb=Text(x\ny) a.b=Text(x.y)"},
      {"SELECT * WHERE key LIKE 'a.b'", "a*b=Int(1) a.b=Text(x.y)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.eql);
    EXPECT_EQ(rows(c.eql), c.want);
  }
  // '*' covers every key, the one with a line feed included, so its count equals the unfiltered
  // count.
  EXPECT_EQ(rows("SELECT COUNT FROM '*'"), rows("SELECT COUNT"));
}

TEST_F(ExecutorTest, Aggregates) {
  // On an empty database Count is 0, Sum is Float(-0.0) and every other aggregate is Null; sorted
  // is false so the projection order shows.
  EXPECT_EQ(rows("SELECT COUNT, SUM, AVG, MIN, MAX, FIRST, LAST", false),
            "Count=Int(0) Sum=Float(-0.0) Avg=Null Min=Null Max=Null First=Null Last=Null");
  put("a", Atom::from_int(2));
  put("b", Atom::from_float(1.5));
  put("c", Atom::from_text("t"));
  // Aggregate rows are keyed by function name, so ORDER BY key puts Avg, Count, Sum in that order.
  // FROM 'a' leaves one row, and its Int 2 comes back as Float in the sum and average.
  EXPECT_EQ(rows("SELECT SUM(value), AVG(value), COUNT(*) FROM 'a' ORDER BY key", false), "Avg=Float(2.0) Count=Int(1) Sum=Float(2.0)");
  // All three rows pass key < 'z'. Sum is 2 + 1.5 = 3.5 and Avg 3.5 / 2 = 1.75: the Text row adds
  // nothing and is not counted by Avg, while Count is 3.
  QueryResult r = run("SELECT SUM, AVG, COUNT WHERE key < 'z'");
  ASSERT_EQ(r.rows.size(), 3u);
  EXPECT_EQ(to_string(r.rows[0].value), "Float(3.5)");
  EXPECT_EQ(to_string(r.rows[1].value), "Float(1.75)");
  EXPECT_EQ(to_string(r.rows[2].value), "Int(3)");
  EXPECT_EQ(r.metadata.rows_scanned, 3u);
  EXPECT_EQ(r.metadata.rows_returned, 3u);
  // LIMIT 1 applies to the aggregate rows, keeping only the first in projection order.
  EXPECT_EQ(rows("SELECT COUNT, MAX LIMIT 1", false), "Count=Int(3)");
}

// MIN keeps its running value unless a later one is less; MAX takes a later one unless the
// running value is greater. A NaN therefore wins MIN only in first place and MAX only in last.
TEST_F(ExecutorTest, MinAndMaxWithNaNFollowRowOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  put("n", Atom::from_float(nan));
  put("t", Atom::from_float(2.0));
  QueryResult listed = run("SELECT *");
  ASSERT_EQ(listed.rows.size(), 2u);
  // Which key the full scan visits first is not fixed by the test, so the expected text follows
  // the order observed.
  const bool nan_first = listed.rows[0].key == "n";
  EXPECT_EQ(rows("SELECT MIN, MAX", false),
            nan_first ? "Min=Float(NaN) Max=Float(2.0)" : "Min=Float(2.0) Max=Float(NaN)");
  put("z", Atom::from_float(3.0));
  put("a", Atom::from_float(1.0));
  QueryResult r = run("SELECT MAX, MIN");
  ASSERT_EQ(r.rows.size(), 2u);
  // With 1.0 and 3.0 present, NaN can only win at an end of the row order.
  std::vector<std::string> order;
  for (const ResultRow& row : run("SELECT *").rows) order.push_back(row.key);
  // Each check is made only when NaN is not at the end where it would win, per the rule above.
  if (order.back() != "n") EXPECT_EQ(to_string(r.rows[0].value), "Float(3.0)");
  if (order.front() != "n") EXPECT_EQ(to_string(r.rows[1].value), "Float(1.0)");
}

TEST_F(ExecutorTest, OrderAndPaging) {
  put("b", Atom::from_float(1.0));
  put("a", Atom::from_int(3));
  put("ab", Atom::from_float(2.5));
  EXPECT_EQ(rows("SELECT * ORDER BY value DESC", false), "a=Int(3) ab=Float(2.5) b=Float(1.0)");
  EXPECT_EQ(rows("SELECT * ORDER BY key", false), "a=Int(3) ab=Float(2.5) b=Float(1.0)");
  EXPECT_EQ(rows("SELECT * ORDER BY key DESC LIMIT 2", false), "b=Float(1.0) ab=Float(2.5)");
  EXPECT_EQ(rows("SELECT * ORDER BY key LIMIT 1 OFFSET 1", false), "ab=Float(2.5)");
  EXPECT_EQ(rows("SELECT * ORDER BY key OFFSET 2", false), "b=Float(1.0)");
  EXPECT_EQ(rows("SELECT * LIMIT 0"), "");
  EXPECT_EQ(rows("SELECT * OFFSET 3"), "");
  // OFFSET -1 and LIMIT -1 wrap to 18446744073709551615, as the parser tests show, so the first
  // skips every row and the second lifts the limit.
  EXPECT_EQ(rows("SELECT * OFFSET -1"), "");
  EXPECT_EQ(rows("SELECT * LIMIT -1"), "a=Int(3) ab=Float(2.5) b=Float(1.0)");
  // Equal values keep their order: ascending and descending by timestamp change nothing.
  QueryResult plain = run("SELECT * ORDER BY timestamp");
  QueryResult desc = run("SELECT * ORDER BY timestamp DESC");
  ASSERT_EQ(plain.rows.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(plain.rows[i].key, desc.rows[i].key);
}

// FROM a key or pattern reports index_used and counts only the rows it visits: none for a missing
// key or for x*y, one for k; a scan without FROM reads both. rows_returned counts output rows, one
// for COUNT.
TEST_F(ExecutorTest, Metadata) {
  put("k", Atom::from_int(1));
  put("j", Atom::from_int(2));
  struct Case {
    const char* eql;
    uint64_t scanned, returned;
    bool index;
  };
  const Case cases[] = {
      {"SELECT * FROM 'missing'", 0, 0, true},
      {"SELECT * FROM 'k'", 1, 1, true},
      {"SELECT * FROM 'x*y'", 0, 0, true},
      {"SELECT * WHERE value > 1", 2, 1, false},
      {"SELECT COUNT", 2, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.eql);
    QueryResult r = run(c.eql);
    EXPECT_EQ(r.metadata.rows_scanned, c.scanned);
    EXPECT_EQ(r.metadata.rows_returned, c.returned);
    EXPECT_EQ(r.metadata.index_used, c.index);
  }
}

// Order tests against a number agree with compare_atoms: Int against Int by integer order
// (2^53 + 1 > 2^53, which floats cannot tell apart), NaN on either side equal.
TEST(FilterTest, OrderTestsAgainstNumbersFollowCompareAtoms) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // big is 2^53 = 9007199254740992, so big + 1 = 9007199254740993 has no exact double.
  const int64_t big = int64_t{1} << 53;
  const std::vector<Atom> values = {Atom::from_float(nan), Atom::from_float(-0.0), Atom::from_float(1.5), Atom::from_int(big + 1),
                                    Atom::from_int(-3), Atom::from_text("x"), Atom::null()};
  const std::vector<Atom> bounds = {Atom::from_int(big), Atom::from_float(1.5), Atom::from_float(nan), Atom::from_int(0)};
  for (const Atom& value : values) {
    for (const Atom& bound : bounds) {
      const std::strong_ordering order = compare_atoms(value, bound);
      // Each op's expected result comes from compare_atoms: Ge is not less, Le not greater.
      // Against a NaN bound every value ranks equal, so Ge and Le pass and Gt and Lt fail.
      const std::pair<ComparisonOp, bool> ops[] = {{ComparisonOp::Gt, order == std::strong_ordering::greater},
                                                   {ComparisonOp::Ge, order != std::strong_ordering::less},
                                                   {ComparisonOp::Lt, order == std::strong_ordering::less},
                                                   {ComparisonOp::Le, order != std::strong_ordering::greater}};
      for (const auto& [op, want] : ops) {
        SCOPED_TRACE(to_string(value) + " " + std::string(name_of(op)) + " " + to_string(bound));
        FilterStep step;
        step.kind = FilterStep::Kind::Compare;
        step.field = FieldRef::Value;
        step.op = op;
        step.value = ValueFilter::of(bound);
        EXPECT_EQ(evaluate_filter(ResultRow{"k", value, 0}, step), want);
      }
    }
  }
  EXPECT_EQ(compare_atoms(Atom::from_int(big + 1), Atom::from_int(big)), std::strong_ordering::greater);
}

TEST_F(ExecutorTest, PrefixScanKeepsTheKeyMapOrder) {
  for (const char* key : {"p/b", "q", "p/a", "p", "p/c", "p/", "o"}) put(key, Atom::from_int(1));
  ASSERT_TRUE(db_->delete_key("p/a"));
  std::vector<std::string> want;
  // The expected order is taken from keys(), filtered to the p/ prefix, so the test fixes no map
  // order of its own; p/ itself matches and p does not.
  for (const std::string& key : db_->keys()) {
    if (key.starts_with("p/")) want.push_back(key + "=Int(1)");
  }
  std::string joined;
  for (const std::string& s : want) joined += (joined.empty() ? "" : " ") + s;
  EXPECT_EQ(rows("SELECT * FROM 'p/*'", /*sorted=*/false), joined);
  // at(1) is the second key in map order; LIMIT 1 OFFSET 1 must return the same row.
  EXPECT_EQ(rows("SELECT * FROM 'p/*' LIMIT 1 OFFSET 1", /*sorted=*/false), want.at(1));
  put("p/a", Atom::from_int(2));  // live again, where the walk meets it
  // After the re-add, p/, p/a, p/b and p/c pass value > 0: count 4.
  EXPECT_EQ(rows("SELECT COUNT FROM 'p/*' WHERE value > 0"), "Count=Int(4)");
}

TEST(ResultJsonTest, AtomsAndNumbers) {
  const float f32_nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    Atom atom;
    const char* want;
  };
  // JSON has no NaN or infinity, so these become null; -0.0 keeps its sign and whole floats get
  // .0, so Float 3 stays apart from Int 3. Plain notation runs from 0.00001 to 1e15, with 1e-6 and
  // 1e16 in exponent form. Control bytes, quote, backslash and line feed are escaped; 0x7F and
  // UTF-8 letters pass through as bytes.
  const Case cases[] = {
      {Atom::null(), R"("Null")"},
      {Atom::from_float(1.5), R"({"Float":1.5})"},
      {Atom::from_float(3), R"({"Float":3.0})"},
      {Atom::from_float(-0.0), R"({"Float":-0.0})"},
      {Atom::from_float(std::numeric_limits<double>::quiet_NaN()), R"({"Float":null})"},
      {Atom::from_float(-std::numeric_limits<double>::infinity()), R"({"Float":null})"},
      {Atom::from_float(0.00001), R"({"Float":0.00001})"},
      {Atom::from_float(1e15), R"({"Float":1000000000000000.0})"},
      {Atom::from_float(0.000001), R"({"Float":1e-6})"},
      {Atom::from_float(1e16), R"({"Float":1e+16})"},
      {Atom::from_int(3), R"({"Int":3})"},
      {Atom::from_int(std::numeric_limits<int64_t>::min()), R"({"Int":-9223372036854775808})"},
      {Atom::from_text("q\"\n\x01\\\x7F\xC3\xA9"), "{\"Text\":\"q\\\"\\n\\u0001\\\\\x7F\xC3\xA9\"}"},
      {Atom::from_bytes({}), R"({"Bytes":[]})"},
      {Atom::from_bytes({0, 255}), R"({"Bytes":[0,255]})"},
      {Atom::from_vector({0.5f, 2.0f}, 2), R"({"Vector":[[0.5,2.0],2]})"},
      {Atom::from_vector({0.1f, f32_nan}, 7), R"({"Vector":[[0.1,null],7]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string text;
    append_atom_json(text, c.atom);
    EXPECT_EQ(text, c.want);
  }
  QueryResult r;
  r.rows.push_back({"a", Atom::from_float(1.5), 0});
  // Aggregate order maps to execution_time_us 12, rows_scanned 3, rows_returned 1, index_used
  // true.
  r.metadata = {12, 3, 1, true};
  EXPECT_EQ(result_json(r),
            R"({"rows":[{"key":"a","value":{"Float":1.5},"timestamp":0}],)"
            R"("metadata":{"execution_time_us":12,"rows_scanned":3,"rows_returned":1,"index_used":true}})");
  EXPECT_EQ(result_json(QueryResult{}),
            R"({"rows":[],"metadata":{"execution_time_us":0,"rows_scanned":0,"rows_returned":0,"index_used":false}})");
}

// Rows of every form (short and long keys, keys that need escapes, every kind of value, a
// timestamp) are written as their members' own texts.
TEST(ResultJsonTest, EveryRowIsItsMembersTexts) {
  const std::string long_key(65, 'k');
  // Keys of 64 and 65 bytes lie on either side of 64; the std::string(pointer, 4) form keeps the
  // trailing NUL, at which a plain literal would end.
  const std::vector<std::string> keys = {"a", "user/0123456", std::string(64, 'k'), long_key, "q\"uote", "back\\slash",
                                         "tab\tin", "\xC3\xA9t\xC3\xA9", std::string("nul\0", 4)};
  const std::vector<Atom> values = {Atom::from_float(1.5), Atom::from_float(-1e-7), Atom::from_float(std::numeric_limits<double>::infinity()),
                                    Atom::from_int(-42), Atom::null(), Atom::from_text("t"), Atom::from_bytes({7}),
                                    Atom::from_vector({1.0f}, 1)};
  QueryResult r;
  std::string want = "{\"rows\":[";
  // The expected text is built with append_json_string and append_atom_json, which write single
  // members, so result_json must match them exactly for all 72 rows (9 keys by 8 values).
  for (const std::string& key : keys) {
    for (const Atom& value : values) {
      // Rows 0, 3, 6 and so on by index get timestamp 0, the rest the largest uint64, written in
      // full.
      const uint64_t timestamp = r.rows.size() % 3 == 0 ? 0 : 18446744073709551615u;
      if (!r.rows.empty()) want += ',';
      want += "{\"key\":";
      append_json_string(want, key);
      want += ",\"value\":";
      append_atom_json(want, value);
      want += ",\"timestamp\":" + std::to_string(timestamp) + "}";
      r.rows.push_back(ResultRow{key, value, timestamp});
    }
  }
  want += R"(],"metadata":{"execution_time_us":0,"rows_scanned":0,"rows_returned":0,"index_used":false}})";
  EXPECT_EQ(result_json(r), want);
}

}  // namespace
}  // namespace vorn::query
