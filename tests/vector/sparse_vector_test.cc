/*
 * Checks SparseVector construction and its byte form. from_pairs drops weights that are not
 * positive, lets a later valid weight of a term win and sorts by term. to_bytes writes a
 * little-endian count followed by term and weight pairs. from_bytes rejects input too short for
 * its count, ignores trailing bytes and normalizes entries as from_pairs does.
 */
#include "vector/sparse_vector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "testutil.h"

namespace vorn {
namespace {

using testing::hex;

// The entries as "term:weight" pairs, in the vector's order.
std::string entries_of(const SparseVector& v) {
  // to_string prints six decimals, so 0.5 reads "0.500000".
  std::string out;
  for (const SparseVector::Entry& e : v.entries()) {
    if (!out.empty()) out += ' ';
    out += std::to_string(e.term) + ":" + std::to_string(e.weight);
  }
  return out;
}

TEST(SparseVectorTest, BuildFromPairs) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<uint32_t> terms;
    std::vector<float> weights;
    std::string want;
  };
  // NaN fails the positive test like zero and -1. A rejected later pair does not erase the earlier
  // weight of the same term.
  const Case cases[] = {
      {"zero, negative and NaN dropped", {1, 2, 3, 4}, {0.5f, 0.0f, -1.0f, nan}, "1:0.500000"},
      {"later weight of a term wins", {7, 7}, {0.2f, 0.9f}, "7:0.900000"},
      {"a skipped later pair keeps the earlier weight", {7, 7}, {0.9f, -1.0f}, "7:0.900000"},
      {"ascending term order", {9, 3, 5}, {1.0f, 2.0f, 3.0f}, "3:2.000000 5:3.000000 9:1.000000"},
      {"empty", {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(entries_of(SparseVector::from_pairs(c.terms, c.weights)), c.want);
  }
}

TEST(SparseVectorTest, ByteFormIsSortedLittleEndian) {
  const std::vector<uint32_t> terms = {9, 3};
  const std::vector<float> weights = {1.0f, 2.0f};
  const SparseVector v = SparseVector::from_pairs(terms, weights);
  // A count of 2, then term 3 with weight 2.0 and term 9 with weight 1.0, each field four bytes
  // little-endian and in ascending term order regardless of input order.
  EXPECT_EQ(v.to_bytes(), hex("02000000 03000000 00000040 09000000 0000803f"));
  EXPECT_EQ(SparseVector().to_bytes(), hex("00000000"));

  std::optional<SparseVector> back = SparseVector::from_bytes(v.to_bytes());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(entries_of(*back), "3:2.000000 9:1.000000");
}

TEST(SparseVectorTest, FromBytes) {
  struct Case {
    const char* name;
    const char* bytes;
    std::optional<std::string> want;  // nothing: rejected
  };
  // A repeated term keeps its later weight, as term 9 with 3.0 shows. A count of 0xffffffff is
  // refused instead of trusted. A parsed negative weight is dropped, leaving an empty vector
  // rather than a failure.
  const Case cases[] = {
      {"empty input", "", std::nullopt},
      {"short count", "010000", std::nullopt},
      {"count without entries", "01000000", std::nullopt},
      {"one entry short by a byte", "01000000 05000000 000000", std::nullopt},
      {"count far beyond the input", "ffffffff 05000000 0000803f", std::nullopt},
      {"negative weight dropped", "01000000 05000000 000000c0", ""},
      {"zero count", "00000000", ""},
      {"trailing bytes ignored", "01000000 05000000 0000803f deadbeef", "5:1.000000"},
      {"unsorted and repeated terms", "03000000 09000000 0000803f 02000000 00000040 09000000 00004040",
       "2:2.000000 9:3.000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SparseVector> v = SparseVector::from_bytes(hex(c.bytes));
    ASSERT_EQ(v.has_value(), c.want.has_value());
    if (v) {
      EXPECT_EQ(entries_of(*v), *c.want);
    }
  }
}

}  // namespace
}  // namespace vorn
