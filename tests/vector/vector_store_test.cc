#include "vector/vector_store.h"

#include <cmath>
#include <filesystem>
#include <bit>
#include <map>
#include <set>
#include <limits>
#include <random>
#include <thread>
#include <chrono>
#include <algorithm>
#include <string>
#include <vector>

#include "log/engine.h"
#include "vector/hnsw.h"
#include "testutil.h"

namespace vorn {
namespace {

using testing::TempDir;

constexpr uint16_t kDims = 64;

// prefix followed by n in decimal.
std::string numbered(const char* prefix, int64_t n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

std::vector<float> filled(float value, uint16_t dims = kDims) { return std::vector<float>(dims, value); }

// A vector whose first element is `x` and the rest 0: Euclidean distances between two of them
// are |x1 - x2|.
std::vector<float> at(float x) {
  std::vector<float> v(kDims, 0.0f);
  v[0] = x;
  return v;
}

std::vector<float> random_vector(std::mt19937& rng) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(kDims);
  for (float& f : v) f = normal(rng);
  return v;
}

VectorConfig euclidean(uint64_t threshold = 10000) {
  VectorConfig c;
  c.dims = kDims;
  c.metric = DistanceMetric::Euclidean;
  c.index_threshold = threshold;
  c.sync_on_write = false;
  return c;
}

std::unique_ptr<VectorStore> open_store(const std::string& path, VectorConfig config) {
  Result<std::unique_ptr<VectorStore>> store = VectorStore::open(path, std::move(config));
  EXPECT_TRUE(store.has_value()) << store.error().message();
  return store ? std::move(*store) : nullptr;
}

std::vector<std::string> keys_of(const std::vector<vector::SearchResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.key);
  return out;
}

// Inserts the keys k{from} .. k{to - 1} one by one, key ki holding at(i).
void fill(VectorStore& store, int from, int to) {
  for (int i = from; i < to; ++i) ASSERT_TRUE(store.insert(numbered("k", i), at(static_cast<float>(i))));
}

TEST(VectorStoreTest, DimensionsAreCheckedBeforeAnyFileIsTouched) {
  TempDir dir;
  struct Case {
    uint16_t dims;
    bool ok;
  };
  const Case cases[] = {{63, false}, {64, true}, {8192, true}, {8193, false}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dims);
    const std::string path = dir.file(numbered("d", c.dims) + ".db");
    VectorConfig config = euclidean();
    config.dims = c.dims;
    Result<std::unique_ptr<VectorStore>> store = VectorStore::open(path, config);
    EXPECT_EQ(store.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(store.error().kind(), ErrorKind::InvalidDimensions);
      EXPECT_EQ(store.error().number(), c.dims);
    }
    EXPECT_EQ(std::filesystem::exists(path), c.ok);
  }
}

TEST(VectorStoreTest, KeysAreStoredUnderThePrefixAndReportedWithoutIt) {
  TempDir dir;
  const std::string path = dir.file("v.db");
  {
    auto store = open_store(path, euclidean());
    Status bad = store->insert("short", std::vector<float>(kDims - 1, 1.0f));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ErrorKind::DimensionMismatch);
    EXPECT_EQ(std::filesystem::file_size(path), 0u);  // nothing written

    ASSERT_TRUE(store->insert("a", at(1.0f)));
    ASSERT_TRUE(store->insert("b", at(5.0f)));
    ASSERT_TRUE(store->insert("a", at(4.0f)));  // newer vector, same key
    EXPECT_EQ(store->key_count(), 2u);

    auto results = store->search(at(0.0f), 10);
    ASSERT_TRUE(results);
    ASSERT_EQ(keys_of(*results), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ((*results)[0].vector, at(4.0f));
    EXPECT_EQ((*results)[0].score, 4.0f);
    EXPECT_EQ((*results)[1].score, 5.0f);

    Result<std::vector<vector::SearchResult>> wrong = store->search(at(0.0f), 0);
    ASSERT_TRUE(wrong);
    EXPECT_TRUE(wrong->empty());
    wrong = store->search(std::vector<float>(kDims + 1), 1);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind(), ErrorKind::DimensionMismatch);
  }
  auto db = VornDB::with_config(path, DbConfig{});
  ASSERT_TRUE(db);
  std::vector<std::string> keys = (*db)->keys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"vec/a", "vec/b"}));
  auto value = (*db)->get("vec/a");
  ASSERT_TRUE(value && *value && (*value)->is_vector());
  EXPECT_EQ((*value)->as_vector().dims, kDims);
}

TEST(VectorStoreTest, ReopenReadsEveryEntryFormOfTheLog) {
  TempDir dir;
  const std::string path = dir.file("v.db");
  {
    // Another opener of the file, compressing: the scan cannot read these entries in place.
    DbConfig compressing;
    compressing.enable_compression = true;
    auto db = VornDB::with_config(path, compressing);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->append("vec/x", Atom::from_vector(filled(2.0f), kDims)));
    ASSERT_TRUE((*db)->append("vec/t", Atom::from_text("not a vector")));
    ASSERT_TRUE((*db)->append("other", Atom::from_vector(at(1.0f), kDims)));
    ASSERT_TRUE((*db)->append("vec/gone", Atom::from_vector(at(1.0f), kDims)));
    ASSERT_TRUE((*db)->delete_key("vec/gone"));
  }
  auto store = open_store(path, euclidean());
  EXPECT_EQ(store->key_count(), 2u);  // vec/x and vec/t; the text value is skipped by searches
  ASSERT_TRUE(store->insert("y", filled(1.0f)));
  ASSERT_TRUE(store->insert("z", filled(3.0f)));
  auto results = store->search(filled(2.25f), 10);
  ASSERT_TRUE(results);
  EXPECT_EQ(keys_of(*results), (std::vector<std::string>{"x", "z", "y"}));
  EXPECT_EQ((*results)[0].vector, filled(2.0f));
  EXPECT_EQ((*results)[0].score, 2.0f);  // sqrt(64 * 0.25^2)
  ASSERT_TRUE(store->build_index());
  EXPECT_EQ(store->index()->size(), 3u);
}

// The exact scan either keeps a copy of the vectors (loaded by the first scan) or, past its
// budget, reads the log at every search: both must answer alike.
enum class ScanMode { Copy, NoCopy };

void use(VectorStore& store, ScanMode mode) {
  if (mode == ScanMode::NoCopy) store.set_scan_copy_budget_for_testing(0);
}

TEST(VectorStoreTest, ScansSeeEveryWriteMadeAfterTheFirstScan) {
  for (ScanMode mode : {ScanMode::Copy, ScanMode::NoCopy}) {
    SCOPED_TRACE(mode == ScanMode::Copy ? "copy" : "no copy");
    TempDir dir;
    const std::string path = dir.file("v.db");
    const std::vector<std::string> want = {"c", "b", "a"};
    {
      auto store = open_store(path, euclidean());
      use(*store, mode);
      ASSERT_TRUE(store->insert("a", at(1.0f)));
      ASSERT_TRUE(store->insert("b", at(5.0f)));
      auto first = store->search(at(0.0f), 10);
      ASSERT_TRUE(first);
      EXPECT_EQ(keys_of(*first), (std::vector<std::string>{"a", "b"}));
      // A newer vector for a, a new key by batch: the next scan ranks them by their new values.
      ASSERT_TRUE(store->insert("a", at(9.0f)));
      ASSERT_TRUE(store->insert_batch({"c"}, {at(2.0f)}));
      auto second = store->search(at(0.0f), 10);
      ASSERT_TRUE(second);
      EXPECT_EQ(keys_of(*second), want);
      EXPECT_EQ((*second)[2].vector, at(9.0f));
      EXPECT_EQ((*second)[2].score, 9.0f);
    }
    auto reopened = open_store(path, euclidean());
    use(*reopened, mode);
    auto results = reopened->search(at(0.0f), 10);
    ASSERT_TRUE(results);
    EXPECT_EQ(keys_of(*results), want);
  }
}

TEST(VectorStoreTest, OpenTakesAnyDimensionAndScoresOtherLengthsOverTheCommonLength) {
  // A file holding vectors of several lengths (left by a store of another dimension, or by any
  // writer of the database, plain or compressed): a store of kDims opens it, ignores the side
  // file of the other dimension, and scores every vector over its common length with the query,
  // whether it scans a copy, scans the log or walks a graph.
  constexpr uint16_t kLong = 2 * kDims;
  // First element x, zeros up to kDims, then `tail`: its Euclidean distance to at(0) is |x|
  // whatever the tail.
  auto shaped = [](float x, size_t length, float tail) {
    std::vector<float> v(length, 0.0f);
    v[0] = x;
    for (size_t i = kDims; i < length; ++i) v[i] = tail;
    return v;
  };
  struct Stored {
    const char* key;
    std::vector<float> vector;
    bool compressed;
  };
  const Stored foreign[] = {
      {"short", shaped(4.0f, 32, 0.0f), false},
      {"short_packed", shaped(6.0f, 48, 0.0f), true},
      {"long_packed", shaped(2.5f, kLong, 7.0f), true},
  };
  std::map<std::string, std::vector<float>> want;
  TempDir dir;
  const std::string path = dir.file("v.db");
  for (const Stored& s : foreign) {
    DbConfig config;
    config.enable_compression = s.compressed;
    auto db = VornDB::with_config(path, config);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->append(std::string("vec/") + s.key,
                              Atom::from_vector(s.vector, static_cast<uint16_t>(s.vector.size()))));
    want[s.key] = s.vector;
  }
  {
    VectorConfig config = euclidean();
    config.dims = kLong;
    auto store = open_store(path, config);
    ASSERT_NE(store, nullptr);
    want["long"] = shaped(3.0f, kLong, 100.0f);
    ASSERT_TRUE(store->insert("long", want["long"]));
    ASSERT_TRUE(store->build_index());  // a side file of kLong dims holding every key
  }
  {
    auto store = open_store(path, euclidean());
    ASSERT_NE(store, nullptr);
    EXPECT_FALSE(store->has_index());
    EXPECT_EQ(store->key_count(), 4u);
    for (const auto& [key, x] : {std::pair{"one", 1.0f}, {"two", 2.0f}, {"five", 5.0f}}) {
      want[key] = at(x);
      ASSERT_TRUE(store->insert(key, want[key]));
    }
  }

  enum class Mode { Copy, NoCopy, Graph };
  std::mt19937 rng(7);
  const std::vector<float> query = random_vector(rng);
  for (DistanceMetric metric : {DistanceMetric::Euclidean, DistanceMetric::Cosine, DistanceMetric::DotProduct}) {
    for (Mode mode : {Mode::Copy, Mode::NoCopy, Mode::Graph}) {
      SCOPED_TRACE(::testing::Message() << "metric " << static_cast<int>(metric) << ", mode " << static_cast<int>(mode));
      VectorConfig config = euclidean(mode == Mode::Graph ? want.size() : 10000);
      config.metric = metric;
      auto store = open_store(path, config);
      ASSERT_NE(store, nullptr);
      if (mode == Mode::NoCopy) use(*store, ScanMode::NoCopy);
      if (mode == Mode::Graph) {
        ASSERT_TRUE(store->build_index());
      }
      for (int round = 0; round < 2; ++round) {  // the second exact scan reads the loaded copy
        auto results = store->search(query, want.size());
        ASSERT_TRUE(results) << results.error().message();
        ASSERT_EQ(results->size(), want.size());
        std::set<std::string> seen;
        for (size_t i = 0; i < results->size(); ++i) {
          const vector::SearchResult& r = (*results)[i];
          SCOPED_TRACE(r.key);
          ASSERT_TRUE(want.contains(r.key));
          EXPECT_TRUE(seen.insert(r.key).second);
          EXPECT_EQ(r.vector, want[r.key]);
          EXPECT_EQ(std::bit_cast<uint32_t>(r.score), std::bit_cast<uint32_t>(distance(metric, query, want[r.key])));
          if (i > 0) {
            EXPECT_LE((*results)[i - 1].score, r.score);
          }
        }
      }
      if (metric != DistanceMetric::Euclidean) continue;
      // The surplus of a longer vector takes no part; a shorter one is compared over its length.
      auto results = store->search(at(0.0f), want.size());
      ASSERT_TRUE(results);
      EXPECT_EQ(keys_of(*results), (std::vector<std::string>{"one", "two", "long_packed", "long", "short", "five",
                                                             "short_packed"}));
      std::vector<float> scores;
      for (const auto& r : *results) scores.push_back(r.score);
      EXPECT_EQ(scores, (std::vector<float>{1.0f, 2.0f, 2.5f, 3.0f, 4.0f, 5.0f, 6.0f}));
    }
  }
}

TEST(VectorStoreTest, LogShortenedUnderTheStoreFailsCleanly) {
  // Whoever cuts the file, the store's reads see an Io error, never a fault. The cases differ in
  // whether a scan had copied the vectors before the cut, and whether it keeps a copy at all.
  struct Case {
    const char* name;
    ScanMode mode;
    bool scanned_before;
  };
  const Case cases[] = {
      {"first scan after the cut", ScanMode::Copy, false},
      {"copied before the cut", ScanMode::Copy, true},
      {"no copy", ScanMode::NoCopy, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("v.db");
    auto store = open_store(path, euclidean());
    use(*store, c.mode);
    fill(*store, 0, 50);
    if (c.scanned_before) {
      ASSERT_TRUE(store->search(at(0.0f), 3));
    }
    std::error_code ec;
    std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2, ec);
    if (ec) GTEST_SKIP() << "this system keeps an open, mapped log at its length: " << ec.message();

    Result<std::vector<vector::SearchResult>> results = store->search(at(0.0f), 3);
    ASSERT_FALSE(results);
    EXPECT_EQ(results.error().kind(), ErrorKind::Io);
    Status built = store->build_index();
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind(), ErrorKind::Io);
    EXPECT_FALSE(store->has_index());
  }
}

TEST(VectorStoreTest, SearchesFollowACompactionByAnotherObjectOnTheFile) {
  // A key/value database on the store's file rewrites it while the store is idle: every
  // offset the store took is then meaningless, and the next search must take the new file's,
  // whether or not the store had searched (and opened its read handle) before.
#ifdef _WIN32
  GTEST_SKIP() << "Windows refuses to replace a file that other handles hold open: no compaction happens";
#endif
  struct Case {
    const char* name;
    ScanMode mode;
    uint64_t threshold;  // 4: the graph answers
    bool searched_before;
  };
  const Case cases[] = {
      {"first scan after the compaction", ScanMode::Copy, 10000, false},
      {"first scan, no copy", ScanMode::NoCopy, 10000, false},
      {"copied before the compaction", ScanMode::Copy, 10000, true},
      {"graph", ScanMode::Copy, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("v.db");
    auto store = open_store(path, euclidean(c.threshold));
    use(*store, c.mode);
    auto db = VornDB::with_config(path, DbConfig{});
    ASSERT_TRUE(db) << db.error().message();
    // Superseded entries in front of the vectors, so that the compaction moves every one.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE((*db)->append("pad", Atom::from_text(std::string(100, 'x'))));
    fill(*store, 0, 4);
    if (c.searched_before) {
      ASSERT_TRUE(store->search(at(0.0f), 10));
    }
    const uint64_t before = std::filesystem::file_size(path);
    ASSERT_TRUE((*db)->compact());
    ASSERT_LT(std::filesystem::file_size(path), before);

    for (int round = 0; round < 2; ++round) {
      auto results = store->search(at(0.0f), 10);
      ASSERT_TRUE(results) << results.error().message();
      ASSERT_EQ(keys_of(*results), (std::vector<std::string>{"k0", "k1", "k2", "k3"}));
      for (int i = 0; i < 4; ++i) EXPECT_EQ((*results)[i].vector, at(static_cast<float>(i)));
    }
    auto exact = store->search_brute_force(at(2.0f), 1);
    ASSERT_TRUE(exact) << exact.error().message();
    EXPECT_EQ(keys_of(*exact), (std::vector<std::string>{"k2"}));
    ASSERT_TRUE(store->build_index());
  }
}

TEST(VectorStoreTest, ExactSearchOrdersNaNScoresLast) {
  TempDir dir;
  auto store = open_store(dir.file("v.db"), euclidean());
  std::vector<float> broken = at(0.5f);
  broken[3] = std::numeric_limits<float>::quiet_NaN();
  // Insertion order deliberately differs from distance order; the NaN entry sits between.
  ASSERT_TRUE(store->insert("far", at(9.0f)));
  ASSERT_TRUE(store->insert("nan", broken));
  ASSERT_TRUE(store->insert("near", at(1.0f)));
  ASSERT_TRUE(store->insert("mid", at(3.0f)));
  ASSERT_TRUE(store->insert("tie", at(-3.0f)));  // same score as mid, listed later

  auto results = store->search_brute_force(at(0.0f), 10);
  ASSERT_TRUE(results);
  EXPECT_EQ(keys_of(*results), (std::vector<std::string>{"near", "mid", "tie", "far", "nan"}));
  EXPECT_TRUE(std::isnan(results->back().score));

  auto top2 = store->search_brute_force(at(0.0f), 2);
  ASSERT_TRUE(top2);
  EXPECT_EQ(keys_of(*top2), (std::vector<std::string>{"near", "mid"}));

  // A NaN query scores everything NaN: the results keep the listing order.
  auto nan_query = store->search(filled(std::numeric_limits<float>::quiet_NaN()), 10);
  ASSERT_TRUE(nan_query);
  EXPECT_EQ(keys_of(*nan_query), (std::vector<std::string>{"far", "nan", "near", "mid", "tie"}));
}

TEST(VectorStoreTest, OverlongKeysFailCleanly) {
  TempDir dir;
  auto store = open_store(dir.file("v.db"), euclidean());
  // With the four-byte prefix, 65,531 bytes make a 65,535-byte stored key, which the log refuses.
  Status too_long = store->insert(std::string(65531, 'k'), at(1.0f));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind(), ErrorKind::KeyTooLong);
  EXPECT_EQ(store->key_count(), 0u);
  EXPECT_TRUE(store->insert(std::string(65530, 'k'), at(1.0f)));
  EXPECT_EQ(store->key_count(), 1u);
}

TEST(VectorStoreTest, BatchStopsAtTheFirstBadPair) {
  TempDir dir;
  auto store = open_store(dir.file("v.db"), euclidean());
  Result<uint64_t> shape = store->insert_batch({"a", "b"}, {at(1.0f)});
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error().kind(), ErrorKind::ShapeMismatch);
  EXPECT_EQ(shape.error().message(), VornError::shape_mismatch(1, 2).message());

  Result<uint64_t> bad = store->insert_batch({"a", "b", "c"}, {at(1.0f), std::vector<float>(3), at(3.0f)});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::DimensionMismatch);
  auto results = store->search(at(0.0f), 10);
  ASSERT_TRUE(results);
  EXPECT_EQ(keys_of(*results), std::vector<std::string>{"a"});

  // Only keys new to the store count, a key repeated inside the batch once.
  Result<uint64_t> added = store->insert_batch({"a", "d", "d", "e"}, {at(1.0f), at(2.0f), at(2.5f), at(3.0f)});
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, 2u);
  EXPECT_EQ(store->key_count(), 3u);
  Result<uint64_t> none = store->insert_batch({}, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
}

TEST(VectorStoreTest, GraphIsBuiltAtTheThresholdAndTakesOverSearches) {
  TempDir dir;
  const std::string path = dir.file("v.db");
  const std::string side = VectorStore::hnsw_index_path(path);
  auto store = open_store(path, euclidean(50));
  fill(*store, 0, 49);
  EXPECT_FALSE(store->has_index());
  EXPECT_FALSE(std::filesystem::exists(side));

  ASSERT_TRUE(store->insert("k49", at(49.0f)));
  ASSERT_TRUE(store->has_index());
  EXPECT_EQ(store->index()->size(), 50u);
  EXPECT_FALSE(store->is_dirty());
  EXPECT_TRUE(std::filesystem::exists(side));

  // A re-inserted key keeps its node: the graph's score is the old vector's, the returned
  // vector the new one. The exact search sees the new vector.
  ASSERT_TRUE(store->insert("k10", at(100.0f)));
  EXPECT_EQ(store->key_count(), 50u);
  EXPECT_FALSE(store->is_dirty());
  auto graph = store->search(at(10.0f), 1);
  ASSERT_TRUE(graph);
  ASSERT_EQ(graph->size(), 1u);
  EXPECT_EQ((*graph)[0].key, "k10");
  EXPECT_EQ((*graph)[0].score, 0.0f);
  EXPECT_EQ((*graph)[0].vector, at(100.0f));
  auto exact = store->search_brute_force(at(10.0f), 1);
  ASSERT_TRUE(exact);
  EXPECT_EQ((*exact)[0].key, "k9");

  // A new key joins the graph and marks it changed.
  ASSERT_TRUE(store->insert("k50", at(50.0f)));
  EXPECT_EQ(store->index()->size(), 51u);
  EXPECT_TRUE(store->is_dirty());
  ASSERT_TRUE(store->checkpoint_index());
  EXPECT_FALSE(store->is_dirty());
}

TEST(VectorStoreTest, GraphSearchReturnsAtMostEfSearchResults) {
  TempDir dir;
  auto store = open_store(dir.file("v.db"), euclidean(150));
  std::mt19937 rng(7);
  std::vector<std::string> keys;
  std::vector<std::vector<float>> vectors;
  for (int i = 0; i < 200; ++i) {
    keys.push_back(numbered("r", i));
    vectors.push_back(random_vector(rng));
  }
  Result<uint64_t> added = store->insert_batch(keys, vectors);
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, 200u);
  ASSERT_TRUE(store->has_index());  // the batch crossed the threshold

  auto graph = store->search(vectors[0], 500);
  ASSERT_TRUE(graph);
  EXPECT_EQ(graph->size(), HnswConfig{}.ef_search);
  EXPECT_EQ((*graph)[0].key, "r0");
  auto exact = store->search_brute_force(vectors[0], 500);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 200u);
}

TEST(VectorStoreTest, GraphBuiltOnRequestWaitsForTheThreshold) {
  TempDir dir;
  auto store = open_store(dir.file("v.db"), euclidean(50));
  fill(*store, 0, 10);
  ASSERT_TRUE(store->build_index());
  ASSERT_TRUE(store->has_index());
  EXPECT_TRUE(std::filesystem::exists(VectorStore::hnsw_index_path(store->path())));
  // Below the threshold the exact search answers: it sees the re-inserted vector, the graph
  // would not.
  ASSERT_TRUE(store->insert("k3", at(30.0f)));
  auto results = store->search(at(3.0f), 1);
  ASSERT_TRUE(results);
  EXPECT_EQ((*results)[0].key, "k2");
}

TEST(VectorStoreTest, AutomaticBuildConditions) {
  struct Case {
    const char* name;
    uint64_t index_mode;
    uint64_t threshold;
    bool fast_build;  // use insert_batch_fast with build = true instead of insert_batch
    bool fast;
    bool want_graph;
  };
  const Case cases[] = {
      {"batch reaching the threshold", 0, 20, false, false, true},
      {"exact-only mode", 1, 20, false, false, false},
      {"threshold 0", 0, 0, false, false, false},
      {"fast batch without build", 0, 20, false, true, false},
      {"fast batch with build", 0, 20, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    VectorConfig config = euclidean(c.threshold);
    config.index_mode = c.index_mode;
    auto store = open_store(dir.file("v.db"), config);
    std::vector<std::string> keys;
    std::vector<std::vector<float>> vectors;
    for (int i = 0; i < 25; ++i) {
      keys.push_back(numbered("b", i));
      vectors.push_back(at(static_cast<float>(i)));
    }
    Result<uint64_t> added = c.fast ? store->insert_batch_fast(keys, vectors, c.fast_build)
                                    : store->insert_batch(keys, vectors);
    ASSERT_TRUE(added);
    EXPECT_EQ(*added, 25u);
    EXPECT_EQ(store->has_index(), c.want_graph);
  }
}

TEST(VectorStoreTest, BatchNeverTouchesThePresentGraph) {
  TempDir dir;
  const std::string path = dir.file("v.db");
  {
    auto store = open_store(path, euclidean(20));
    fill(*store, 0, 20);
    ASSERT_TRUE(store->has_index());
    Result<uint64_t> added = store->insert_batch({"x", "y"}, {at(0.25f), at(0.5f)});
    ASSERT_TRUE(added);
    EXPECT_EQ(store->index()->size(), 20u);
    EXPECT_FALSE(store->is_dirty());
    EXPECT_EQ(store->key_count(), 22u);
  }
  // The saved graph has 20 nodes for 22 keys: it is ignored at the next open. With the
  // threshold met, the next new key builds a full graph again.
  auto store = open_store(path, euclidean(20));
  EXPECT_FALSE(store->has_index());
  ASSERT_TRUE(store->insert("z", at(0.75f)));
  ASSERT_TRUE(store->has_index());
  EXPECT_EQ(store->index()->size(), 23u);
}

TEST(VectorStoreTest, ReopenUsesAMatchingSideFile) {
  TempDir dir;
  const std::string path = dir.file("v.db");
  uint64_t saved_rng = 0;
  {
    auto store = open_store(path, euclidean(20));
    fill(*store, 0, 20);
    ASSERT_TRUE(store->insert("k20", at(20.0f)));  // joins the graph, unsaved until the drop
    ASSERT_TRUE(store->is_dirty());
    saved_rng = store->index()->rng_state();
  }
  {
    auto store = open_store(path, euclidean(20));
    ASSERT_TRUE(store->has_index());
    EXPECT_EQ(store->index()->size(), 21u);
    EXPECT_EQ(store->index()->rng_state(), saved_rng);  // the saved graph, not a rebuild
    EXPECT_FALSE(store->is_dirty());
  }
  // The same side file is refused under another metric or dims (and the store still opens).
  VectorConfig cosine = euclidean(20);
  cosine.metric = DistanceMetric::Cosine;
  auto other = open_store(path, cosine);
  EXPECT_FALSE(other->has_index());
}

TEST(VectorStoreTest, DamagedSideFileCostsOnlyTheGraph) {
  TempDir dir;
  const std::string path = dir.file("v.db");
  {
    auto store = open_store(path, euclidean(20));
    fill(*store, 0, 20);
    ASSERT_TRUE(store->has_index());
  }
  const std::string side = VectorStore::hnsw_index_path(path);
  testing::truncate_file(side, std::filesystem::file_size(side) / 2);
  auto store = open_store(path, euclidean(20));
  EXPECT_FALSE(store->has_index());
  EXPECT_EQ(store->key_count(), 20u);
  auto results = store->search(at(7.2f), 1);
  ASSERT_TRUE(results);
  EXPECT_EQ((*results)[0].key, "k7");
}

TEST(VectorStoreTest, DropReportsAFailedSave) {
  TempDir dir;
  const std::string path = dir.file("v.db");
  auto store = open_store(path, euclidean(20));
  fill(*store, 0, 21);  // the 21st key makes the graph dirty
  ASSERT_TRUE(store->is_dirty());
  // A directory in the side file's place makes every save fail.
  const std::string side = VectorStore::hnsw_index_path(path);
  std::filesystem::remove(side);
  std::filesystem::create_directory(side);
  Status flushed = store->checkpoint_index();
  EXPECT_FALSE(flushed);
  EXPECT_TRUE(store->is_dirty());

  ::testing::internal::CaptureStderr();
  store.reset();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("Warning: Failed to save HNSW index on drop: ")) << err;
  EXPECT_TRUE(err.ends_with("\n"));
}

TEST(VectorStoreTest, TimedCheckpointSavesAChangedGraphOnTheNextInsert) {
  TempDir dir;
  VectorConfig config = euclidean(20);
  config.checkpoint_interval_secs = 1;
  auto store = open_store(dir.file("v.db"), config);
  fill(*store, 0, 21);
  ASSERT_TRUE(store->is_dirty());  // within the interval of the build
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_TRUE(store->is_dirty());  // nothing saves without an insert
  ASSERT_TRUE(store->insert("k21", at(21.0f)));
  EXPECT_FALSE(store->is_dirty());
}

TEST(VectorStoreTest, SideFileName) {
  EXPECT_EQ(VectorStore::hnsw_index_path("data/v.db"), "data/v.db.hnsw");
  EXPECT_EQ(VectorStore::hnsw_index_path("data/v"), "data/v.hnsw");
}

}  // namespace
}  // namespace vorn
