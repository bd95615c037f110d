/*
 * Tests a feature store that appends each ingested value to a key-value log under
 * "__fs/<group>/<entity>/<feature>", serves current values from memory, answers version and
 * timestamp lookups, and checks rows against a schema registry found in the log when it opens.
 * Helpers open a store, write registry bytes through a separate database handle before the store
 * opens, and build a one-group registry. The tests pin the stored record layout, version order by
 * event time, defaults and validation, what survives a reopen, how an unreadable registry turns
 * checks off, and partial writes when an append fails.
 */
#include "ml/feature_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ml/registry_bytes.h"
#include "platform/clock.h"
#include "testutil.h"

namespace vorn::feature_store {
namespace {

using vorn::testing::ColumnBytes;
using vorn::testing::ConstraintsBytes;
using vorn::testing::float_value;
using vorn::testing::hex;
using vorn::testing::plain_type;
using vorn::testing::registry_bytes;
using vorn::testing::schema_bytes;
using vorn::testing::TempDir;

// Returns the opened store; a failed open is recorded as a test failure carrying the error
// message.
std::unique_ptr<FeatureStore> open_store(const std::string& path) {
  auto store = FeatureStore::open(path);
  EXPECT_TRUE(store) << store.error().message();
  return std::move(*store);
}

// Writes `bytes` under the registry key of the log at `path`, as another writer of the log would.
void install_registry(const std::string& path, const std::vector<uint8_t>& bytes) {
  // The handle is a local, so it is destroyed on return, before the store in the test opens the
  // same path.
  auto db = VornDB::with_config(path, DbConfig{});
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->append(kRegistryKey, Atom::from_bytes(bytes)));
}

Row one(const std::string& name, FeatureValue v) { return Row{{name, std::move(v)}}; }

// Group "users": age Int64 at least 0 with default 18; name String, required.
std::vector<uint8_t> users_registry(uint32_t version = 1) {
  return registry_bytes(
      {{"users", schema_bytes("users_v1", {
                                              {.name = "age", .dtype = plain_type(1),
                                               .default_value = vorn::testing::int_value(18),
                                               .constraints = ConstraintsBytes{.min = 0}},
                                              {.name = "score", .dtype = plain_type(0), .default_value = float_value(0.5)},
                                              {.name = "name", .dtype = plain_type(2),
                                               .constraints = ConstraintsBytes{.not_null = true}},
                                          })}},
      version);
}

TEST(FeatureStoreTest, StoredRecordAndHistory) {
  TempDir dir;
  const std::string path = dir.file("fs.db");
  auto store = open_store(path);
  // These clock readings, taken around both ingests, bound the ingest time stored in the record.
  const uint64_t before = platform::wall_clock_micros();
  ASSERT_TRUE(store->ingest("users", "u42", one("x", FeatureValue::float64(1.5)), 10));
  ASSERT_TRUE(store->ingest("users", "u42", one("x", FeatureValue::float64(2.5)), 5));
  const uint64_t after = platform::wall_clock_micros();

  auto history = store->log().get_history("__fs/users/u42/x");
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 2u);  // every ingest appends
  const std::vector<uint8_t>& bytes = (*history)[0].as_bytes();
  // A Float64 record form is 12 bytes, so 28 is that plus two 8-byte fields; the first 20 bytes
  // depend only on the first ingest's arguments, and the last 8 hold the ingest time.
  ASSERT_EQ(bytes.size(), 28u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 20), hex("01000000 000000000000F83F 0A00000000000000"));
  uint64_t ingested_at = 0;
  // Assembles the trailing 8 bytes least significant first, as a little-endian integer.
  for (int i = 0; i < 8; ++i) ingested_at |= uint64_t{bytes[20 + i]} << (8 * i);
  EXPECT_GE(ingested_at, before);
  EXPECT_LE(ingested_at, after);
  // An Int64 record form is also 12 bytes, so its stored record is 28 bytes too.
  EXPECT_EQ(encode_stored_value(FeatureValue::int64(7), 1, 2).size(), 28u);

  // The older event time arrived later: served is the value of 10, version 1 is the value of 5.
  EXPECT_EQ(store->serve_one("users", "u42", "x"), FeatureValue::float64(1.5));
  // Versions count in event-time order, not arrival order: the value ingested second, at event
  // time 5, is version 1.
  EXPECT_EQ(store->get_at_version("users", "u42", "x", 1), FeatureValue::float64(2.5));
  // Version 0 is the newest by event time, the same value serve_one returns.
  EXPECT_EQ(store->get_at_version("users", "u42", "x", 0), FeatureValue::float64(1.5));
}

TEST(FeatureStoreTest, Versions) {
  TempDir dir;
  auto store = open_store(dir.file("fs.db"));
  // Each ingest uses its own value as event time, so versions 1 to 3 hold 10, 20 and 30.
  for (int64_t t : {10, 20, 30}) ASSERT_TRUE(store->ingest("g", "e", one("f", FeatureValue::int64(t)), t));
  struct Case {
    int64_t version;
    int64_t want;  // 0: none
  };
  // Positive versions count from the oldest and start at 1; 0 and -1 both give the newest; -2 and
  // -3 count further back; anything past the three stored versions, including both int64 extremes,
  // gives nothing.
  const Case cases[] = {{1, 10},  {2, 20},  {3, 30},        {4, 0},        {0, 30},  {-1, 30},
                        {-2, 20}, {-3, 10}, {-4, 0},        {INT64_MAX, 0}, {INT64_MIN, 0},
                        {INT64_MIN + 1, 0}, {-(INT64_MAX - 1), 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    const std::optional<FeatureValue> v = store->get_at_version("g", "e", "f", c.version);
    if (c.want == 0) {
      EXPECT_FALSE(v);
    } else {
      ASSERT_TRUE(v);
      EXPECT_EQ(*v, FeatureValue::int64(c.want));
    }
  }
  EXPECT_FALSE(store->get_at_version("g", "e", "other", 0));
}

TEST(FeatureStoreTest, SchemaDefaultsValidationAndReopen) {
  TempDir dir;
  const std::string path = dir.file("fs.db");
  install_registry(path, users_registry());
  {
    auto store = open_store(path);
    ASSERT_EQ(store->registry().size(), 1u);
    // Defaults before anything is ingested; Null for unknown groups and columns.
    EXPECT_EQ(store->serve_one("users", "u1", "age"), FeatureValue::int64(18));
    EXPECT_EQ(store->serve_one("users", "u1", "nope"), FeatureValue::null());
    EXPECT_EQ(store->serve_one("other", "u1", "age"), FeatureValue::null());

    // A single value still runs the whole-row check, so the required name fails it.
    Status s = store->ingest("users", "u1", one("age", FeatureValue::int64(30)), 1);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "Invalid input: Column 'name': required (not_null) but not provided and no default");
    // An empty row fails the same required check, because name has no default.
    s = store->ingest("users", "u1", Row{}, 1);
    EXPECT_FALSE(s);
    // Values are checked against constraints as well as presence: -1 breaks the minimum of 0 set
    // for age.
    s = store->ingest("users", "u1", Row{{"name", FeatureValue::string("ann")}, {"age", FeatureValue::int64(-1)}}, 1);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "Invalid input: Column 'age': value -1 is below minimum 0");
    EXPECT_FALSE(store->log().exists("__fs/users/u1/name"));  // nothing written by a failed row

    ASSERT_TRUE(store->ingest("users", "u1", Row{{"name", FeatureValue::string("ann")}, {"age", FeatureValue::int64(30)}}, 1));
    // Groups without a schema are not validated.
    ASSERT_TRUE(store->ingest("events", "u1", one("anything", FeatureValue::boolean(true)), 1));

    // One entry comes back per requested name, in request order, with duplicates kept; the unset
    // score falls back to its 0.5 default.
    const FeatureVector served = store->serve("users", "u1", std::vector<std::string>{"age", "score", "name", "age"});
    EXPECT_EQ(served.entity, "u1");
    ASSERT_EQ(served.features.size(), 4u);
    EXPECT_EQ(served.features[0].second, FeatureValue::int64(30));
    EXPECT_EQ(served.features[1].second, FeatureValue::float64(0.5));
    EXPECT_EQ(served.features[2].second, FeatureValue::string("ann"));
    EXPECT_EQ(served.features[3].first, "age");
    EXPECT_GT(served.served_at, 0u);
    // Flushes before the store is destroyed at the end of the block, so the reopened log holds the
    // appended values.
    ASSERT_TRUE(store->flush());
  }
  // Reopened: the log keeps every value, the cache and time index start empty.
  auto store = open_store(path);
  // After the reopen, age serves its default 18 rather than the 30 ingested earlier, so serving
  // uses only state built since open.
  EXPECT_EQ(store->serve_one("users", "u1", "age"), FeatureValue::int64(18));
  EXPECT_FALSE(store->get_at_version("users", "u1", "age", 0));
  EXPECT_EQ(store->get_at_timestamp("users", "u1", "age", 100), nullptr);
  EXPECT_TRUE(store->log().exists("__fs/users/u1/age"));
}

TEST(FeatureStoreTest, UnusableRegistryTurnsValidationOff) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> cut = users_registry();
  cut.resize(cut.size() / 2);
  // Version 2, a record cut off half-way, and one whose all-ones 64-bit field is the count the
  // case is named for; none of them may stop the store from opening.
  const Case cases[] = {
      {"version 2", users_registry(2)},
      {"cut short", cut},
      {"hostile count", vorn::testing::RecordBytes().u32(1).u64(16).u64(~uint64_t{0}).u64(0).u64(0).bytes()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("fs.db");
    install_registry(path, c.bytes);
    auto store = open_store(path);
    // Each unusable registry leaves the store with no schemas rather than failing the open.
    EXPECT_TRUE(store->registry().empty());
    // With no schema, a Float64 below the age minimum is accepted, and the age default 18 is no
    // longer served.
    EXPECT_TRUE(store->ingest("users", "u1", one("age", FeatureValue::float64(-5)), 1));
    EXPECT_EQ(store->serve_one("users", "u2", "age"), FeatureValue::null());
  }
}

TEST(FeatureStoreTest, FailedAppendKeepsEarlierPairs) {
  TempDir dir;
  auto store = open_store(dir.file("fs.db"));
  // The 70000-character middle name makes its log key too long, so the append of the second pair
  // fails.
  const Row row{{"a", FeatureValue::int64(1)}, {std::string(70000, 'x'), FeatureValue::int64(2)}, {"c", FeatureValue::int64(3)}};
  const Status s = store->ingest("g", "e", row, 1);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::KeyTooLong);
  // Pairs are applied in row order, and the first was already in the log, cache and time index
  // when the second failed; nothing undoes it.
  EXPECT_EQ(store->serve_one("g", "e", "a"), FeatureValue::int64(1));
  EXPECT_NE(store->get_at_timestamp("g", "e", "a", 1), nullptr);
  EXPECT_EQ(store->serve_one("g", "e", "c"), FeatureValue::null());
  EXPECT_FALSE(store->log().exists("__fs/g/e/c"));
}

TEST(FeatureStoreTest, SameFeatureTwiceInOneRow) {
  TempDir dir;
  auto store = open_store(dir.file("fs.db"));
  ASSERT_TRUE(store->ingest("g", "e", Row{{"f", FeatureValue::int64(1)}, {"f", FeatureValue::int64(2)}}, 7));
  // Both pairs share event time 7; the later one wins in the cache and time index, while the log
  // keeps both appends.
  EXPECT_EQ(store->serve_one("g", "e", "f"), FeatureValue::int64(2));
  EXPECT_EQ(*store->get_at_timestamp("g", "e", "f", 7), FeatureValue::int64(2));
  EXPECT_EQ(store->log().get_history("__fs/g/e/f")->size(), 2u);
}

}  // namespace
}  // namespace vorn::feature_store
