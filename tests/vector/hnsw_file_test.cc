/*
 * Checks the HNSW index file format byte by byte, its save and load round trip, and how loading
 * meets damaged files. Each test builds an index from fixed seeds, saves it in a TempDir and reads
 * the raw bytes back. Those bytes are then compared with hand-written hex, or damaged and passed
 * to HnswIndex::load_validated. The layout relied on is a 49-byte header and a node count. Each
 * node has a key, its vector and per-layer lists of id and float pairs. An entry-point tag and id,
 * max_level and rng_state follow, all little-endian. Loading checks the header but not the ids;
 * bad ids surface later as InternalFailure from search or insert.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vector/hnsw.h"
#include "testutil.h"
#include "log/types.h"

namespace vorn {
namespace {

using testing::hex;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Normal components from a seeded generator, so each test's graph is the same on every run.
std::vector<float> random_vector(std::mt19937& rng, size_t dims) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(dims);
  for (float& x : v) x = normal(rng);
  return v;
}

// Writes v over 8 bytes at `at`, least significant byte first, to plant a count in a saved file.
void put_u64(std::vector<uint8_t>& bytes, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The 49-byte header of a 128-dims Euclidean index with the default configuration.
const char* const kHeaderHex =
    "484e5357 0100 8000 01"
    "1000000000000000 2000000000000000 c800000000000000 6400000000000000"
    "fe822b654715d73f";

TEST(HnswFileTest, EmptyIndexBytes) {
  TempDir dir;
  const std::string path = dir.file("empty.hnsw");
  // The seed's bytes all differ, so the file shows rng_state stored least significant byte first.
  HnswIndex index(128, DistanceMetric::Euclidean, {}, 0x0102030405060708);
  ASSERT_TRUE(index.save(path));
  const std::string body =
      "0000000000000000"   // node count
      "00"                 // no entry point
      "0000000000000000"   // max_level
      "0807060504030201";  // rng_state
  EXPECT_EQ(read_file(path), hex(std::string(kHeaderHex) + body));
  // 49 header bytes + 8 count + 1 tag + 8 max_level + 8 rng_state = 74.
  EXPECT_EQ(read_file(path).size(), 74u);

  auto loaded = HnswIndex::load_validated(path, 128, DistanceMetric::Euclidean);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ((*loaded)->size(), 0u);
  EXPECT_EQ((*loaded)->entry_point(), std::nullopt);
  EXPECT_EQ((*loaded)->rng_state(), 0x0102030405060708u);
  // A default configuration written into the header loads back equal to HnswConfig{}.
  EXPECT_EQ((*loaded)->config(), HnswConfig{});
  // Searching an empty index gives no hits rather than an error.
  EXPECT_TRUE((*loaded)->search(std::vector<float>(128, 1.0f), 5).empty());
}

TEST(HnswFileTest, OneNodeRecordBytes) {
  TempDir dir;
  const std::string path = dir.file("one.hnsw");
  HnswIndex index(64, DistanceMetric::Euclidean, {}, 0x0102030405060708);
  std::vector<float> v(64);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i) * 0.5f;
  index.insert("a", v);
  // insert draws a level from the seeded generator; the layout checked below assumes one layer.
  ASSERT_EQ(index.layer_count(0), 1u) << "the seed must draw level 0";
  ASSERT_TRUE(index.save(path));

  const std::vector<uint8_t> bytes = read_file(path);
  // Header 49, count 8, the record 8 + 1 + 8 + 256 + 8 + 8 = 289, entry 1 + 8, max_level 8, state 8.
  ASSERT_EQ(bytes.size(), 49u + 8 + 289 + 9 + 8 + 8);
  std::vector<uint8_t> record;
  // Key length 1, the key "a", then the element count 64.
  const std::vector<uint8_t> head = hex("0100000000000000 61 4000000000000000");
  record.insert(record.end(), head.begin(), head.end());
  for (float f : v) {
    const uint32_t b = std::bit_cast<uint32_t>(f);
    // Each float is written as its 4 bits, least significant byte first.
    for (int i = 0; i < 4; ++i) record.push_back(static_cast<uint8_t>(b >> (8 * i)));
  }
  // One layer, holding no neighbours.
  const std::vector<uint8_t> tail = hex("0100000000000000 0000000000000000");
  record.insert(record.end(), tail.begin(), tail.end());
  ASSERT_EQ(record.size(), 289u);
  // The record starts at 57, after the 49-byte header and the 8-byte node count.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 57, bytes.begin() + 57 + 289), record);
  const std::vector<uint8_t> end = hex("01 0000000000000000 0000000000000000");
  // At 57 + 289 = 346 come tag 1, entry id 0 and max_level 0, which is 17 bytes up to 363.
  // rng_state fills the last 8 bytes.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 346, bytes.begin() + 363), end);
}

TEST(HnswFileTest, SaveAndLoadRoundTrip) {
  TempDir dir;
  std::mt19937 rng(1);
  HnswConfig config;
  config.max_neighbors_layer0 = 12;
  config.ef_search = 40;
  HnswIndex index(24, DistanceMetric::Cosine, config, 99);
  // The first 400 keys go through insert_exact and the next 300 through insert, so the saved graph
  // holds links made both ways.
  for (size_t i = 0; i < 400; ++i) index.insert_exact("k" + std::to_string(i), random_vector(rng, 24));
  for (size_t i = 400; i < 700; ++i) index.insert("k" + std::to_string(i), random_vector(rng, 24));
  const std::string path = dir.file("g.hnsw");
  ASSERT_TRUE(index.save(path));

  auto loaded = HnswIndex::load_validated(path, 24, DistanceMetric::Cosine);
  ASSERT_TRUE(loaded) << loaded.error().message();
  HnswIndex& copy = **loaded;
  ASSERT_EQ(copy.size(), index.size());
  EXPECT_EQ(copy.config(), config);
  EXPECT_EQ(copy.entry_point(), index.entry_point());
  EXPECT_EQ(copy.max_level(), index.max_level());
  EXPECT_EQ(copy.rng_state(), index.rng_state());
  // Ids are walked as 0 to size()-1. Each node's key, lookup, layer count and every layer's
  // neighbour list must survive the load.
  for (uint64_t id = 0; id < index.size(); ++id) {
    ASSERT_EQ(copy.node_key(id), index.node_key(id));
    ASSERT_EQ(copy.find(index.node_key(id)), id);
    ASSERT_EQ(copy.layer_count(id), index.layer_count(id));
    for (uint64_t layer = 0; layer < index.layer_count(id); ++layer) {
      ASSERT_EQ(copy.neighbors(id, layer), index.neighbors(id, layer));
    }
  }
  // Saved again, the bytes are the same; both continue identically.
  const std::string again = dir.file("again.hnsw");
  ASSERT_TRUE(copy.save(again));
  // Saving the loaded copy gives the same bytes as the original save.
  EXPECT_EQ(read_file(again), read_file(path));
  for (size_t i = 700; i < 750; ++i) {
    const std::vector<float> v = random_vector(rng, 24);
    index.insert("k" + std::to_string(i), v);
    // Both indexes get the same inserts. Equal searches and equal rng_state afterwards show that
    // the graph and generator state were restored completely.
    copy.insert("k" + std::to_string(i), v);
  }
  const std::vector<float> q = random_vector(rng, 24);
  EXPECT_EQ(copy.search(q, 10), index.search(q, 10));
  EXPECT_EQ(copy.rng_state(), index.rng_state());
}

TEST(HnswFileTest, LoadFailures) {
  TempDir dir;
  std::mt19937 rng(2);
  HnswIndex index(128, DistanceMetric::Cosine, {}, 5);
  for (size_t i = 0; i < 20; ++i) index.insert_exact("k" + std::to_string(i), random_vector(rng, 128));
  const std::string good = dir.file("good.hnsw");
  ASSERT_TRUE(index.save(good));
  const std::vector<uint8_t> bytes = read_file(good);

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint16_t dims;
    DistanceMetric metric;
    ErrorKind kind;
    std::string message;  // empty: any text
  };
  // Copies the good bytes and applies one change, so each case differs from a valid file in one
  // place.
  auto with = [&](auto change) {
    std::vector<uint8_t> b = bytes;
    change(b);
    return b;
  };
  // 49 header bytes + 8 for the node count. The key "k0" is 2 bytes, so first_key + 8 is its first
  // byte and first_key + 10 the element count. Adding 8 + 512 (128 floats of 4 bytes) reaches the
  // layer count, and 8 more the first layer's pair count.
  const size_t first_key = 49 + 8;  // the first record's key length
  // Header damage gives CorruptedIndex with exact messages, and other dims give DimensionMismatch.
  // Cuts within the first 9 bytes give Io, and later cuts give Serialization. The entry tag sits
  // 25 bytes from the end, before the entry id, max_level and rng_state of 8 bytes each.
  const Case cases[] = {
      {"wrong magic", with([](auto& b) { b[3] = 'X'; }), 128, DistanceMetric::Cosine, ErrorKind::CorruptedIndex,
       "Corrupted HNSW index: Invalid magic bytes - not an HNSW index file"},
      {"version 2", with([](auto& b) { b[4] = 2; }), 128, DistanceMetric::Cosine, ErrorKind::CorruptedIndex,
       "Corrupted HNSW index: Unsupported version: 2 (expected 1)"},
      {"metric byte 3", with([](auto& b) { b[8] = 3; }), 128, DistanceMetric::Cosine, ErrorKind::CorruptedIndex,
       "Corrupted HNSW index: Invalid metric byte: 3"},
      {"other dims", bytes, 256, DistanceMetric::Cosine, ErrorKind::DimensionMismatch,
       "Dimension mismatch: expected 256, got 128"},
      {"other metric", bytes, 128, DistanceMetric::Euclidean, ErrorKind::CorruptedIndex,
       "Corrupted HNSW index: Metric mismatch: expected Euclidean, got Cosine"},
      {"cut in the magic", with([](auto& b) { b.resize(3); }), 128, DistanceMetric::Cosine, ErrorKind::Io, ""},
      {"cut in the metric", with([](auto& b) { b.resize(8); }), 128, DistanceMetric::Cosine, ErrorKind::Io, ""},
      {"cut in the config", with([](auto& b) { b.resize(30); }), 128, DistanceMetric::Cosine,
       ErrorKind::Serialization, ""},
      {"cut in the node list", with([](auto& b) { b.resize(b.size() / 2); }), 128, DistanceMetric::Cosine,
       ErrorKind::Serialization, ""},
      {"cut before rng_state", with([](auto& b) { b.resize(b.size() - 1); }), 128, DistanceMetric::Cosine,
       ErrorKind::Serialization, ""},
      {"entry tag 2", with([](auto& b) { b[b.size() - 25] = 2; }), 128, DistanceMetric::Cosine,
       ErrorKind::Serialization, ""},
      {"key not UTF-8", with([&](auto& b) { b[first_key + 8] = 0xff; }), 128, DistanceMetric::Cosine,
       ErrorKind::Serialization, ""},
      // Damaged counts must end in a read failure, not in a reservation for them.
      {"huge node count", with([](auto& b) { put_u64(b, 49, uint64_t{1} << 62); }), 128, DistanceMetric::Cosine,
       ErrorKind::Serialization, ""},
      {"huge key length", with([&](auto& b) { put_u64(b, first_key, UINT64_MAX); }), 128, DistanceMetric::Cosine,
       ErrorKind::Serialization, ""},
      {"huge element count", with([&](auto& b) { put_u64(b, first_key + 10, uint64_t{1} << 61); }), 128,
       DistanceMetric::Cosine, ErrorKind::Serialization, ""},
      {"huge layer count", with([&](auto& b) { put_u64(b, first_key + 10 + 8 + 512, UINT64_MAX); }), 128,
       DistanceMetric::Cosine, ErrorKind::Serialization, ""},
      {"huge pair count", with([&](auto& b) { put_u64(b, first_key + 10 + 8 + 512 + 8, uint64_t{1} << 60); }), 128,
       DistanceMetric::Cosine, ErrorKind::Serialization, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("damaged.hnsw");
    write_file(path, c.bytes);
    auto loaded = HnswIndex::load_validated(path, c.dims, c.metric);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), c.kind) << loaded.error().message();
    // An empty message accepts any text, as long as the kind matches.
    if (!c.message.empty()) {
      EXPECT_EQ(loaded.error().message(), c.message);
    }
  }

  // A file that does not exist fails with Io, like a cut inside the first bytes.
  auto missing = HnswIndex::load_validated(dir.file("missing.hnsw"), 128, DistanceMetric::Cosine);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);

  // Trailing bytes are ignored.
  const std::string longer = dir.file("longer.hnsw");
  write_file(longer, with([](auto& b) { b.push_back(7); }));
  EXPECT_TRUE(HnswIndex::load_validated(longer, 128, DistanceMetric::Cosine));
}

TEST(HnswFileTest, EveryTruncationAndByteDamageIsHandled) {
  TempDir dir;
  std::mt19937 rng(12);
  HnswIndex index(4, DistanceMetric::Euclidean, {}, 3);
  for (size_t i = 0; i < 12; ++i) index.insert("k" + std::to_string(i), random_vector(rng, 4));
  const std::string good = dir.file("good.hnsw");
  ASSERT_TRUE(index.save(good));
  const std::vector<uint8_t> bytes = read_file(good);
  const std::string path = dir.file("damaged.hnsw");

  // Cut anywhere: the header's first 9 bytes give Io, everything after them Serialization.
  for (size_t size = 0; size < bytes.size(); ++size) {
    SCOPED_TRACE(size);
    // Sizes run from 0 to bytes.size() - 1, so every proper prefix, including the empty file, must
    // fail.
    write_file(path, std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(size)));
    auto loaded = HnswIndex::load_validated(path, 4, DistanceMetric::Euclidean);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), size < 9 ? ErrorKind::Io : ErrorKind::Serialization);
  }

  // Damaged bytes: an error, or a graph whose searches and inserts either work or stop with an
  // internal failure; never a crash or a read out of bounds (the sanitizer build checks).
  const std::vector<float> q = {0.1f, 0.2f, 0.3f, 0.4f};
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<uint8_t> damaged = bytes;
    for (int flips = 0; flips < 1 + trial % 3; ++flips) {
      // One to three bits flip, each at offset 9 or later. Magic, version, dims and metric stay
      // valid, so the damage reaches the later parsing.
      damaged[9 + rng() % (damaged.size() - 9)] ^= static_cast<uint8_t>(1u << (rng() % 8));
    }
    write_file(path, damaged);
    auto loaded = HnswIndex::load_validated(path, 4, DistanceMetric::Euclidean);
    // Refusing the damaged file counts as a pass.
    if (!loaded) continue;
    // InternalFailure is an accepted end for search or insert; any other exception fails the test.
    try {
      (*loaded)->search(q, 5);
      (*loaded)->insert("new", q);
      (*loaded)->search(q, 5);
    } catch (const InternalFailure&) {
    }
  }
}

TEST(HnswFileTest, SaveToAnUncreatableFileFailsWithIo) {
  TempDir dir;
  HnswIndex index(8, DistanceMetric::Cosine, {}, 5);
  // The parent directories do not exist, so the file cannot be created and save reports Io.
  Status s = index.save(dir.file("no/such/dir/x.hnsw"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::Io);
}

// A hand-made file: `nodes` records of 2-element vectors with the given layer-0 links.
std::vector<uint8_t> small_file(const std::vector<std::pair<std::string, std::vector<uint64_t>>>& nodes,
                                std::optional<uint64_t> entry, uint64_t max_level) {
  // The header for 2 dims; Writer then appends the remaining fields to out.
  std::vector<uint8_t> out = hex("484e5357 0100 0200 01");
  Writer w(&out);
  HnswConfig config;
  // The default configuration, in the order the header holds it.
  w.fixed<uint64_t>(config.max_neighbors_layer0);
  w.fixed<uint64_t>(config.max_neighbors_upper);
  w.fixed<uint64_t>(config.ef_construction);
  w.fixed<uint64_t>(config.ef_search);
  w.fixed<double>(config.level_multiplier);
  w.count(nodes.size());
  float x = 0.0f;
  for (const auto& [key, links] : nodes) {
    w.text(key);
    w.count(2);
    // Node i gets the vector (i, 0) and a single layer, and every link carries the float 1.0f.
    w.fixed<float>(x);
    w.fixed<float>(0.0f);
    x += 1.0f;
    w.count(1);
    w.count(links.size());
    for (uint64_t id : links) {
      w.fixed<uint64_t>(id);
      w.fixed<float>(1.0f);
    }
  }
  if (entry) {
    w.u8(1);
    w.fixed<uint64_t>(*entry);
  } else {
    w.u8(0);
  }
  w.fixed<uint64_t>(max_level);
  // rng_state is 7.
  w.fixed<uint64_t>(7);
  return out;
}

TEST(HnswFileTest, DamagedIdsFailInternallyWithoutReadingOutOfBounds) {
  TempDir dir;
  const std::string path = dir.file("ids.hnsw");
  const std::vector<float> q = {0.5f, 0.0f};
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // Each file loads, yet holds an entry point or a neighbour id beyond the two nodes.
  const Case cases[] = {
      {"entry point past the nodes", small_file({{"a", {1}}, {"b", {0}}}, 5, 0)},
      {"neighbour id past the nodes", small_file({{"a", {1, 99}}, {"b", {0}}}, 0, 0)},
      {"neighbour id near the top of the range", small_file({{"a", {UINT64_MAX}}, {"b", {0}}}, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.bytes);
    auto loaded = HnswIndex::load_validated(path, 2, DistanceMetric::Euclidean);
    ASSERT_TRUE(loaded) << loaded.error().message();  // ids are not checked when loading
    // Search and insert must each throw InternalFailure when they reach the bad id, rather than
    // read outside the node list.
    EXPECT_THROW((*loaded)->search(q, 2), InternalFailure);
    EXPECT_THROW((*loaded)->insert("c", q), InternalFailure);
  }
}

TEST(HnswFileTest, LoadedOddities) {
  TempDir dir;
  const std::string path = dir.file("odd.hnsw");

  // A key repeated in the file maps to its later id.
  write_file(path, small_file({{"a", {1}}, {"a", {0}}, {"b", {}}}, 0, 0));
  auto repeated = HnswIndex::load_validated(path, 2, DistanceMetric::Euclidean);
  ASSERT_TRUE(repeated) << repeated.error().message();
  // Node 1, the second "a", is the one find returns.
  EXPECT_EQ((*repeated)->find("a"), 1u);
  EXPECT_EQ((*repeated)->find("b"), 2u);

  // A huge max_level from a damaged file does not make the search walk empty layers for ever.
  write_file(path, small_file({{"a", {1}}, {"b", {0}}}, 0, uint64_t{1} << 62));
  auto tall = HnswIndex::load_validated(path, 2, DistanceMetric::Euclidean);
  ASSERT_TRUE(tall) << tall.error().message();
  // The nodes sit at x = 0 and x = 1, so the query (1, 0) is nearest to b.
  const auto hits = (*tall)->search(std::vector<float>{1.0f, 0.0f}, 2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].first, "b");
  (*tall)->insert("c", std::vector<float>{3.0f, 0.0f});
  EXPECT_EQ((*tall)->size(), 3u);

  // Lists longer than the bound are kept as the file holds them, and saved back unchanged.
  write_file(path, small_file({{"a", std::vector<uint64_t>(70, 1)}, {"b", {0}}}, 0, 0));
  auto crowded = HnswIndex::load_validated(path, 2, DistanceMetric::Euclidean);
  ASSERT_TRUE(crowded) << crowded.error().message();
  // Loading keeps all 70 links to node 1, beyond the bound.
  EXPECT_EQ((*crowded)->neighbors(0, 0).size(), 70u);
  // With 70 links to the same node, search still returns each of the two nodes only once.
  EXPECT_EQ((*crowded)->search(std::vector<float>{1.0f, 0.0f}, 5).size(), 2u);
  const std::string resaved = dir.file("resaved.hnsw");
  ASSERT_TRUE((*crowded)->save(resaved));
  // save writes the over-long list exactly as it is held, so the bytes match the hand-made file.
  EXPECT_EQ(read_file(resaved), read_file(path));
  (*crowded)->insert("c", std::vector<float>{0.5f, 0.0f});
  EXPECT_EQ((*crowded)->neighbors(0, 0).size(), 16u);  // the next link cuts it to the bound
}

}  // namespace
}  // namespace vorn
