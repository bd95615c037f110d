/*
 * Tests a PointInTimeIndex that keeps, for each (group, entity, feature) series, values keyed by
 * event time, each with an offset. A lookup at time t returns the entry with the greatest event
 * time not after t, or null before the first entry. Inserting an event time that is already
 * present replaces its value and offset. get_all lists entries in ascending event time, whatever
 * the insertion order.
 */
#include "ml/pit_index.h"

#include <gtest/gtest.h>

namespace vorn::feature_store {
namespace {

TEST(PointInTimeIndexTest, LookupAtBeforeBetweenAndAfter) {
  PointInTimeIndex index;
  index.insert("g", "e", "f", 10, 0, FeatureValue::int64(1));
  index.insert("g", "e", "f", 20, 40, FeatureValue::int64(2));
  struct Case {
    uint64_t t;
    int64_t want;  // 0: nothing
  };
  // Entries sit at 10 and 20: times 0 and 9 come before any entry and find nothing, 10 to 19 find
  // 1, and 20 up to UINT64_MAX find 2.
  const Case cases[] = {{0, 0}, {9, 0}, {10, 1}, {15, 1}, {19, 1}, {20, 2}, {21, 2}, {UINT64_MAX, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    const FeatureValue* v = index.lookup("g", "e", "f", c.t);
    if (c.want == 0) {
      EXPECT_EQ(v, nullptr);
    } else {
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(*v, FeatureValue::int64(c.want));
    }
  }
}

TEST(PointInTimeIndexTest, ReplaceAndOrder) {
  PointInTimeIndex index;
  index.insert("g", "e", "f", 10, 0, FeatureValue::int64(1));
  index.insert("g", "e", "f", 20, 40, FeatureValue::int64(2));
  index.insert("g", "e", "f", 20, 80, FeatureValue::int64(3));  // replaces the entry of 20
  // The late insert at event time 5 still sorts first, ahead of 10.
  index.insert("g", "e", "f", 5, 120, FeatureValue::int64(4));   // late, old event time
  auto all = index.get_all("g", "e", "f");
  ASSERT_TRUE(all);
  // Three entries remain: 5, 10 and the replaced 20, which now holds 3.
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].first, 5u);
  EXPECT_EQ(*(*all)[0].second, FeatureValue::int64(4));
  EXPECT_EQ(*(*all)[2].second, FeatureValue::int64(3));
  // The replacing insert also took over the offset, so 80 is stored, not 40.
  EXPECT_EQ(index.series("g", "e", "f")->at(20).offset, 80u);
}

TEST(PointInTimeIndexTest, SeriesAreIndependent) {
  PointInTimeIndex index;
  index.insert("g", "e", "f", 10, 0, FeatureValue::int64(1));
  index.insert("g", "e2", "f", 10, 0, FeatureValue::int64(2));
  index.insert("g", "e", "f2", 10, 0, FeatureValue::int64(3));
  index.insert("g", "e/f", "", 10, 0, FeatureValue::int64(4));  // joins to the same text as (e, f)
  EXPECT_EQ(*index.lookup("g", "e", "f", 10), FeatureValue::int64(1));
  EXPECT_EQ(*index.lookup("g", "e2", "f", 10), FeatureValue::int64(2));
  EXPECT_EQ(*index.lookup("g", "e", "f2", 10), FeatureValue::int64(3));
  EXPECT_EQ(index.lookup("h", "e", "f", 10), nullptr);
  EXPECT_FALSE(index.get_all("g", "e3", "f"));
  // Four series, including the one with entity "e/f" and an empty feature, which neither merged
  // with ("e", "f") nor overwrote it.
  EXPECT_EQ(index.series_count(), 4u);
}

}  // namespace
}  // namespace vorn::feature_store
