// MmapVectorStore: keys and vectors, what survives a reopen, exact and graph search, checkpoints.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "vector/mmap_vector.h"
#include "testutil.h"

namespace vorn {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr uint16_t kDims = 64;

std::vector<float> at(float x, size_t pos = 0) {
  std::vector<float> v(kDims, 0.0f);
  v[pos] = x;
  return v;
}

MmapVectorConfig euclidean(uint64_t threshold = 10000, uint64_t capacity = 16) {
  MmapVectorConfig config;
  config.initial_capacity = capacity;
  config.index_threshold = threshold;
  config.dims = kDims;
  config.metric = DistanceMetric::Euclidean;
  return config;
}

std::unique_ptr<MmapVectorStore> open_store(const std::string& path, const MmapVectorConfig& config) {
  auto store = MmapVectorStore::create(path, config);
  EXPECT_TRUE(store) << store.error().message();
  return store ? std::move(*store) : nullptr;
}

// Keys k<first> .. k<last - 1>, key kN at N on the first axis.
void fill(MmapVectorStore& store, int first, int last) {
  for (int i = first; i < last; ++i) {
    ASSERT_TRUE(store.insert("k" + std::to_string(i), at(static_cast<float>(i))));
  }
}

std::vector<std::string> keys_of(const std::vector<MmapSearchResult>& results) {
  std::vector<std::string> keys;
  for (const auto& r : results) keys.push_back(r.key);
  return keys;
}

uint64_t header_u64(const std::string& path, size_t at) {
  const std::vector<uint8_t> bytes = read_file(path);
  uint64_t v = 0;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

TEST(MmapVectorStoreTest, DimensionsAreCheckedBeforeAnyFileIsTouched) {
  TempDir dir;
  for (uint16_t dims : {uint16_t{0}, uint16_t{63}, uint16_t{8193}}) {
    SCOPED_TRACE(dims);
    MmapVectorConfig config = euclidean();
    config.dims = dims;
    auto store = MmapVectorStore::create(dir.file("v.mvec"), config);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind(), ErrorKind::InvalidDimensions);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "v.mvec"));
  }
}

TEST(MmapVectorStoreTest, KeysOfAnyLengthKeepTheirVectorsAndAreNeverRewritten) {
  TempDir dir;
  auto store = open_store(dir.file("v.mvec"), euclidean(10000, 0));
  const std::vector<std::string> keys = {"", "a", std::string(300, 'x'), std::string(65535, 'y'), "ключ"};
  for (size_t i = 0; i < keys.size(); ++i) ASSERT_TRUE(store->insert(keys[i], at(1.0f + i, i)));
  const uint64_t end = store->write_offset();

  // A stored key, even with another vector, changes nothing.
  ASSERT_TRUE(store->insert("a", at(9.0f)));
  EXPECT_EQ(store->write_offset(), end);
  EXPECT_EQ(store->vector_count(), keys.size());

  auto too_long = store->insert(std::string(65536, 'z'), at(1.0f));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind(), ErrorKind::KeyTooLong);
  auto wrong = store->insert("short", std::vector<float>(kDims - 1));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), ErrorKind::DimensionMismatch);
  EXPECT_EQ(store->write_offset(), end);
  EXPECT_EQ(store->len(), keys.size());

  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(store->get_slice(keys[i]), at(1.0f + i, i));
  }
  EXPECT_FALSE(store->get_slice("z"));
}

TEST(MmapVectorStoreTest, OnlyCheckpointedEntriesSurviveAReopen) {
  TempDir dir;
  const std::string path = dir.file("v.mvec");
  const std::string crashed = dir.file("crashed.mvec");
  {
    auto store = open_store(path, euclidean());
    fill(*store, 0, 3);
    // A process that ends without a checkpoint leaves its entries behind the header's counters.
    write_file(crashed, read_file(path));
    ASSERT_TRUE(store->checkpoint());
    fill(*store, 3, 5);
    write_file(dir.file("after.mvec"), read_file(path));
  }
  {
    auto store = open_store(crashed, euclidean());
    EXPECT_EQ(store->len(), 0u);
    EXPECT_EQ(store->write_offset(), 64u);
  }
  {
    // Entries appended after the checkpoint are not seen, and the next append writes over them.
    auto store = open_store(dir.file("after.mvec"), euclidean());
    EXPECT_EQ(store->len(), 3u);
    const uint64_t checkpointed = store->write_offset();
    EXPECT_EQ(checkpointed, 64u + 3 * (2 + 2 + 4 * kDims));
    EXPECT_FALSE(store->get_slice("k3"));
    ASSERT_TRUE(store->insert("new", at(7.0f)));
    EXPECT_EQ(store->write_offset(), checkpointed + 2 + 3 + 4 * kDims);
  }
  {
    // Dropping the store checkpoints it.
    auto store = open_store(path, euclidean());
    EXPECT_EQ(store->len(), 5u);
    EXPECT_EQ(store->vector_count(), 5u);
    EXPECT_EQ(store->get_slice("k4"), at(4.0f));
  }
}

TEST(MmapVectorStoreTest, GrowthKeepsEveryEntry) {
  TempDir dir;
  const std::string path = dir.file("v.mvec");
  {
    auto store = open_store(path, euclidean(0, 0));
    for (int i = 0; i < 3000; ++i) ASSERT_TRUE(store->insert("key" + std::to_string(i), at(i, i % kDims)));
  }
  EXPECT_GT(read_file(path).size(), 3000u * 4 * kDims);
  auto store = open_store(path, euclidean(0, 0));
  ASSERT_EQ(store->len(), 3000u);
  for (int i = 0; i < 3000; i += 7) ASSERT_EQ(store->get_slice("key" + std::to_string(i)), at(i, i % kDims));
}

// A growth whose new mapping cannot be made leaves the old one in use: nothing is lost, search and
// the graph build still see every entry, and the next growth works.
TEST(MmapVectorStoreTest, FailedGrowthKeepsTheStoreWorking) {
  TempDir dir;
  const std::string path = dir.file("v.mvec");
  {
    auto store = open_store(path, euclidean(0, 1));
    ASSERT_TRUE(store->insert("a", at(1)));
    const uint64_t before = read_file(path).size();
    platform::MappedFile::fail_next_grows_for_testing(1);
    const Status failed = store->insert("b", at(2));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
    EXPECT_EQ(store->len(), 1u);
    auto found = store->search(at(2), 5);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(keys_of(*found), std::vector<std::string>{"a"});
    ASSERT_TRUE(store->build_index());
    EXPECT_EQ(store->index()->size(), 1u);
    ASSERT_TRUE(store->checkpoint());
    EXPECT_GE(read_file(path).size(), before);
    ASSERT_TRUE(store->insert("b", at(2)));
    EXPECT_EQ(store->get_slice("a"), at(1));
  }
  auto store = open_store(path, euclidean(0, 1));
  EXPECT_EQ(store->len(), 2u);
  EXPECT_EQ(store->get_slice("b"), at(2));
}

TEST(MmapVectorStoreTest, BatchAppendsNewKeysOnceAndStopsAtABadPair) {
  TempDir dir;
  auto store = open_store(dir.file("v.mvec"), euclidean());
  ASSERT_TRUE(store->insert("a", at(1.0f)));

  const std::vector<float> va = at(5.0f), vb = at(2.0f), vb2 = at(3.0f), short_v(kDims - 1);
  const std::vector<std::string> keys = {"a", "b", "b", "c"};
  const std::vector<std::span<const float>> rows = {va, vb, vb2, vb2};
  auto added = store->insert_batch(keys, rows);
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, 2u);  // "a" stored already, the second "b" skipped
  EXPECT_EQ(store->get_slice("a"), at(1.0f));
  EXPECT_EQ(store->get_slice("b"), at(2.0f));

  auto shape = store->insert_batch(keys, std::span(rows).first(3));
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error().kind(), ErrorKind::ShapeMismatch);

  const std::vector<std::string> keys2 = {"d", "e", "f"};
  const std::vector<std::span<const float>> rows2 = {va, short_v, va};
  auto stopped = store->insert_batch(keys2, rows2);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), ErrorKind::DimensionMismatch);
  EXPECT_TRUE(store->get_slice("d"));
  EXPECT_FALSE(store->get_slice("f"));
  EXPECT_EQ(store->len(), 4u);
  EXPECT_EQ(store->vector_count(), 4u);
}

TEST(MmapVectorStoreTest, ExactSearchOrdersByScoreWithNaNLast) {
  TempDir dir;
  auto store = open_store(dir.file("v.mvec"), euclidean());
  std::vector<float> nan_v = at(0.0f);
  nan_v[3] = std::numeric_limits<float>::quiet_NaN();
  ASSERT_TRUE(store->insert("nan", nan_v));
  fill(*store, 0, 40);  // 40 keys: more than one scoring block
  ASSERT_TRUE(store->insert("inf", at(std::numeric_limits<float>::infinity())));

  auto all = store->search(at(10.25f), 100);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 42u);
  EXPECT_EQ((*all)[0].key, "k10");
  EXPECT_EQ((*all)[1].key, "k11");
  EXPECT_EQ((*all)[40].key, "inf");
  EXPECT_EQ((*all)[41].key, "nan");
  EXPECT_TRUE(std::isnan((*all)[41].score));
  EXPECT_EQ((*all)[0].vector, at(10.0f));
  EXPECT_EQ((*all)[0].score, 0.25f);
  EXPECT_EQ((*all)[1].score, 0.75f);

  auto three = store->search(at(10.25f), 3);
  ASSERT_TRUE(three);
  EXPECT_EQ(keys_of(*three), (std::vector<std::string>{"k10", "k11", "k9"}));
  auto none = store->search(at(1.0f), 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto wrong = store->search(std::vector<float>(kDims + 1), 3);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), ErrorKind::DimensionMismatch);
}

TEST(MmapVectorStoreTest, ARepeatedKeyInTheFileKeepsItsLaterEntryOnly) {
  TempDir dir;
  const std::string path = dir.file("v.mvec");
  {
    auto store = open_store(path, euclidean());
    ASSERT_TRUE(store->insert("one", at(1.0f)));
    ASSERT_TRUE(store->insert("two", at(2.0f)));
    ASSERT_TRUE(store->insert("six", at(6.0f)));
  }
  // The second entry's key becomes "one" as well (a file this store never writes).
  std::vector<uint8_t> bytes = read_file(path);
  std::memcpy(bytes.data() + 64 + 2 + 3 + 4 * kDims + 2, "one", 3);
  write_file(path, bytes);
  auto store = open_store(path, euclidean());
  EXPECT_EQ(store->len(), 2u);
  EXPECT_EQ(store->get_slice("one"), at(2.0f));
  auto all = store->search(at(0.0f), 10);
  ASSERT_TRUE(all);
  EXPECT_EQ(keys_of(*all), (std::vector<std::string>{"one", "six"}));
  EXPECT_EQ((*all)[0].vector, at(2.0f));
  // Equal scores come out in file order.
  ASSERT_TRUE(store->insert("also-six", at(6.0f)));
  ASSERT_TRUE(store->insert("six-again", at(6.0f)));
  auto ties = store->search(at(6.0f), 3);
  ASSERT_TRUE(ties);
  EXPECT_EQ(keys_of(*ties), (std::vector<std::string>{"six", "also-six", "six-again"}));
}

TEST(MmapVectorStoreTest, GraphIsBuiltAtTheThresholdAndSavedAtCheckpoints) {
  TempDir dir;
  const std::string path = dir.file("v.mvec");
  auto store = open_store(path, euclidean(20));
  fill(*store, 0, 19);
  EXPECT_FALSE(store->has_index());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "v.mvec.hnsw"));
  fill(*store, 19, 20);  // the 20th key builds and saves the graph
  ASSERT_TRUE(store->has_index());
  EXPECT_FALSE(store->is_dirty());
  EXPECT_EQ(store->index()->size(), 20u);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "v.mvec.hnsw"));

  fill(*store, 20, 21);  // each later insert adds its node
  EXPECT_EQ(store->index()->size(), 21u);
  EXPECT_TRUE(store->is_dirty());

  // A batch bypasses the graph: its key is found only after the next build.
  const std::vector<std::string> keys = {"mid"};
  const std::vector<float> mid = at(10.4f);
  const std::vector<std::span<const float>> rows = {mid};
  ASSERT_TRUE(store->insert_batch(keys, rows));
  auto before = store->search(mid, 1);
  ASSERT_TRUE(before);
  ASSERT_EQ(before->size(), 1u);
  EXPECT_EQ((*before)[0].key, "k10");
  ASSERT_TRUE(store->build_index());
  auto after = store->search(mid, 1);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].key, "mid");
  EXPECT_EQ((*after)[0].vector, mid);

  fill(*store, 21, 22);
  ASSERT_TRUE(store->is_dirty());
  ASSERT_TRUE(store->checkpoint());
  EXPECT_FALSE(store->is_dirty());
  EXPECT_EQ(header_u64(path, 16), 23u);
  store.reset();

  // The side file matches the key count, so the reopened store searches through it.
  auto reopened = open_store(path, euclidean(20));
  ASSERT_TRUE(reopened->has_index());
  EXPECT_EQ(reopened->index()->size(), 23u);
}

TEST(MmapVectorStoreTest, StaleOrDamagedSideFileIsIgnored) {
  TempDir dir;
  const std::string path = dir.file("v.mvec");
  {
    auto store = open_store(path, euclidean(0));
    fill(*store, 0, 10);
    ASSERT_TRUE(store->build_index());
    fill(*store, 10, 12);  // the graph is saved again at the drop
  }
  const std::string side = dir.file("v.mvec.hnsw");
  const std::vector<uint8_t> saved = read_file(side);
  {
    // No side file at all: no graph.
    write_file(dir.file("w.mvec"), read_file(path));
    auto store = open_store(dir.file("w.mvec"), euclidean(0));
    EXPECT_FALSE(store->has_index());
  }
  {
    auto store = open_store(path, euclidean(0));
    ASSERT_TRUE(store->has_index());  // threshold 0: any count uses a present graph
    auto nearest = store->search(at(11.0f), 1);
    ASSERT_TRUE(nearest);
    EXPECT_EQ(keys_of(*nearest), std::vector<std::string>{"k11"});
  }
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const std::vector<uint8_t> cut(saved.begin(), saved.begin() + saved.size() / 2);
  const Case cases[] = {{"cut short", cut}, {"empty", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(side, c.bytes);
    auto store = open_store(path, euclidean(0));
    EXPECT_FALSE(store->has_index());
    EXPECT_EQ(store->len(), 12u);
    auto nearest = store->search(at(3.0f), 1);
    ASSERT_TRUE(nearest);
    EXPECT_EQ(keys_of(*nearest), std::vector<std::string>{"k3"});
  }
  {
    // A side file of another key count: the store scans until the next build.
    auto small = open_store(dir.file("small.mvec"), euclidean(0));
    fill(*small, 0, 5);
    ASSERT_TRUE(small->build_index());
    small.reset();
    write_file(side, read_file(dir.file("small.mvec.hnsw")));
    auto store = open_store(path, euclidean(0));
    EXPECT_FALSE(store->has_index());
  }
}

TEST(MmapVectorStoreTest, FailedCheckpointKeepsTheGraphChangedAndIsWarnedAboutAtTheDrop) {
  TempDir dir;
  const std::string path = dir.file("v.mvec");
  auto store = open_store(path, euclidean(5));
  fill(*store, 0, 6);  // built at 5, changed by the 6th
  ASSERT_TRUE(store->is_dirty());
  // A directory in the side file's place makes every save fail.
  std::filesystem::remove(dir.path() / "v.mvec.hnsw");
  std::filesystem::create_directory(dir.path() / "v.mvec.hnsw");
  ASSERT_FALSE(store->checkpoint());
  EXPECT_TRUE(store->is_dirty());
  EXPECT_EQ(header_u64(path, 16), 6u);  // the header went first
  ASSERT_FALSE(store->build_index());
  EXPECT_EQ(store->index()->size(), 6u);

  ::testing::internal::CaptureStderr();
  store.reset();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("Warning: Failed to checkpoint MmapVectorStore on drop: ")) << err;
  EXPECT_TRUE(err.ends_with("\n"));
}

TEST(MmapVectorStoreTest, TimedCheckpointRunsOnAnInsertIntoAChangedGraph) {
  TempDir dir;
  const std::string path = dir.file("v.mvec");
  MmapVectorConfig config = euclidean(5);
  config.checkpoint_interval_secs = 1;
  auto store = open_store(path, config);
  fill(*store, 0, 6);
  ASSERT_TRUE(store->is_dirty());
  EXPECT_EQ(header_u64(path, 16), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  fill(*store, 6, 7);
  EXPECT_FALSE(store->is_dirty());
  EXPECT_EQ(header_u64(path, 16), 7u);
  EXPECT_EQ(header_u64(path, 24), store->write_offset());
}

}  // namespace
}  // namespace vorn
