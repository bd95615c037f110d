/*
 * Exercises CascadeIndex end to end. create loads the file at a path or starts empty. insert feeds
 * the LSH buckets and the graph, search_with_params gathers bucket ids and walks the graph, and
 * save writes a binary file that create reads back. The object saves itself on destruction unless
 * detach was called, so tests detach before the object ends or before damaging a file. File tests
 * patch bytes at fixed offsets: a 39-byte header, the u64 LSH length L at 39, the LSH block at 47,
 * a u64 node count, then one record per node.
 */
#include "index/cascade/index.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <cmath>
#include <functional>
#include <numeric>
#include <random>
#include <unordered_set>

#include "platform/file.h"
#include "testutil.h"

namespace vorn::cascade {
using namespace vorn::testing;
using platform::path_exists;
namespace {

// Only dims is set; every other setting keeps CascadeConfig's default, which the header test sees
// as saved bytes.
CascadeConfig config_of(uint16_t dims) {
  CascadeConfig c;
  c.dims = dims;
  return c;
}

// On a failed create this records a test failure and returns null, so callers assert on the
// pointer.
std::unique_ptr<CascadeIndex> open_index(const std::string& path, uint16_t dims) {
  auto index = CascadeIndex::create(path, config_of(dims));
  EXPECT_TRUE(index) << index.error().message();
  return index ? std::move(*index) : nullptr;
}

std::vector<std::string> keys_of(const std::vector<index::SearchResult>& results) {
  std::vector<std::string> keys;
  for (const auto& r : results) keys.push_back(r.key);
  return keys;
}

// Little-endian, low byte first: put_u64(b, 39, 11) writes 11 followed by seven zeros.
void put_u32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Clustered points: `clusters` centres, points spread around them.
std::vector<std::vector<float>> clustered(size_t n, size_t dims, size_t clusters, uint32_t seed) {
  // Point i is drawn around centre i % clusters, with centres scaled by 4 and spread by 0.5, so a
  // seed fixes the whole data set.
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> centres(clusters, std::vector<float>(dims));
  for (auto& c : centres)
    for (float& x : c) x = normal(gen) * 4;
  std::vector<std::vector<float>> out;
  for (size_t i = 0; i < n; ++i) {
    std::vector<float> p = centres[i % clusters];
    for (float& x : p) x += normal(gen) * 0.5f;
    out.push_back(p);
  }
  return out;
}

TEST(CascadeIndexTest, SaveAndReloadKeepTheIndex) {
  TempDir dir;
  const std::string path = dir.file("three.casc");
  std::vector<float> hyperplanes;
  {
    auto index = open_index(path, 4);
    ASSERT_TRUE(index);
    // create writes nothing; the file appears only at save.
    EXPECT_FALSE(path_exists(path));
    ASSERT_TRUE(index->insert("a", std::vector<float>{1, 0, 0, 0}));
    ASSERT_TRUE(index->insert("b", std::vector<float>{0, 1, 0, 0}));
    ASSERT_TRUE(index->insert("c", std::vector<float>{0, 0, 1, 0}));
    ASSERT_TRUE(index->insert("b", std::vector<float>{9, 9, 9, 9}));  // already present: no change
    EXPECT_EQ(index->len(), 3u);
    EXPECT_EQ(index->graph().nodes()[1].vector, (std::vector<float>{0, 1, 0, 0}));
    ASSERT_TRUE(index->save(path));
    hyperplanes = index->lsh().hyperplanes();
    // Detach keeps the destructor from saving again when the block ends.
    index->detach();
  }
  const std::vector<uint8_t> bytes = read_file(path);
  // Header: magic, version 1, dims 4, metric 0, then the seven settings; L follows at 39.
  const std::vector<uint8_t> header{'C', 'A', 'S', 'C', 1, 0, 0, 0, 4, 0, 0,  6,  0, 0, 0,   10, 0, 0, 0, 0x90,
                                    1,   0,   0,   20,  0, 0, 0, 40, 0, 0, 0, 16, 0, 0, 0, 80, 0, 0, 0};
  // 47 is the header plus L, where the LSH block begins.
  ASSERT_GT(bytes.size(), 47u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 39), header);
  // A 12-byte LSH head, then one 4-byte float per dimension of every hyperplane.
  const uint64_t lsh_len = 12 + 4 * 6 * 10 * 4;
  uint64_t stored_len;
  std::memcpy(&stored_len, bytes.data() + 39, 8);
  EXPECT_EQ(stored_len, lsh_len);
  uint64_t n;
  // The node count follows the LSH block.
  std::memcpy(&n, bytes.data() + 47 + lsh_len, 8);
  EXPECT_EQ(n, 3u);
  // Record "a": key, vector, then its links.
  const size_t rec = 47 + lsh_len + 8;
  // A record opens with a u32 key length, here 1, then the key's bytes.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + rec, bytes.begin() + rec + 5), (std::vector<uint8_t>{1, 0, 0, 0, 'a'}));

  auto again = open_index(path, 4);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->len(), 3u);
  EXPECT_EQ(again->config().max_depth, 10u);
  EXPECT_EQ(again->buckets().settings().max_depth, 10u);
  EXPECT_EQ(again->lsh().hyperplanes(), hyperplanes);
  // The query lies nearest b, then c, then a, and the result carries b's stored vector.
  auto found = again->search_with_params(std::vector<float>{0, 0.9f, 0.1f, 0}, 3, 16, 80);
  ASSERT_TRUE(found);
  EXPECT_EQ(keys_of(*found), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ((*found)[0].vector, (std::vector<float>{0, 1, 0, 0}));
  again->detach();
  // The file is the same when saved again.
  ASSERT_TRUE(again->save(path));
  EXPECT_EQ(read_file(path), bytes);
}

// The first block ends without detach, so its destructor writes x; the second detaches after
// inserting y, so the reload still counts one node.
TEST(CascadeIndexTest, EndOfTheObjectSavesUnlessDetached) {
  TempDir dir;
  const std::string path = dir.file("drop.casc");
  {
    auto index = open_index(path, 2);
    ASSERT_TRUE(index->insert("x", std::vector<float>{1, 2}));
  }
  ASSERT_TRUE(path_exists(path));
  {
    auto index = open_index(path, 2);
    EXPECT_EQ(index->len(), 1u);
    ASSERT_TRUE(index->insert("y", std::vector<float>{3, 4}));
    index->detach();
  }
  EXPECT_EQ(open_index(path, 2)->len(), 1u);
}

TEST(CascadeIndexTest, EmptyKeyIsSearchableButNotSaved) {
  TempDir dir;
  const std::string path = dir.file("empty.casc");
  auto index = open_index(path, 2);
  ASSERT_TRUE(index->insert("", std::vector<float>{1, 0}));
  ASSERT_TRUE(index->insert("k", std::vector<float>{0, 1}));
  auto found = index->search_with_params(std::vector<float>{1, 0.1f}, 2, 16, 80);
  ASSERT_TRUE(found);
  EXPECT_EQ(keys_of(*found), (std::vector<std::string>{"", "k"}));
  // The empty key is left out of the file, so the reload holds only k.
  ASSERT_TRUE(index->save(path));
  index->detach();
  auto again = open_index(path, 2);
  EXPECT_EQ(again->len(), 1u);
  EXPECT_EQ(keys_of(*again->search_with_params(std::vector<float>{1, 0.1f}, 2, 16, 80)),
            std::vector<std::string>{"k"});
  again->detach();
}

TEST(CascadeIndexTest, WrongLengthsAndEmptySearches) {
  TempDir dir;
  auto index = open_index(dir.file("x.casc"), 3);
  // Detached at once, so the destructor writes no file.
  index->detach();
  auto none = index->search_with_params(std::vector<float>{1, 2, 3}, 5, 16, 80);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // A vector of the wrong length is refused with LengthMismatch and adds nothing.
  auto bad = index->insert("k", std::vector<float>{1, 2});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::LengthMismatch);
  EXPECT_EQ(index->len(), 0u);
  ASSERT_TRUE(index->insert("k", std::vector<float>{1, 2, 3}));
  auto short_query = index->search_with_params(std::vector<float>{1, 2}, 5, 16, 80);
  ASSERT_FALSE(short_query);
  EXPECT_EQ(short_query.error().kind(), ErrorKind::LengthMismatch);
  // ef 0 yields no results even with a node present.
  EXPECT_TRUE(index->search_with_params(std::vector<float>{1, 2, 3}, 5, 16, 0)->empty());
  // Caller values at the top of their range neither wrap nor reserve.
  auto huge = index->search_with_params(std::vector<float>{1, 2, 3}, SIZE_MAX, SIZE_MAX, SIZE_MAX);
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->size(), 1u);
}

TEST(CascadeIndexTest, SearchFindsNeighboursInClusteredData) {
  TempDir dir;
  auto index = open_index(dir.file("c.casc"), 16);
  index->detach();
  const auto points = clustered(3000, 16, 30, 5);
  for (size_t i = 0; i < points.size(); ++i) ASSERT_TRUE(index->insert("p" + std::to_string(i), points[i]));
  // A leaf splits once it outgrows 400 ids, so some buckets are trees by now.
  int self_hits = 0;
  // Every 30th point gives 100 queries, each asking for itself among 5 results in non-decreasing
  // score order; at least 95 must come back first.
  for (size_t i = 0; i < points.size(); i += 30) {
    auto found = index->search_with_params(points[i], 5, 16, 80);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 5u);
    for (size_t j = 1; j < found->size(); ++j) EXPECT_LE((*found)[j - 1].score, (*found)[j].score);
    self_hits += (*found)[0].key == "p" + std::to_string(i);
  }
  EXPECT_GE(self_hits, 95);
}

// The search as its steps read: every probed bucket's ids, padded with an even sample of the
// index when there are fewer than max(20, 2k), then the graph walk from those ids.
std::vector<std::pair<uint64_t, float>> reference_search(const CascadeIndex& index, const std::vector<float>& q,
                                                         uint64_t k, uint64_t probes, uint64_t ef) {
  // Ids keep their first-seen order, so bucket ids precede sampled ones and repeats are dropped.
  std::vector<uint64_t> ids;
  std::unordered_set<uint64_t> seen;
  auto add = [&](uint64_t id) {
    if (seen.insert(id).second) ids.push_back(id);
  };
  for (uint64_t t = 0; t < index.lsh().num_tables(); ++t) {
    // Each table probes `probes` hashes, and each bucket found adds the ids that
    // query_with_neighbors returns for it.
    for (uint64_t h : index.lsh().get_probe_sequence(q, t, probes)) {
      if (const BucketNode* b = index.buckets().find(t, h)) {
        for (uint64_t id : b->query_with_neighbors(q)) add(id);
      }
    }
  }
  const uint64_t target = std::max<uint64_t>(20, 2 * k);
  const uint64_t n = index.graph().nodes().size();
  if (ids.size() < target) {
    // With 1500 nodes, k 5 gives a target of 20 and a stride of 1500 / 40 = 37, while k 300 gives
    // 600 and a stride of 1500 / 1200 = 1. The min keeps the divisor at n when n is below 2 *
    // target.
    const uint64_t stride = std::max<uint64_t>(1, n / std::min(2 * target, n));
    // Padding stops once bucket ids and sampled ids together reach 2 * target, or when the nodes
    // run out.
    for (uint64_t id = 0; id < n && ids.size() < 2 * target; id += stride) add(id);
  }
  return index.graph().search(q, ids, k, ef);
}

TEST(CascadeIndexTest, SearchMatchesItsStepsTakenInFull) {
  TempDir dir;
  auto index = open_index(dir.file("r.casc"), 8);
  index->detach();
  const auto points = clustered(1500, 8, 12, 17);
  for (size_t i = 0; i < points.size(); ++i) ASSERT_TRUE(index->insert("p" + std::to_string(i), points[i]));
  struct Case {
    uint64_t k, probes, ef;
  };
  // {300, 1, 700} pads toward 1200 ids; the other cases vary k, probes and ef around small values.
  const Case cases[] = {{5, 16, 80}, {10, 1, 10}, {5, 2, 300}, {300, 1, 700}, {1, 0, 1}};
  const auto queries = clustered(20, 8, 12, 18);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "k " << c.k << " probes " << c.probes << " ef " << c.ef);
    for (const auto& q : queries) {
      auto found = index->search_with_params(q, c.k, c.probes, c.ef);
      ASSERT_TRUE(found);
      const auto want = reference_search(*index, q, c.k, c.probes, c.ef);
      ASSERT_EQ(found->size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ((*found)[i].key, index->graph().nodes()[want[i].first].key);
        // Scores are compared with ==, so the index must reach the very same floats as the graph
        // search.
        EXPECT_EQ((*found)[i].score, want[i].second);
      }
    }
  }
}

// A loaded index with leaves of 5 (tried first at 20 ids, twice the minimum size) and one
// hyperplane, x, so that every vector with a positive x shares one bucket. Twenty points on the
// x axis cannot be separated by a plane through the origin; the next point off the axis splits
// the leaf at once, and the point after it takes its links from the new leaf.
TEST(CascadeIndexTest, LeafThatFailedToSplitSplitsAtTheNextInsertThatSeparatesIt) {
  TempDir dir;
  const std::string path = dir.file("small-leaves.casc");
  {
    CascadeConfig c = config_of(2);
    c.num_bits = 1;
    c.num_tables = 1;
    c.max_bucket_size = 5;
    c.max_neighbors = 2;
    c.max_reverse_neighbors = 4;
    c.metric = 1;  // Euclidean
    auto index = CascadeIndex::create(path, c);
    ASSERT_TRUE(index);
    (*index)->detach();
    ASSERT_TRUE((*index)->save(path));
  }
  std::vector<uint8_t> bytes = read_file(path);
  // Header and L (47), the LSH head (12), one hyperplane of two floats (8), and a zero node count
  // (8).
  ASSERT_EQ(bytes.size(), 47u + 12 + 8 + 8);
  const float x_axis[2] = {1.0f, 0.0f};
  // The hyperplane's floats start right after the 12-byte head.
  std::memcpy(bytes.data() + 47 + 12, x_axis, sizeof(x_axis));
  write_file(path, bytes);

  auto check = [](const CascadeIndex& index) {
    const BucketNode* root = index.buckets().find(0, 1);
    ASSERT_TRUE(root);
    ASSERT_TRUE(root->left && root->right && root->normal);
    EXPECT_EQ(*root->normal, (std::vector<float>{0, 1}));  // from the centroid (10.5, 1) to b
    std::vector<uint64_t> axis(20);
    std::iota(axis.begin(), axis.end(), 0);
    // The 20 axis points stay together in a left leaf that does not split again.
    EXPECT_EQ(root->left->ids, axis);
    EXPECT_FALSE(root->left->left);
    EXPECT_EQ(root->right->ids, (std::vector<uint64_t>{20, 21}));
    // d's only candidate is b; the sample of every second node fills its list, and its two
    // nearest are a11 and a9 (a10 and a12, nearer, are not in the sample).
    const CascadeNode& d = index.graph().nodes().at(21);
    EXPECT_EQ(d.key, "d");
    // d at (11, 1) is 1 from a11 (id 10) and sqrt(1 + 4) from a9 (id 8).
    const std::vector<std::pair<uint64_t, float>> want{{10, 1.0f}, {8, std::sqrt(5.0f)}};
    EXPECT_EQ(d.neighbors, want);
  };
  {
    // Loaded with config_of(2), yet the settings come from the file, as max_bucket_size 5 shows.
    auto loaded = CascadeIndex::create(path, config_of(2));
    ASSERT_TRUE(loaded) << loaded.error().message();
    CascadeIndex& index = **loaded;
    EXPECT_EQ(index.buckets().settings().max_bucket_size, 5u);
    EXPECT_EQ(index.buckets().settings().max_depth, 10u);
    for (int s = 1; s <= 20; ++s) {
      ASSERT_TRUE(index.insert("a" + std::to_string(s), std::vector<float>{float(s), 0}));
    }
    const BucketNode* root = index.buckets().find(0, 1);
    ASSERT_TRUE(root);
    EXPECT_FALSE(root->left);
    EXPECT_EQ(root->ids.size(), 20u);
    // The centroid is ((210 + 10.5) / 21, 21 / 21) = (10.5, 1), and b lies straight above it.
    ASSERT_TRUE(index.insert("b", std::vector<float>{10.5f, 21}));
    ASSERT_TRUE(index.insert("d", std::vector<float>{11, 1}));
    check(index);
    // After a save and a reload the split tree and d's links must come back unchanged.
    ASSERT_TRUE(index.save(path));
    index.detach();
  }
  SCOPED_TRACE("reloaded");
  auto again = CascadeIndex::create(path, config_of(2));
  ASSERT_TRUE(again) << again.error().message();
  (*again)->detach();
  check(**again);
}

class CascadeFileTest : public ::testing::Test {
 protected:
  // Saves a two-node index of dims 2; good_ keeps its bytes, and each test damages a copy.
  void SetUp() override {
    path_ = dir_.file("f.casc");
    auto index = open_index(path_, 2);
    ASSERT_TRUE(index->insert("one", std::vector<float>{1, 0}));
    ASSERT_TRUE(index->insert("two", std::vector<float>{0, 1}));
    ASSERT_TRUE(index->save(path_));
    index->detach();
    good_ = read_file(path_);
    // The same LSH layout as the header test, for two dimensions.
    lsh_len_ = 12 + 4 * 6 * 10 * 2;
    nodes_at_ = 47 + lsh_len_;
  }

  Result<std::unique_ptr<CascadeIndex>> load(const std::vector<uint8_t>& bytes) {
    // Detaching after the load keeps the destructor from writing the tested bytes over.
    write_file(path_, bytes);
    auto index = CascadeIndex::create(path_, config_of(2));
    EXPECT_EQ(read_file(path_), bytes) << "a load never writes the file";
    if (index) (*index)->detach();
    return index;
  }

  void expect_error(const std::vector<uint8_t>& bytes, ErrorKind kind, const std::string& message) {
    auto index = load(bytes);
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error().kind(), kind);
    // An empty message means the case is checked by error kind only.
    if (!message.empty()) {
      EXPECT_EQ(index.error().message(), message);
    }
  }

  TempDir dir_;
  std::string path_;
  std::vector<uint8_t> good_;
  size_t lsh_len_ = 0;
  size_t nodes_at_ = 0;
};

TEST_F(CascadeFileTest, VersionIsNotCheckedAndMetricIsMapped) {
  std::vector<uint8_t> b = good_;
  // The version field at 4 loads unchecked; the metric byte at 10 maps 1 to Euclidean and 77 to
  // Cosine.
  put_u32(b, 4, 5);
  b[10] = 1;
  auto index = load(b);
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_EQ((*index)->len(), 2u);
  EXPECT_EQ((*index)->graph().metric(), DistanceMetric::Euclidean);
  b[10] = 77;
  index = load(b);
  ASSERT_TRUE(index);
  EXPECT_EQ((*index)->graph().metric(), DistanceMetric::Cosine);
}

TEST_F(CascadeFileTest, DamagedFilesAreRefused) {
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    ErrorKind kind;
    std::string message;
  };
  // Records start after the u64 node count.
  const size_t rec = nodes_at_ + 8;
  // L of 11 is below the 12-byte head. The link count sits at rec + 4 + 3 + 8, after the key
  // length, the key "one" and two floats.
  const Case cases[] = {
      {"magic", [](auto& b) { b[0] = 'X'; }, ErrorKind::InvalidInput, "Invalid input: Invalid Cascade Index file"},
      {"LSH block too short", [&](auto& b) { put_u64(b, 39, 11); }, ErrorKind::InvalidInput,
       "Invalid input: Invalid LSH data"},
      {"LSH announces more floats", [&](auto& b) { put_u32(b, 47 + 8, 3); }, ErrorKind::InvalidInput,
       "Invalid input: Invalid LSH data"},
      {"header dims differ from the LSH block", [&](auto& b) { b[8] = 3; }, ErrorKind::InvalidInput,
       "Invalid input: Invalid LSH data"},
      {"header tables differ from the LSH block", [&](auto& b) { put_u32(b, 15, 11); }, ErrorKind::InvalidInput,
       "Invalid input: Invalid LSH data"},
      {"L beyond the file", [&](auto& b) { put_u64(b, 39, UINT64_MAX); }, ErrorKind::IoMessage, ""},
      {"key length beyond the file", [&](auto& b) { put_u32(b, rec, 0xFFFFFFF0u); }, ErrorKind::IoMessage, ""},
      {"link count beyond the file", [&](auto& b) { put_u32(b, rec + 4 + 3 + 8, 0xFFFFFFFFu); },
       ErrorKind::IoMessage, ""},
      {"more nodes than records", [&](auto& b) { put_u64(b, nodes_at_, UINT64_MAX); }, ErrorKind::IoMessage, ""},
      {"key not UTF-8", [&](auto& b) { b[rec + 4] = 0xFF; }, ErrorKind::InvalidInput, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = good_;
    c.damage(b);
    expect_error(b, c.kind, c.message);
  }
}

TEST_F(CascadeFileTest, EveryTruncationFails) {
  // Every prefix, from empty to one byte short, is refused with IoMessage.
  for (size_t len = 0; len < good_.size(); ++len) {
    SCOPED_TRACE(len);
    write_file(path_, std::vector<uint8_t>(good_.begin(), good_.begin() + len));
    auto index = CascadeIndex::create(path_, config_of(2));
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error().kind(), ErrorKind::IoMessage);
  }
}

TEST_F(CascadeFileTest, RandomDamageNeverCrashes) {
  std::mt19937 gen(99);
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> b = good_;
    // Four random bytes are overwritten per round; only a crash fails the test.
    for (int k = 0; k < 4; ++k) b[gen() % b.size()] = static_cast<uint8_t>(gen());
    write_file(path_, b);
    auto index = CascadeIndex::create(path_, config_of(2));
    // Detaching keeps a load that does succeed from writing the damaged index back.
    if (index) (*index)->detach();
  }
}

// Settings that would make a small file cost far more than its size to load are refused; the
// largest accepted ones still load.
TEST_F(CascadeFileTest, SettingsBeyondTheLoadableBoundsAreRefused) {
  const std::string bad_file = "Invalid input: Invalid Cascade Index file";
  const std::string bad_lsh = "Invalid input: Invalid LSH data";
  // A header over an empty LSH block (dims 0) of `tables` x `bits`, and no nodes.
  auto empty_tables = [](uint32_t tables, uint32_t bits) {
    // Header, L, a 12-byte LSH head with no floats because dims stay 0, and a zero node count.
    std::vector<uint8_t> b(39 + 8 + 12 + 8, 0);
    std::memcpy(b.data(), "CASC", 4);
    put_u32(b, 4, 1);
    put_u32(b, 11, bits);
    put_u32(b, 15, tables);
    // Neighbour limits within bounds, so only tables and bits decide these cases.
    put_u32(b, 23, 20);
    put_u32(b, 27, 40);
    put_u64(b, 39, 12);
    put_u32(b, 47, tables);
    put_u32(b, 51, bits);
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string message;  // empty: loads
  };
  std::vector<Case> cases;
  // Patches one u32 of good_; by the case names, 23 holds the neighbour limit and 27 the
  // reverse-neighbour limit.
  auto with = [&](size_t at, uint32_t v) {
    std::vector<uint8_t> b = good_;
    put_u32(b, at, v);
    return b;
  };
  cases.push_back({"neighbours 2^32 - 1", with(23, 0xFFFFFFFFu), bad_file});
  cases.push_back({"reverse neighbours 2^32 - 1", with(27, 0xFFFFFFFFu), bad_file});
  cases.push_back({"neighbours 65", with(23, 65), bad_file});
  cases.push_back({"reverse neighbours 129", with(27, 129), bad_file});
  // Loading stops at 64 neighbours, 128 reverse neighbours and 64 tables of 64 bits; one past any
  // of them is refused.
  cases.push_back({"neighbours 64", with(23, 64), ""});
  cases.push_back({"reverse neighbours 128", with(27, 128), ""});
  cases.push_back({"4096 tables of 64 bits", empty_tables(4096, 64), bad_lsh});
  cases.push_back({"65 tables", empty_tables(65, 6), bad_lsh});
  cases.push_back({"65 bits", empty_tables(10, 65), bad_lsh});
  cases.push_back({"64 tables of 64 bits", empty_tables(64, 64), ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.message.empty()) {
      auto index = load(c.bytes);
      EXPECT_TRUE(index) << index.error().message();
    } else {
      expect_error(c.bytes, ErrorKind::InvalidInput, c.message);
    }
  }
}

// A save goes to a new file renamed over the old one: a failed save leaves the old file whole.
TEST_F(CascadeFileTest, FailedSaveLeavesTheEarlierFile) {
  auto index = CascadeIndex::create(path_, config_of(2));
  ASSERT_TRUE(index);
  (*index)->detach();
  ASSERT_TRUE((*index)->insert("three", std::vector<float>{1, 1}));
  // A directory named path + ".tmp" blocks the new file.
  std::filesystem::create_directory(fs_path(path_ + ".tmp"));  // the new file cannot be made
  Status saved = (*index)->save(path_);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), ErrorKind::IoMessage);
  // The failed save left the earlier two-node file exactly as it was.
  EXPECT_EQ(read_file(path_), good_);
  std::filesystem::remove(fs_path(path_ + ".tmp"));
  ASSERT_TRUE((*index)->save(path_));
  // A successful save leaves no temporary file behind.
  EXPECT_FALSE(path_exists(path_ + ".tmp"));
  auto reloaded = CascadeIndex::create(path_, config_of(2));
  ASSERT_TRUE(reloaded);
  (*reloaded)->detach();
  EXPECT_EQ((*reloaded)->len(), 3u);
}

}  // namespace
}  // namespace vorn::cascade
