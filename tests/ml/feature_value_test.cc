/*
 * Tests how feature values and types are written to bytes, read back, and printed. The encode
 * helper drives a Writer and decoding reads through a Reader; the round-trip test requires that
 * decoding consume the whole record and reject every shorter prefix. Further tests pin the error
 * kind for damaged records, the debug text for each variant, the exponent-free number form, and
 * which values a type accepts.
 */
#include "ml/feature_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "testutil.h"

namespace vorn::feature_store {
namespace {

using vorn::testing::hex;

// Encodes one value into a fresh Writer and takes its bytes.
std::vector<uint8_t> encode(const FeatureValue& v) {
  Writer w;
  v.encode(w);
  return w.take();
}

TEST(FeatureValueTest, RecordFormsRoundTrip) {
  struct Case {
    FeatureValue value;
    const char* bytes;
  };
  const Case cases[] = {
      {FeatureValue::null(), "00000000"},
      {FeatureValue::float64(1.5), "01000000 000000000000F83F"},
      {FeatureValue::int64(-3), "02000000 FDFFFFFFFFFFFFFF"},
      {FeatureValue::string("ab"), "03000000 0200000000000000 6162"},
      {FeatureValue::boolean(true), "04000000 01"},
      {FeatureValue::vector({1.0f, 2.5f}), "05000000 0200000000000000 0000803F 00002040"},
      {FeatureValue::timestamp(17), "06000000 1100000000000000"},
      {FeatureValue::categorical(3), "07000000 03000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.debug());
    const std::vector<uint8_t> bytes = encode(c.value);
    EXPECT_EQ(bytes, hex(c.bytes));
    Reader in(bytes);
    Result<FeatureValue> back = FeatureValue::decode(in);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.value);
    // Decoding must consume exactly the record's bytes, leaving nothing behind.
    EXPECT_EQ(in.remaining(), 0u);
    // Every proper prefix is a short input.
    for (size_t n = 0; n < bytes.size(); ++n) {
      Reader cut(std::span<const uint8_t>(bytes.data(), n));
      EXPECT_FALSE(FeatureValue::decode(cut)) << "prefix of " << n;
    }
  }
}

TEST(FeatureValueTest, DecodingRefusesDamagedRecords) {
  const char* damaged[] = {
      "08000000",                                    // no variant 8
      "04000000 02",                                 // boolean byte 2
      "03000000 0200000000000000 C328",              // text not UTF-8
      "03000000 FFFFFFFFFFFFFFFF 61",                // text length past the end
      "05000000 FFFFFFFFFFFFFFFF 0000803F",          // float count past the end
      "05000000 0000000000000040 0000803F",          // count * 4 wraps around
  };
  // Each damaged record must fail with the Serialization kind, not merely fail.
  for (const char* bytes : damaged) {
    SCOPED_TRACE(bytes);
    const std::vector<uint8_t> b = hex(bytes);
    Reader in(b);
    Result<FeatureValue> r = FeatureValue::decode(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Serialization);
  }
}

TEST(FeatureValueTest, DebugForms) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    FeatureValue value;
    const char* want;
  };
  const Case cases[] = {
      {FeatureValue::null(), "Null"},
      {FeatureValue::float64(1.5), "Float64(1.5)"},
      {FeatureValue::float64(1.0), "Float64(1.0)"},
      {FeatureValue::float64(0.25), "Float64(0.25)"},
      {FeatureValue::float64(-0.0), "Float64(-0.0)"},
      {FeatureValue::float64(0.0001), "Float64(0.0001)"},
      {FeatureValue::float64(1e-5), "Float64(1e-5)"},
      {FeatureValue::float64(1.5e-7), "Float64(1.5e-7)"},
      {FeatureValue::float64(1e15), "Float64(1000000000000000.0)"},
      {FeatureValue::float64(1e16), "Float64(1e16)"},
      {FeatureValue::float64(-1.25e300), "Float64(-1.25e300)"},
      {FeatureValue::float64(0.1 + 0.2), "Float64(0.30000000000000004)"},
      {FeatureValue::float64(nan), "Float64(NaN)"},
      {FeatureValue::float64(inf), "Float64(inf)"},
      {FeatureValue::float64(-inf), "Float64(-inf)"},
      {FeatureValue::int64(-3), "Int64(-3)"},
      {FeatureValue::string("a\"b\\c\n\x01"), "String(\"a\\\"b\\\\c\\n\\u{1}\")"},
      {FeatureValue::boolean(true), "Bool(true)"},
      {FeatureValue::boolean(false), "Bool(false)"},
      {FeatureValue::vector({1.0f, 2.5f}), "Vector([1.0, 2.5])"},
      {FeatureValue::vector({0.1f}), "Vector([0.1])"},
      {FeatureValue::vector({}), "Vector([])"},
      {FeatureValue::timestamp(17), "Timestamp(17)"},
      {FeatureValue::categorical(3), "Categorical(3)"},
  };
  // Vector elements are formatted at float precision: 0.1f widened to double would need
  // 0.10000000149011612, yet it shows as 0.1.
  for (const Case& c : cases) EXPECT_EQ(c.value.debug(), c.want);
}

TEST(FeatureValueTest, PlainNumbers) {
  struct Case {
    double v;
    const char* want;
  };
  // Unlike debug, plain_f64 never uses an exponent and drops the ".0" on whole numbers: 1e20
  // prints all 21 digits.
  const Case cases[] = {
      {5, "5"},         {0.5, "0.5"},      {-2.5, "-2.5"},
      {1e20, "100000000000000000000"},     {1e-7, "0.0000001"},
      {123.456, "123.456"}, {0, "0"},      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"}, {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(plain_f64(c.v), c.want);
}

TEST(FeatureTypeTest, AcceptsAndDecodes) {
  // A vector type accepts only vectors of exactly its length.
  EXPECT_TRUE(FeatureType::vector(2).accepts(FeatureValue::vector({1, 2})));
  EXPECT_FALSE(FeatureType::vector(3).accepts(FeatureValue::vector({1, 2})));
  // Under parameter 4 a categorical type accepts 3 but not 4, so the parameter is an exclusive
  // upper bound.
  EXPECT_TRUE(FeatureType::categorical(4).accepts(FeatureValue::categorical(3)));
  EXPECT_FALSE(FeatureType::categorical(4).accepts(FeatureValue::categorical(4)));
  // No widening: Float64 refuses an Int64 value, and it refuses Null as well.
  EXPECT_FALSE(FeatureType::of(FeatureType::Kind::Float64).accepts(FeatureValue::int64(1)));
  EXPECT_FALSE(FeatureType::of(FeatureType::Kind::Float64).accepts(FeatureValue::null()));

  // A six-byte type record decodes to Vector with parameter 3.
  const std::vector<uint8_t> vec = hex("04000000 0300");
  Reader in(vec);
  Result<FeatureType> t = FeatureType::decode(in);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->kind(), FeatureType::Kind::Vector);
  EXPECT_EQ(t->parameter(), 3u);
  EXPECT_EQ(t->name(), "Vector");
  // A kind number with no type behind it is refused.
  const std::vector<uint8_t> bad = hex("07000000");
  Reader bad_in(bad);
  EXPECT_FALSE(FeatureType::decode(bad_in));
}

}  // namespace
}  // namespace vorn::feature_store
