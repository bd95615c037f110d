// The planner and the optimizer pass, checked through printed plans.
#include "query/planner.h"

#include <gtest/gtest.h>

#include <string>

#include "query/emq_parser.h"
#include "query/optimizer.h"
#include "query/parser.h"

namespace vorn::query {
namespace {

// Returns the printed plan, or the parse or planning error text behind a prefix. Every case then
// compares as one string, and a failing case shows which stage rejected it.
std::string plan_of(std::string_view eql) {
  ParseOutcome<QueryAst> ast = parse_eql(eql);
  if (!ast) return "parse error: " + ast.error().message;
  QueryOutcome<QueryPlan> plan = QueryPlan::from_ast(*ast);
  if (!plan) return "plan error: " + plan.error().planning;
  return to_string(*plan);
}

TEST(PlannerTest, Plans) {
  struct Case {
    const char* eql;
    const char* want;
  };
  // A FROM pattern whose only wildcard is one trailing '*' becomes a prefix scan. A pattern with
  // no wildcard becomes a point scan, and no FROM gives a full scan. A '*' elsewhere, a lone '*'
  // or any '?' keeps a Glob pattern, and a leading '^' a Regex. FRESH, STALE, FRESHNESS and
  // ANOMALY each print as compare(Value Eq Null). OFFSET without LIMIT prints the limit as
  // 18446744073709551615, the largest uint64_t. LIMIT without OFFSET prints +0, and ORDER BY
  // without a direction prints asc.
  const Case cases[] = {
      {"SELECT * FROM 'users/*'", "plan{scan=prefix:users/ proj=[All]}"},
      {"SELECT * FROM 'user42'", "plan{scan=point:user42 proj=[All]}"},
      {"SELECT *", "plan{scan=full proj=[All]}"},
      {"SELECT * FROM 'a*'", "plan{scan=prefix:a proj=[All]}"},
      {"SELECT * FROM 'a*b'", "plan{scan=pattern:Glob:a*b proj=[All]}"},
      {"SELECT * FROM '*user'", "plan{scan=pattern:Glob:*user proj=[All]}"},
      {"SELECT * FROM 'us?r*'", "plan{scan=pattern:Glob:us?r* proj=[All]}"},
      {"SELECT * FROM '*'", "plan{scan=pattern:Glob:* proj=[All]}"},
      {"SELECT * FROM '^u[0-9]'", "plan{scan=pattern:Regex:^u[0-9] proj=[All]}"},
      {"SELECT * WHERE FRESH", "plan{scan=full filter=compare(Value Eq Null) proj=[All]}"},
      {"SELECT * WHERE NOT ANOMALY(value, IQR(1.5)) OR STALE OR FRESHNESS < 2",
       "plan{scan=full filter=or(not(compare(Value Eq Null)), compare(Value Eq Null), compare(Value Eq Null)) "
       "proj=[All]}"},
      {"SELECT key WHERE timestamp BETWEEN 1 AND 2 AND key = 'a'",
       "plan{scan=full filter=and(time(1..2), compare(Key Eq Text(a))) proj=[Key]}"},
      {"SELECT * OFFSET 5", "plan{scan=full proj=[All] limit=18446744073709551615+5}"},
      {"SELECT * LIMIT 3", "plan{scan=full proj=[All] limit=3+0}"},
      {"SELECT * ORDER BY key DESC LIMIT 3 OFFSET 4", "plan{scan=full proj=[All] order=Key:desc limit=3+4}"},
      {"SELECT SUM, MAX FROM 'a/*' GROUP BY hour ORDER BY value LIMIT 1",
       "plan{scan=prefix:a/ aggregates=[Sum,Max] group=Hour order=Value:asc limit=1+0}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.eql);
    EXPECT_EQ(plan_of(c.eql), c.want);
  }
  // Repeated lower-case EXPLAIN prefixes give the same printed plan as the bare query.
  EXPECT_EQ(plan_of("explain explain SELECT * FROM 'k'"), plan_of("SELECT * FROM 'k'"));
}

// The document form parses, but QueryPlan::from_ast refuses it with a Planning error rather than a
// parse error.
TEST(PlannerTest, DocumentQueriesCannotBePlanned) {
  ParseOutcome<QueryAst> ast = parse_emq(R"({"filter":{"key":"a"}})");
  ASSERT_TRUE(ast);
  QueryOutcome<QueryPlan> plan = QueryPlan::from_ast(*ast);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().kind, QueryError::Kind::Planning);
  EXPECT_EQ(plan.error().planning, "unsupported query type for planning");
}

TEST(OptimizerTest, PlannedQueriesPassUnchanged) {
  for (const char* eql : {"SELECT * WHERE value > 1", "SELECT COUNT FROM 'a*x' WHERE key LIKE 'a%' OR FRESH LIMIT 2",
                          "SELECT * FROM 'k' ORDER BY key OFFSET 1"}) {
    SCOPED_TRACE(eql);
    ParseOutcome<QueryAst> ast = parse_eql(eql);
    ASSERT_TRUE(ast);
    QueryOutcome<QueryPlan> plan = QueryPlan::from_ast(*ast);
    ASSERT_TRUE(plan);
    std::string before = to_string(*plan);
    // For each of these plans, optimize reports nothing and leaves the printed plan as it was.
    EXPECT_TRUE(optimize(*plan).empty());
    EXPECT_EQ(to_string(*plan), before);
  }
}

}  // namespace
}  // namespace vorn::query
