/*
 * Tests how schema registries are decoded, and how a decoded schema checks a row, using records
 * built by the registry_bytes.h helpers. read_registry turns a registry record into a SchemaMap
 * keyed by group name. It gives an empty map for an unsupported version or for any damaged input,
 * while decode_schema_map reports failure on oversized counts. validate_row returns a Status that
 * is either success or an InvalidInput error whose message starts "Invalid input: " and names the
 * first failing check. A RegexCache may be passed to reuse compiled patterns.
 */
#include "ml/schema.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ml/registry_bytes.h"

namespace vorn::feature_store {
namespace {

using vorn::testing::categorical_type;
using vorn::testing::ColumnBytes;
using vorn::testing::ConstraintsBytes;
using vorn::testing::float_value;
using vorn::testing::plain_type;
using vorn::testing::registry_bytes;
using vorn::testing::schema_bytes;
using vorn::testing::vector_type;

// A schema with one column per kind of check, decoded from its record.
std::vector<ColumnBytes> check_columns() {
  // Each column exercises one check: not_null, numeric bounds, vector dimensions (3), category
  // count (4), anchored, unanchored and malformed patterns, an allowed list, and a not_null column
  // that has a default.
  return {
      {.name = "id", .dtype = plain_type(1), .constraints = ConstraintsBytes{.not_null = true}, .entity_key = true},
      {.name = "ts", .dtype = plain_type(5), .event_timestamp = true},
      {.name = "age", .dtype = plain_type(1), .constraints = ConstraintsBytes{.min = 0, .max = 150}},
      {.name = "ratio", .dtype = plain_type(0), .constraints = ConstraintsBytes{.min = 0, .max = 1}},
      {.name = "score", .dtype = plain_type(0)},
      {.name = "v", .dtype = vector_type(3)},
      {.name = "cat", .dtype = categorical_type(4)},
      {.name = "word", .dtype = plain_type(2), .constraints = ConstraintsBytes{.pattern = "^[a-z]+$"}},
      {.name = "sub", .dtype = plain_type(2), .constraints = ConstraintsBytes{.pattern = "b"}},
      {.name = "bad", .dtype = plain_type(2), .constraints = ConstraintsBytes{.pattern = "(a"}},
      {.name = "badnum", .dtype = plain_type(0), .constraints = ConstraintsBytes{.pattern = "(a"}},
      {.name = "color", .dtype = plain_type(2), .constraints = ConstraintsBytes{.allowed = {{"red", "blue"}}}},
      {.name = "none", .dtype = plain_type(2), .constraints = ConstraintsBytes{.allowed = {{}}}},
      {.name = "req", .dtype = plain_type(0), .constraints = ConstraintsBytes{.not_null = true}},
      {.name = "opt", .dtype = plain_type(0), .default_value = float_value(2), .constraints = ConstraintsBytes{.not_null = true}},
  };
}

FeatureSchema check_schema() {
  SchemaMap map = read_registry(registry_bytes({{"g", schema_bytes("s", check_columns())}}));
  // A single registry entry under "g" must decode to exactly one schema.
  EXPECT_EQ(map.size(), 1u);
  return map.at("g");
}

TEST(SchemaTest, ValidationMessages) {
  const FeatureSchema schema = check_schema();
  const FeatureValue req = FeatureValue::float64(1);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Row row;
    std::string want;  // empty: accepted; a message ending in ": " is a prefix
  };
  // These cases also fix the order of checks. The type is checked before the bounds, so Int64(5)
  // on the Float64 "ratio" fails on type. NaN passes both bounds because every comparison with it
  // is false. Categorical(4) fails against a count of 4 while 3 passes, so valid codes lie below
  // the count. Pairs are checked in row order, so a repeated "age" fails on its second value, 151.
  // The empty row fails only on "req", since "opt" has a default.
  const Case cases[] = {
      {"unknown column", {{"zzz", req}}, "Unknown column 'zzz' in schema 's'"},
      {"null on not_null", {{"req", FeatureValue::null()}}, "Column 'req': null value not allowed (not_null constraint)"},
      {"type", {{"req", req}, {"age", FeatureValue::float64(1.5)}}, "Column 'age': expected type Int64, got Float64(1.5)"},
      {"below", {{"req", req}, {"age", FeatureValue::int64(-7)}}, "Column 'age': value -7 is below minimum 0"},
      {"above", {{"req", req}, {"ratio", FeatureValue::float64(1.5)}}, "Column 'ratio': value 1.5 is above maximum 1"},
      {"invalid regex", {{"req", req}, {"bad", FeatureValue::string("a")}}, "Column 'bad': invalid regex '(a': "},
      {"no match", {{"req", req}, {"word", FeatureValue::string("ABC")}},
       "Column 'word': value 'ABC' does not match regex '^[a-z]+$'"},
      {"not allowed", {{"req", req}, {"color", FeatureValue::string("green")}},
       "Column 'color': value 'green' not in allowed values [\"red\", \"blue\"]"},
      {"required", {}, "Column 'req': required (not_null) but not provided and no default"},
      // Accepted rows and the failures that come first.
      {"entity key takes any type", {{"req", req}, {"id", FeatureValue::string("x")}, {"ts", FeatureValue::null()}}, ""},
      {"null passes without not_null", {{"req", req}, {"score", FeatureValue::null()}, {"v", FeatureValue::null()}}, ""},
      {"NaN passes both bounds", {{"req", req}, {"ratio", FeatureValue::float64(nan)}}, ""},
      {"int before bounds", {{"req", req}, {"ratio", FeatureValue::int64(5)}},
       "Column 'ratio': expected type Float64, got Int64(5)"},
      {"vector dims", {{"req", req}, {"v", FeatureValue::vector({1, 2})}},
       "Column 'v': expected type Vector, got Vector([1.0, 2.0])"},
      {"category bound", {{"req", req}, {"cat", FeatureValue::categorical(4)}},
       "Column 'cat': expected type Categorical, got Categorical(4)"},
      {"category below bound", {{"req", req}, {"cat", FeatureValue::categorical(3)}}, ""},
      {"unanchored pattern", {{"req", req}, {"sub", FeatureValue::string("abc")}}, ""},
      {"pattern not compiled for numbers", {{"req", req}, {"badnum", FeatureValue::float64(1)}}, ""},
      {"empty allowed list", {{"req", req}, {"none", FeatureValue::string("")}},
       "Column 'none': value '' not in allowed values []"},
      {"column named twice", {{"req", req}, {"age", FeatureValue::int64(1)}, {"age", FeatureValue::int64(151)}},
       "Column 'age': value 151 is above maximum 150"},
      {"first failure wins", {{"zzz", req}, {"req", FeatureValue::null()}}, "Unknown column 'zzz' in schema 's'"},
  };
  // One cache is shared by all cases, so a pattern compiled in an earlier case may be reused by a
  // later one.
  RegexCache cache;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compiled per check and through the cache (twice, so the second run hits it): same outcome.
    for (RegexCache* with : {static_cast<RegexCache*>(nullptr), &cache, &cache}) {
      // A null cache means the pattern is compiled inside this check.
      const Status s = schema.validate_row(c.row, with);
      if (c.want.empty()) {
        EXPECT_TRUE(s) << s.error().message();
        continue;
      }
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().kind(), ErrorKind::InvalidInput);
      const std::string want = "Invalid input: " + c.want;
      // A message ending in ": " is matched as a prefix, because the regex engine appends its own
      // text after it.
      if (c.want.ends_with(": ")) {
        EXPECT_TRUE(s.error().message().starts_with(want)) << s.error().message();
        EXPECT_GT(s.error().message().size(), want.size());  // the engine's error text follows
      } else {
        EXPECT_EQ(s.error().message(), want);
      }
    }
  }
}

TEST(SchemaTest, SchemaWithoutColumnsRejectsEveryPair) {
  SchemaMap map = read_registry(registry_bytes({{"g", schema_bytes("empty", {})}}));
  const FeatureSchema& s = map.at("g");
  // An empty row has nothing to reject, so even a schema without columns accepts it; with two
  // unknown pairs, the error names "a", the first one.
  EXPECT_TRUE(s.validate_row(Row{}));
  const Status r = s.validate_row(Row{{"a", FeatureValue::int64(1)}, {"b", FeatureValue::int64(1)}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid input: Unknown column 'a' in schema 'empty'");
}

TEST(SchemaTest, RegistryDecoding) {
  const std::vector<uint8_t> first = schema_bytes("first", {{.name = "a"}});
  const std::vector<uint8_t> second = schema_bytes("second", {{.name = "a"}, {.name = "b"}});
  // Version 0 and 1 are read; a repeated group keeps its later schema; trailing bytes are ignored.
  for (uint32_t version : {0u, 1u}) {
    // Groups g, h, g: the map holds two entries, and g takes the schema named "second".
    std::vector<uint8_t> bytes = registry_bytes({{"g", first}, {"h", first}, {"g", second}}, version);
    bytes.push_back(0xEE);
    SchemaMap map = read_registry(bytes);
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at("g").name, "second");
    EXPECT_EQ(map.at("g").columns.size(), 2u);
    EXPECT_EQ(map.at("g").carried_text, "a description");
    // The value 3600 comes from the ttl that ColumnBytes writes into every column.
    EXPECT_EQ(map.at("h").columns[0].ttl_seconds, 3600u);
  }
  // Version 2 is not read, and neither is empty input: both give an empty map rather than an
  // error.
  EXPECT_TRUE(read_registry(registry_bytes({{"g", first}}, 2)).empty());
  EXPECT_TRUE(read_registry({}).empty());
}

TEST(SchemaTest, DamagedRegistryIsEmpty) {
  const std::vector<uint8_t> good = registry_bytes({{"g", schema_bytes("s", check_columns())}});
  ASSERT_FALSE(read_registry(good).empty());
  // Cut at every offset: the record or its map ends early.
  for (size_t n = 0; n < good.size(); ++n) {
    // Every strict prefix of the record, from zero bytes up to one short, decodes to an empty map.
    EXPECT_TRUE(read_registry(std::span<const uint8_t>(good.data(), n)).empty()) << "cut at " << n;
  }
  // Every u64 count or length set to 2^64 - 1 or 2^63 in turn (wherever 8 bytes hold a small
  // number): refused before anything is reserved.
  const std::vector<uint8_t> data(good.begin() + 12, good.end() - 8);
  // data skips the 4-byte version and the 8-byte map length at the front and the 8-byte empty byte
  // string at the end, so it is exactly the map bytes that decode_schema_map reads.
  for (size_t at = 0; at + 8 <= data.size(); ++at) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v |= uint64_t{data[at + i]} << (8 * i);
    // Only 8-byte windows reading 1 to 64 are treated as likely counts or lengths; zero and larger
    // values are left alone.
    if (v == 0 || v > 64) continue;
    for (uint64_t hostile : {~uint64_t{0}, uint64_t{1} << 63}) {
      std::vector<uint8_t> bad = data;
      for (size_t i = 0; i < 8; ++i) bad[at + i] = static_cast<uint8_t>(hostile >> (8 * i));
      EXPECT_FALSE(decode_schema_map(bad)) << "count at " << at;
    }
  }
}

}  // namespace
}  // namespace vorn::feature_store
