// The EMQ document parser, checked through the printed form of the tree it builds.
#include "query/emq_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace vorn::query {
namespace {

// The printed tree, or "error: <message>" when the document does not parse.
std::string parsed(std::string_view text) {
  // Success prints the tree with to_string, so each want below is that printed form; failure
  // yields "error: " plus the message alone, with no line or column.
  ParseOutcome<QueryAst> ast = parse_emq(text);
  if (!ast) return "error: " + ast.error().message;
  return to_string(*ast);
}

// One EMQ document and the text parsed() must return for it.
struct Case {
  const char* text;
  const char* want;
};

// Every field name other than key and timestamp compares the value: color, v2 and v4 all print as
// Value. The and() lists field tests in sorted name order, key before timestamp and v2, v3, v4
// before value, not in document order. A number past Int64, 18446744073709551615, becomes a Float;
// true becomes Int(1). In sort, -1 descends but -1.0 and the huge number ascend.
TEST(EmqParserTest, Documents) {
  // A document without from, sort or aggregate, or whose from is not a string, stays a document
  // node holding its filter, projection, limit and skip as JSON; from, sort or aggregate turn it
  // into a select or aggregate tree. Fields of the wrong type, such as limit -1, skip 2.5, sort 1
  // or $or 5, are dropped without error, an empty sub-filter {} is dropped, and a repeated limit
  // keeps the last value, 3.
  const Case cases[] = {
      {R"({"from":"users/*","filter":{"value":{"$gt":10,"$lt":20}},"sort":{"value":-1},"limit":5})",
       "select{proj=[All] from=Prefix:users/ where=and(cmp(Value Gt Int(10)), cmp(Value Lt Int(20))) "
       "order=Value:desc limit=5}"},
      {R"({"filter":{"value":1}})", R"(document{filter={"value":1}})"},
      {R"({"filter":{"value":1},"projection":{"a":1},"limit":2,"skip":3})",
       R"(document{filter={"value":1} projection={"a":1} limit=2 skip=3})"},
      {R"({})", "document{filter={}}"},
      {R"({"from":5})", "document{filter={}}"},
      {R"({"from":"*","filter":{"value":1}})", "select{proj=[All] from=Glob:* where=cmp(Value Eq Int(1))}"},
      {R"({"sort":{}})", "select{proj=[All]}"},
      {R"({"from":"*","filter":{"timestamp":0,"key":"a"}})",
       "select{proj=[All] from=Glob:* where=and(cmp(Key Eq Text(a)), cmp(Timestamp Eq Int(0)))}"},
      {R"({"sort":1,"filter":{"color":"red"}})", "select{proj=[All] where=cmp(Value Eq Text(red))}"},
      {R"({"sort":{},"filter":{"$or":[{"key":"a"},{},{"key":"b"}]}})",
       "select{proj=[All] where=or(cmp(Key Eq Text(a)), cmp(Key Eq Text(b)))}"},
      {R"({"sort":{},"filter":{"$or":5,"$and":[]}})", "select{proj=[All] where=and()}"},
      {R"({"sort":{},"filter":{"$not":{"key":{"$regex":"a.c"}}}})",
       "select{proj=[All] where=not(cmp(Key Matches Text(a.c)))}"},
      {R"({"sort":{},"filter":{"$not":{},"key":{}}})", "select{proj=[All]}"},
      {R"({"sort":{},"filter":{"key":{"$in":["a",1],"$nin":"x"}}})",
       "select{proj=[All] where=and(cmp(Key In [Text(a),Int(1)]), cmp(Key NotIn []))}"},
      {R"({"sort":{"value":1,"key":-1}})", "select{proj=[All] order=Key:desc}"},
      {R"({"sort":{"value":-1.0}})", "select{proj=[All] order=Value:asc}"},
      {R"({"sort":{"timestamp":18446744073709551615}})", "select{proj=[All] order=Timestamp:asc}"},
      {R"({"sort":{},"limit":-1,"skip":2.5})", "select{proj=[All]}"},
      {R"({"sort":{},"skip":7,"limit":1,"limit":3})", "select{proj=[All] limit=3 offset=7}"},
      {R"({"sort":{},"filter":{"value":true,"v2":18446744073709551615,"v3":null,"v4":[1,{"b":2}]}})",
       R"(select{proj=[All] where=and(cmp(Value Eq Float(1.8446744073709552e+19)), cmp(Value Eq Null), )"
       R"(cmp(Value Eq Text([1,{"b":2}])), cmp(Value Eq Int(1)))})"},
      // Arrays and objects become their compact text, numbers in the library's notation.
      {R"({"sort":{},"filter":{"value":[0.00001,1e16,1.0,-0.0,1.5e-7,-12,18446744073709551615,"\"\u0001é",true,null,{"b":[],"a":{}}]}})",
       R"(select{proj=[All] where=cmp(Value Eq Text([0.00001,1e+16,1.0,-0.0,1.5e-7,-12,18446744073709551615,"\"\u0001é",true,null,{"a":{},"b":[]}]))})"},
      {R"({"from":"k","aggregate":[{"$match":{"value":{"$gte":0}}},)"
       R"({"$group":{"_id":"$key","total":{"$sum":"$value"},"n":{"$count":{}}}}]})",
       "aggregate{fns=[Count,Sum] from=Exact:k where=cmp(Value Ge Int(0)) group=Key}"},
      {R"({"aggregate":[],"limit":3,"filter":{"key":"a"}})", "aggregate{fns=[Count]}"},
      {R"({"aggregate":[5,{"$match":{"key":"a"}},{"$match":{}},{"$group":{"_id":"x","a":{"$max":1,"$bogus":1,"$min":1}}}]})",
       "aggregate{fns=[Max,Min]}"},
  };
  // SCOPED_TRACE attaches the document to any failure in this iteration, since all cases share one
  // assertion.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsed(c.text), c.want);
  }
}

// Unknown operators fail at any depth, inside $match and $and as well, while an unknown
// accumulator such as $bogus inside $group is skipped, as the Documents cases show.
TEST(EmqParserTest, Errors) {
  const Case cases[] = {
      {R"({"sort":{},"filter":{"value":{"$foo":1}}})", "error: unknown operator: $foo"},
      {R"({"aggregate":[{"$match":{"key":{"$bad":1}}}]})", "error: unknown operator: $bad"},
      {R"({"sort":{},"filter":{"$and":[{"key":{"$x":1}}]}})", "error: unknown operator: $x"},
      {R"({"aggregate":{}})", "error: aggregate must be an array of stages"},
      {R"([1,2])", "error: EMQ document must be a JSON object"},
      {R"("text")", "error: EMQ document must be a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsed(c.text), c.want);
  }
  // Each of these is malformed JSON: unclosed, empty, trailing text, an invalid UTF-8 byte, an
  // out-of-range number. The error names no position: the snippet is the input's first 40 bytes
  // and line and column stay 1:1.
  for (std::string_view bad : {"{", "", "{} x", "{\"a\":\"\xFF\"}", "{\"a\":1e999}"}) {
    SCOPED_TRACE(bad);
    ParseOutcome<QueryAst> ast = parse_emq(bad);
    ASSERT_FALSE(ast);
    EXPECT_TRUE(ast.error().message.starts_with("invalid JSON: ")) << ast.error().message;
    // substr(0, 40) returns the whole input when it is shorter, as every input here is.
    EXPECT_EQ(ast.error().snippet, bad.substr(0, 40));
    EXPECT_EQ(ast.error().line, 1u);
    EXPECT_EQ(ast.error().column, 1u);
  }
}

// 100000 nested $not objects must fail in the JSON reader; the "invalid JSON: " prefix shows the
// depth bound acts before any filter is built.
TEST(EmqParserTest, DeepDocumentsAreRejectedNotRecursed) {
  std::string deep = R"({"sort":{},"filter":)";
  for (int i = 0; i < 100000; ++i) deep += R"({"$not":)";
  deep += "{}";
  for (int i = 0; i < 100000; ++i) deep += "}";
  deep += "}";
  ParseOutcome<QueryAst> ast = parse_emq(deep);
  ASSERT_FALSE(ast);
  EXPECT_TRUE(ast.error().message.starts_with("invalid JSON: "));
  // Brackets inside strings do not count.
  EXPECT_TRUE(parse_emq(R"({"sort":{},"filter":{"key":")" + std::string(1000, '[') + R"("}})"));
}

}  // namespace
}  // namespace vorn::query
