// The EQL parser, checked through the printed form of the tree it builds.
#include "query/parser.h"

#include "util/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace vorn::query {
namespace {

// The printed tree, or "error: <message> @line:column" when the text does not parse.
std::string parsed(std::string_view text) {
  // Unlike the EMQ helper, the error text carries line:column, which the error cases check.
  ParseOutcome<QueryAst> ast = parse_eql(text);
  if (!ast) {
    return "error: " + ast.error().message + " @" + std::to_string(ast.error().line) + ":" +
           std::to_string(ast.error().column);
  }
  return to_string(*ast);
}

// The printed condition of "SELECT * WHERE <condition>", or what was printed instead.
std::string where(std::string_view condition) {
  // Only a bare select with a WHERE loses its head and final brace; any other text, errors
  // included, comes back whole. Columns in errors therefore count the 15 bytes of "SELECT * WHERE
  // ".
  std::string tree = parsed("SELECT * WHERE " + std::string(condition));
  const std::string head = "select{proj=[All] where=";
  if (!tree.starts_with(head) || !tree.ends_with("}")) return tree;
  return tree.substr(head.size(), tree.size() - head.size() - 1);
}

struct Case {
  const char* text;
  const char* want;
};

TEST(KeyPatternTest, Classification) {
  const Case cases[] = {
      {"a/b/*", "Prefix:a/b/"}, {"/*", "Prefix:/"},       {"a*/*", "Glob:a*/*"},   {"a?/*", "Prefix:a?/"},
      {"user:*", "Glob:user:*"}, {"*", "Glob:*"},          {"?", "Glob:?"},         {"^user", "Regex:^user"},
      {"user[0-9]", "Regex:user[0-9]"}, {"user.name", "Exact:user.name"}, {"a+b", "Exact:a+b"}, {"", "Exact:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_string(classify_key_pattern(c.text)), c.want);
  }
}

TEST(EqlConditionTest, Trees) {
  // Every number here parses as Float, even 5 and 0 compared with timestamp. AND binds tighter
  // than OR, a chain of one operator flattens into one node, and keywords ignore case. A timestamp
  // bound of -5 wraps to 2^64 - 5 = 18446744073709551611, 99999999999999999999, past uint64,
  // becomes 0, and 1e-310 keeps its subnormal value.
  const Case cases[] = {
      {"value > 5", "cmp(Value Gt Float(5.0))"},
      {"value>=1", "cmp(Value Ge Float(1.0))"},
      {"key = 'a' AND value >= 2 OR key LIKE 'x%'",
       "or(and(cmp(Key Eq Text(a)), cmp(Value Ge Float(2.0))), cmp(Key Like Text(x%)))"},
      {"key = 'a' AND key = 'b' AND key = 'c'", "and(cmp(Key Eq Text(a)), cmp(Key Eq Text(b)), cmp(Key Eq Text(c)))"},
      {"key = 'a' OR key = 'b' AND key = 'c'", "or(cmp(Key Eq Text(a)), and(cmp(Key Eq Text(b)), cmp(Key Eq Text(c))))"},
      {"NOT NOT value = 1", "not(not(cmp(Value Eq Float(1.0))))"},
      {"(key = \"a\" OR key = 'b') AND value <> 2",
       "and(or(cmp(Key Eq Text(a)), cmp(Key Eq Text(b))), cmp(Value Ne Float(2.0)))"},
      {"key IN 'a'", "cmp(Key In Text(a))"},
      {"key not in 'a'", "cmp(Key NotIn Text(a))"},
      {"value = NULL", "cmp(Value Eq Null)"},
      {"value == null", "cmp(Value Eq Null)"},
      {"value != -.5e1", "cmp(Value Ne Float(-5.0))"},
      {"value < 5.", "cmp(Value Lt Float(5.0))"},
      {"value <= +2E-1", "cmp(Value Le Float(0.2))"},
      {"value = NaN", "cmp(Value Eq Float(NaN))"},
      {"value = inf", "cmp(Value Eq Float(inf))"},
      {"value = 1e999", "cmp(Value Eq Float(inf))"},
      // Beyond the range of a double: infinity or zero with the number's sign, wherever the
      // first significant digit stands.
      {"value = 0.5e400", "cmp(Value Eq Float(inf))"},
      {"value = .1e999", "cmp(Value Eq Float(inf))"},
      {"value = -0.5e400", "cmp(Value Eq Float(-inf))"},
      {"value = 00012e99999999999999999999", "cmp(Value Eq Float(inf))"},
      {"value = 1e-400", "cmp(Value Eq Float(0.0))"},
      {"value = -12.5e-999", "cmp(Value Eq Float(-0.0))"},
      {"value = 0.000e999", "cmp(Value Eq Float(0.0))"},
      {"value = 1e-310", "cmp(Value Eq Float(1e-310))"},
      {"timestamp > 0", "cmp(Timestamp Gt Float(0.0))"},
      {"timestamp BETWEEN -5 AND 10", "time(18446744073709551611..10)"},
      {"timestamp between 99999999999999999999 and 1", "time(0..1)"},
      {"ANOMALY(value, ZSCORE(3))", "anomaly(ZScore 3.0)"},
      {"anomaly ( value , iqr (1.5) )", "anomaly(Iqr 1.5)"},
      {"FRESHNESS > 5", "freshness(Gt 5.0)"},
      {"fresh", "fresh"},
      {"STALE", "stale"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(where(c.text), c.want);
  }
}

// A condition that does not parse leaves WHERE absent, and the clause's text is reported as the
// rest; an exponent without digits ends the whole statement instead.
TEST(EqlConditionTest, RejectedConditionsBecomeTrailingInput) {
  // WHERE starts at column 10 after the 9 bytes of "SELECT * "; AND( starts at 24, that is 15 + 8
  // bytes of "value=1 ". FRESH is taken as a keyword and NESS or LY are left over. The excerpt
  // stops at 30 bytes: 'WHERE ANOMALY(value, ZSCORE( 3' is exactly 30. The Float errors sit at the
  // column just past the end.
  const Case cases[] = {
      {"key IN ('a','b')", "error: unexpected trailing input: 'WHERE key IN ('a','b')' @1:10"},
      {"value >= ''", "error: unexpected trailing input: 'WHERE value >= ''' @1:10"},
      {"ANOMALY(value, ZSCORE( 3))", "error: unexpected trailing input: 'WHERE ANOMALY(value, ZSCORE( 3' @1:10"},
      {"value=1 AND(key='a')", "error: unexpected trailing input: 'AND(key='a')' @1:24"},
      {"FRESHNESS x", "error: unexpected trailing input: 'NESS x' @1:21"},
      {"FRESHLY", "error: unexpected trailing input: 'LY' @1:21"},
      {"NOT(value = 1)", "error: unexpected trailing input: 'WHERE NOT(value = 1)' @1:10"},
      {"value = 1e", "error: parse error: Float @1:26"},
      {"value = 1 OR value = 2e+", "error: parse error: Float @1:40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(where(c.text), c.want);
  }
}

TEST(EqlStatementTest, Trees) {
  // COUNT(*) and other aggregates make an aggregate node; ORDER BY defaults to asc; ideographic
  // space and no-break space count as white space around the statement; LIMIT -1 wraps to 2^64 - 1
  // and a value past uint64 gives 0; each EXPLAIN adds a nesting level.
  const Case cases[] = {
      {"select count(*) from 'users/*' where value > 10 group by key order by value desc limit 5",
       "aggregate{fns=[Count] from=Prefix:users/ where=cmp(Value Gt Float(10.0)) group=Key order=Value:desc "
       "limit=5}"},
      {"SELECT key, value FROM 'a*' LIMIT 10 OFFSET 20", "select{proj=[Key,Value] from=Glob:a* limit=10 offset=20}"},
      {"SELECT COUNT, SUM(value) ,AVG ( x ), MIN,MAX,FIRST,LAST", "aggregate{fns=[Count,Sum,Avg,Min,Max,First,Last]}"},
      {"  SELECT * \n", "select{proj=[All]}"},
      {"\xE3\x80\x80SELECT *\xC2\xA0", "select{proj=[All]}"},
      {"SELECT timestamp ORDER BY key", "select{proj=[Timestamp] order=Key:asc}"},
      {"SELECT * ORDER BY timestamp ASC", "select{proj=[All] order=Timestamp:asc}"},
      {"SELECT * FROM \"k\" OFFSET 5", "select{proj=[All] from=Exact:k offset=5}"},
      {"SELECT * LIMIT -1", "select{proj=[All] limit=18446744073709551615}"},
      {"SELECT * LIMIT 99999999999999999999", "select{proj=[All] limit=0}"},
      {"SELECT MIN GROUP BY month", "aggregate{fns=[Min] group=Month}"},
      {"EXPLAIN SELECT *", "explain{select{proj=[All]}}"},
      {"explain\texplain SELECT *", "explain{explain{select{proj=[All]}}}"},
      {"SELECT * FROM 'a' WHERE FRESH ORDER BY value DESC LIMIT 3 OFFSET 1",
       "select{proj=[All] from=Exact:a where=fresh order=Value:desc limit=3 offset=1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsed(c.text), c.want);
  }
}

TEST(EqlStatementTest, Errors) {
  // Blank input is an empty query at 1:1. SELECT needs white space after it, and a form feed is
  // not white space here. Aggregates take no OFFSET, a key projection takes no GROUP BY, and FROM
  // may not follow WHERE. On the second line, junk follows the 9 bytes of "FROM 'a' " and so
  // stands at column 10.
  const Case cases[] = {
      {"", "error: empty query @1:1"},
      {"   ", "error: empty query @1:1"},
      {"explain", "error: parse error: Tag @1:1"},
      {"SELECT", "error: parse error: MultiSpace @1:7"},
      {"SELEC *", "error: parse error: Tag @1:1"},
      {"SELECT \f*", "error: parse error: Tag @1:8"},
      {"SELECT\f*", "error: parse error: MultiSpace @1:7"},
      {"SELECT ,", "error: parse error: Tag @1:8"},
      {"SELECT COUNT FROM 'a' OFFSET 1", "error: unexpected trailing input: 'OFFSET 1' @1:23"},
      {"SELECT key FROM 'a' GROUP BY key", "error: unexpected trailing input: 'GROUP BY key' @1:21"},
      {"SELECT MAXIMUM", "error: unexpected trailing input: 'IMUM' @1:11"},
      {"SELECT COUNT()", "error: unexpected trailing input: '()' @1:13"},
      {"SELECT key WHERE key = 'a' FROM 'b'", "error: unexpected trailing input: 'FROM 'b'' @1:28"},
      {"SELECT *\nFROM 'a' junk", "error: unexpected trailing input: 'junk' @2:10"},
      {"  explain  SELECT x", "error: parse error: Tag @1:8"},
      {"SELECT * WHERE value = 1 junk junk junk junk junk junk", "error: unexpected trailing input: 'junk junk junk junk junk junk' @1:26"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsed(c.text), c.want);
  }
}

TEST(EqlStatementTest, ErrorSnippetsAndExcerptsCutAtCharacters) {
  // Two-byte letters throughout: every cut point may fall inside one.
  std::string letters;
  // 40 letters of two bytes make 80 bytes, twice the 40-byte snippet bound.
  for (int i = 0; i < 40; ++i) letters += "\xC3\xA9";
  for (const std::string& text : {letters, "SELECT * " + letters, "explain " + letters, "SELECT *" + letters}) {
    SCOPED_TRACE(text);
    ParseOutcome<QueryAst> ast = parse_eql(text);
    ASSERT_FALSE(ast);
    EXPECT_TRUE(is_utf8(ast.error().snippet)) << ast.error().snippet;
    EXPECT_TRUE(is_utf8(ast.error().message)) << ast.error().message;
    EXPECT_LE(ast.error().snippet.size(), 40u);
  }
  // Offset 26 is the j of junk; the column is offset + 1 = 27 and the snippet starts 10 bytes
  // earlier, at the b.
  ParseError e = make_error("SELECT * FROM 'abc' WHERE junk", 26, "m");
  EXPECT_EQ(e.snippet, "bc' WHERE junk");
  EXPECT_EQ(e.column, 27u);
  ParseOutcome<QueryAst> trailing = parse_eql("SELECT * " + letters);
  ASSERT_FALSE(trailing);
  // The trailing excerpt takes 30 bytes, 15 whole letters here.
  EXPECT_EQ(trailing.error().message, "unexpected trailing input: '" + letters.substr(0, 30) + "'");
}

TEST(EqlStatementTest, DeepNestingIsRejectedNotRecursed) {
  // Each unit repeated 100000 times must hit the depth check, with the same message for NOT,
  // parentheses and EXPLAIN.
  for (const std::string& unit : {std::string("NOT "), std::string("("), std::string("explain ")}) {
    SCOPED_TRACE(unit);
    std::string text = unit == "explain " ? "" : "SELECT * WHERE ";
    for (int i = 0; i < 100000; ++i) text += unit;
    text += unit == "explain " ? "SELECT *" : "value = 1";
    ParseOutcome<QueryAst> ast = parse_eql(text);
    ASSERT_FALSE(ast);
    EXPECT_EQ(ast.error().message, "query nested too deeply");
  }
  // Within the bound, nesting parses.
  std::string text = "SELECT * WHERE ";
  // One NOT fewer than kMaxQueryDepth, the same count the deep stack test runs.
  for (size_t i = 1; i < kMaxQueryDepth; ++i) text += "NOT ";
  EXPECT_TRUE(parse_eql(text + "value = 1"));
}

}  // namespace
}  // namespace vorn::query
