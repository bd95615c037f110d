/*
 * Tests an OnlineCache that stores feature values by group, entity and feature name and holds at
 * most a given number of rows, where a row is one (group, entity) pair. A put keeps whichever
 * value has the newer or equal timestamp. A get returns the found names in request order, or
 * nothing when none is found. Eviction drops the least recently read row with all its features.
 * Each test builds a fresh cache and checks it only through get, contains and size.
 */
#include "ml/online_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::feature_store {
namespace {

using Names = std::vector<std::string>;

// The rows still cached, of the ones named "A" to "E" (group "g", the letter as entity).
std::string cached_rows(const OnlineCache& cache) {
  std::string out;
  // The letters are checked in fixed order, so the result shows which rows remain but not their
  // recency: "AC" means A and C survived.
  for (const char* e : {"A", "B", "C", "D", "E"}) {
    if (cache.contains("g", e)) out += e;
  }
  return out;
}

TEST(OnlineCacheTest, NewerOrEqualTimestampWins) {
  OnlineCache cache(10);
  cache.put("g", "e", "f", FeatureValue::int64(9), 9);
  // Timestamp 5 is older than the stored 9, so this put is dropped and the value stays 9.
  cache.put("g", "e", "f", FeatureValue::int64(5), 5);
  auto got = cache.get("g", "e", Names{"f"});
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<1>((*got)[0]), FeatureValue::int64(9));
  // An equal timestamp replaces the value: 90 is read back, still stamped 9.
  cache.put("g", "e", "f", FeatureValue::int64(90), 9);
  got = cache.get("g", "e", Names{"f"});
  EXPECT_EQ(std::get<1>((*got)[0]), FeatureValue::int64(90));
  EXPECT_EQ(std::get<2>((*got)[0]), 9u);
}

TEST(OnlineCacheTest, GetKeepsRequestOrderAndLeavesOutMissingNames) {
  OnlineCache cache(10);
  cache.put("g", "e", "a", FeatureValue::int64(1), 1);
  cache.put("g", "e", "b", FeatureValue::int64(2), 1);
  // A repeated name is returned each time it is asked for, and the unknown "zz" is skipped, so
  // three of the four names come back.
  auto got = cache.get("g", "e", Names{"b", "zz", "a", "b"});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ(std::get<0>((*got)[0]), "b");
  EXPECT_EQ(std::get<0>((*got)[1]), "a");
  EXPECT_EQ(std::get<0>((*got)[2]), "b");
  // A request where no name is found yields an absent result, not an empty list; the same holds
  // for no names and for an unknown entity.
  EXPECT_FALSE(cache.get("g", "e", Names{"zz"}));
  EXPECT_FALSE(cache.get("g", "e", Names{}));
  EXPECT_FALSE(cache.get("g", "other", Names{"a"}));
  // (group, entity) pairs that would join to the same text stay apart.
  cache.put("g/e", "", "a", FeatureValue::int64(3), 1);
  // The put under group "g/e" with an empty entity made its own row, so ("g", "e") still reads 1.
  EXPECT_EQ(std::get<1>((*cache.get("g", "e", Names{"a"}))[0]), FeatureValue::int64(1));
}

TEST(OnlineCacheTest, EvictionOrder) {
  struct Step {
    char op;  // 'p' put, 'g' get of "f", 'n' get of names the row lacks, 'e' get with no names
    const char* entity;
  };
  struct Case {
    const char* name;
    size_t capacity;
    std::vector<Step> steps;
    const char* remaining;
  };
  // Trace of "longer chain" with capacity 3: after A, B, C, reading A then B leaves C least
  // recent, so D evicts C; reading A again leaves B least recent, so E evicts B, giving "ADE". A
  // put on a row already cached counts as an update, not a use: in the second case, C evicts A.
  const Case cases[] = {
      {"get refreshes", 2, {{'p', "A"}, {'p', "B"}, {'g', "A"}, {'p', "C"}}, "AC"},
      {"put on a known row does not", 2, {{'p', "A"}, {'p', "B"}, {'p', "A"}, {'p', "C"}}, "BC"},
      {"get of missing names refreshes", 2, {{'p', "A"}, {'p', "B"}, {'n', "A"}, {'p', "C"}}, "AC"},
      {"get of no names refreshes", 2, {{'p', "A"}, {'p', "B"}, {'e', "A"}, {'p', "C"}}, "AC"},
      {"get of an evicted row changes nothing", 2, {{'p', "A"}, {'p', "B"}, {'p', "C"}, {'g', "A"}, {'p', "D"}}, "CD"},
      {"longer chain", 3,
       {{'p', "A"}, {'p', "B"}, {'p', "C"}, {'g', "A"}, {'g', "B"}, {'p', "D"}, {'g', "A"}, {'p', "E"}}, "ADE"},
      {"capacity 0 keeps nothing", 0, {{'p', "A"}, {'p', "B"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnlineCache cache(c.capacity);
    // Each put gets a strictly larger timestamp, so every put takes effect and only the eviction
    // order is under test.
    uint64_t t = 0;
    for (const Step& s : c.steps) {
      switch (s.op) {
        case 'p': cache.put("g", s.entity, "f", FeatureValue::int64(1), ++t); break;
        // The result is discarded; only the get's effect on recency matters.
        case 'g': (void)cache.get("g", s.entity, Names{"f"}); break;
        case 'n': (void)cache.get("g", s.entity, Names{"x"}); break;
        case 'e': (void)cache.get("g", s.entity, Names{}); break;
      }
    }
    EXPECT_EQ(cached_rows(cache), c.remaining);
    // Even capacity 0 must hold: nothing is ever kept.
    EXPECT_LE(cache.size(), c.capacity);
  }
}

TEST(OnlineCacheTest, EvictionRemovesTheWholeRow) {
  // Capacity 1 counts rows, so A's two features fit together, but B's row evicts all of A, and A's
  // next put evicts B and starts A again with only f3.
  OnlineCache cache(1);
  cache.put("g", "A", "f1", FeatureValue::int64(1), 1);
  cache.put("g", "A", "f2", FeatureValue::int64(2), 1);
  cache.put("g", "B", "f1", FeatureValue::int64(3), 1);
  cache.put("g", "A", "f3", FeatureValue::int64(4), 1);  // a new row A, without f1 and f2
  EXPECT_FALSE(cache.get("g", "A", Names{"f1", "f2"}));
  EXPECT_TRUE(cache.get("g", "A", Names{"f3"}));
  EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace vorn::feature_store
