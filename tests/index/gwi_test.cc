// The gravity-well index: its distance, building the attractor tree, insert and probe search.
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "index/gwi.h"
#include "testutil.h"

namespace vorn {
namespace {

using testing::TempDir;

constexpr uint16_t kDims = 64;

std::vector<float> at(float x, size_t pos = 0) {
  std::vector<float> v(kDims, 0.0f);
  v[pos] = x;
  return v;
}

// Owns a temporary directory and an index with capacity 16 made in it. index is declared after
// dir, so it is destroyed first, while the directory still exists.
struct Index {
  TempDir dir;
  std::unique_ptr<GravityWellIndex> index;

  explicit Index(uint16_t b, uint8_t levels, DistanceMetric metric = DistanceMetric::Cosine,
                 uint64_t iterations = 10) {
    GwiConfig c;
    c.dims = kDims;
    c.branching_factor = b;
    c.num_levels = levels;
    c.initial_capacity = 16;
    c.metric = metric;
    c.kmeans_iterations = iterations;
    auto made = GravityWellIndex::create(dir.file("i.gwi"), c);
    EXPECT_TRUE(made) << made.error().message();
    index = std::move(*made);
  }
  // Lets tests call idx->method() as if on the index itself.
  GravityWellIndex* operator->() { return index.get(); }
};

// Comparing bit patterns makes 0.0 and -0.0 differ and demands exact results.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

TEST(GwiDistanceTest, Formulas) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // -9 through 9 sums to zero, so the dot with all ones is -0.0, and 19 values run past one block
  // of eight.
  std::vector<float> ramp(19);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) - 9.0f;
  struct Case {
    const char* name;
    uint8_t metric;
    std::vector<float> a, b;
    float want;
  };
  // Code 0 is one minus the cosine, and a zero norm on either side gives 1. Code 1 is Euclidean
  // over the common length. Code 2, and every other code, is the negated dot, so an empty or
  // zero-sum dot gives -0.0.
  const Case cases[] = {
      {"cosine zero vector", 0, {0, 0, 0}, {1, 2, 3}, 1.0f},
      {"cosine zero other side", 0, {5, 1}, {0, 0}, 1.0f},
      {"cosine empty", 0, {}, {}, 1.0f},
      {"cosine opposite", 0, {1, 0}, {-1, 0}, 2.0f},
      {"cosine orthogonal", 0, {1, 0}, {0, 3}, 1.0f},
      {"euclidean 3-4-5", 1, {3, 4}, {0, 0}, 5.0f},
      {"euclidean surplus ignored", 1, {1, 2, 3}, {1, 2}, 0.0f},
      {"euclidean empty", 1, {}, {}, 0.0f},
      {"dot", 2, {1, 1}, {2, 3}, -5.0f},
      {"any other code is dot", 7, {1, 1}, {2, 3}, -5.0f},
      {"dot empty", 2, {}, {}, -0.0f},
      {"dot past one block of eight", 2, ramp, std::vector<float>(19, 1.0f), -0.0f},
      {"euclidean past one block", 1, ramp, ramp, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bits(GravityWellIndex::distance(c.metric, c.a, c.b)), bits(c.want));
  }
  // Equal non-zero vectors are at cosine distance 0 up to rounding; a NaN norm is not zero.
  EXPECT_NEAR(GravityWellIndex::distance(0, ramp, ramp), 0.0f, 1e-6f);
  const std::vector<float> with_nan = {nan, 1}, ones = {1, 1};
  // A NaN component makes the norm NaN, which is not treated as zero, so the result is NaN rather
  // than the zero-vector 1.
  EXPECT_TRUE(std::isnan(GravityWellIndex::distance(0, with_nan, ones)));
}

TEST(GwiAttractorTest, OneSampleFillsEveryLevelWithCopies) {
  Index idx(16, 3);
  const std::vector<float> s = at(2.5f, 7);
  // A single sample is copied into every node; level k holds 16^k copies, 4,096 at level 3.
  ASSERT_TRUE(idx->initialize_attractors({s}));
  const auto& tree = idx->attractors();
  ASSERT_EQ(tree.size(), 4u);
  EXPECT_EQ(tree[0], std::vector<std::vector<float>>{s});
  for (size_t k = 1; k <= 3; ++k) {
    ASSERT_EQ(tree[k].size(), size_t{1} << (4 * k));
    for (const auto& v : tree[k]) ASSERT_EQ(v, s) << "level " << k;
  }
}

TEST(GwiAttractorTest, ChildrenFromFewMembersAndEmptyParents) {
  // Two samples under B = 4: level 1 is [a, b, a, a]; level 2 gives node 0 the child a (and
  // copies of it), node 1 the child b, and the memberless nodes 2 and 3 copies of themselves.
  Index idx(4, 2, DistanceMetric::Euclidean);
  const std::vector<float> a = at(1), b = at(3);
  ASSERT_TRUE(idx->initialize_attractors({a, b}));
  const auto& tree = idx->attractors();
  // The Euclidean root is the mean of the samples: (1 + 3) / 2 = 2.
  EXPECT_EQ(tree[0][0], at(2));
  EXPECT_EQ(tree[1], (std::vector<std::vector<float>>{a, b, a, a}));
  ASSERT_EQ(tree[2].size(), 16u);
  for (size_t i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tree[2][i], i / 4 == 1 ? b : a);
  }
}

TEST(GwiAttractorTest, KMeansSeedsAndRounds) {
  // 100 samples over 16 centroids: step 6, seeds are samples 0, 6, ..., 90 (no rounds run).
  std::vector<std::vector<float>> samples;
  for (int i = 0; i < 100; ++i) samples.push_back(at(static_cast<float>(i + 1), static_cast<size_t>(i % 3)));
  {
    // Zero iterations keep the seeds. The step is 100 / 16 = 6 in integer division.
    Index idx(16, 1, DistanceMetric::Euclidean, 0);
    ASSERT_TRUE(idx->initialize_attractors(samples));
    for (size_t c = 0; c < 16; ++c) EXPECT_EQ(idx->attractors()[1][c], samples[c * 6]) << c;
  }
  // Seeds 0 and 10 (step 2); the rounds settle on the means of the two groups.
  Index idx(2, 1, DistanceMetric::Euclidean);
  // The seeds are at(0) and at(10). The rounds split the samples into {0, 1} and {10, 11} and move
  // each centroid to its group's mean.
  ASSERT_TRUE(idx->initialize_attractors({at(0), at(1), at(10), at(11)}));
  EXPECT_EQ(idx->attractors()[1], (std::vector<std::vector<float>>{at(0.5f), at(10.5f)}));
  // Exactly B members: the members themselves, in sample order.
  Index exact(2, 1, DistanceMetric::Euclidean);
  ASSERT_TRUE(exact->initialize_attractors({at(9), at(-4)}));
  EXPECT_EQ(exact->attractors()[1], (std::vector<std::vector<float>>{at(9), at(-4)}));
}

TEST(GwiAttractorTest, BadSamplesChangeNothing) {
  Index idx(2, 1);
  auto none = idx->initialize_attractors({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Invalid path: No sample vectors provided");
  // The third sample is short, so nothing is built from the two valid ones and the tree stays
  // empty.
  auto short_one = idx->initialize_attractors({at(1), at(2), std::vector<float>(kDims - 1, 1.0f)});
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error().message(), "Dimension mismatch: expected 64, got 63");
  EXPECT_FALSE(idx->attractors_initialized());
  EXPECT_TRUE(idx->attractors().empty());
}

TEST(GwiAttractorTest, RebuildingKeepsEntriesInTheirLeaves) {
  Index idx(2, 1, DistanceMetric::Euclidean);
  ASSERT_TRUE(idx->initialize_attractors({at(1), at(-1)}));
  ASSERT_TRUE(idx->insert("plus", at(1)));
  ASSERT_TRUE(idx->insert("minus", at(-1)));
  // The new tree swaps the leaves; the entries stay filed where they were.
  ASSERT_TRUE(idx->initialize_attractors({at(-1), at(1)}));
  EXPECT_EQ(idx->attractors()[1][0], at(-1));
  EXPECT_EQ(idx->clusters()[0], std::vector<std::string>{"plus"});
  EXPECT_EQ(idx->clusters()[1], std::vector<std::string>{"minus"});
  // find_cluster follows the new tree, while the entries stay in the old lists.
  EXPECT_EQ(idx->find_cluster(at(1)), 1u);
}

TEST(GwiInsertTest, RefusalsChangeNothing) {
  Index idx(2, 1);
  auto early = idx->insert("k", at(1));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "Invalid path: Attractors not initialized. Call initialize_attractors() first.");
  auto early_search = idx->search_with_nprobe(at(1), 5, 3);
  ASSERT_FALSE(early_search);
  EXPECT_EQ(early_search.error().message(), "Invalid path: Attractors not initialized");

  ASSERT_TRUE(idx->initialize_attractors({at(1), at(-1)}));
  // Recorded so each refusal can be shown to write nothing.
  const uint64_t offset = idx->write_offset();
  struct Case {
    const char* name;
    std::string key;
    std::vector<float> vector;
    const char* message;
  };
  // Keys are limited to 65,535 bytes: one more is refused, and exactly 65,535 is accepted below.
  const Case cases[] = {
      {"short vector", "k", std::vector<float>(kDims - 1, 1.0f), "Dimension mismatch: expected 64, got 63"},
      {"long vector", "k", std::vector<float>(kDims + 1, 1.0f), "Dimension mismatch: expected 64, got 65"},
      {"key of 65,536 bytes", std::string(65536, 'k'), at(1), "Key too long: 65536 bytes (max 65535)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = idx->insert(c.key, c.vector);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_EQ(idx->entry_count(), 0u);
    EXPECT_EQ(idx->write_offset(), offset);
    EXPECT_TRUE(idx->key_index().empty());
  }
  EXPECT_TRUE(idx->insert(std::string(65535, 'k'), at(1)));
  // A query's length is checked as strictly as an insert's.
  auto query = idx->search_with_nprobe(std::vector<float>(kDims + 1, 1.0f), 5, 1);
  ASSERT_FALSE(query);
  EXPECT_EQ(query.error().message(), "Dimension mismatch: expected 64, got 65");
}

// Distinct directions for a cosine index: e_i scaled, plus a small tilt so neighbours differ.
std::vector<std::vector<float>> clustered(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<std::vector<float>> out;
  for (size_t i = 0; i < count; ++i) {
    std::vector<float> v(kDims);
    for (float& x : v) x = noise(rng);
    // One of eight axes gets +1 over noise with standard deviation 0.05, giving eight groups of
    // directions.
    v[i % 8] += 1.0f;
    out.push_back(std::move(v));
  }
  return out;
}

TEST(GwiSearchTest, ProbingEveryLeafIsAnExactSearch) {
  // B = 4, L = 2: nprobe 16 keeps every one of the 16 leaves (beam max(4, 4 * 4, 16)).
  Index idx(4, 2);
  const auto data = clustered(200, 7);
  ASSERT_TRUE(idx->initialize_attractors(data));
  for (size_t i = 0; i < data.size(); ++i) ASSERT_TRUE(idx->insert("v" + std::to_string(i), data[i]));
  const auto queries = clustered(5, 99);
  for (const auto& q : queries) {
    std::vector<Candidate> exact;
    // Brute force over all 200 vectors with the index's own cosine distance, so scores must match
    // bit for bit.
    for (size_t i = 0; i < data.size(); ++i) exact.push_back({i, GravityWellIndex::distance(0, q, data[i])});
    sort_by_distance(exact);
    auto hits = idx->search_with_nprobe(q, 10, 16);
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 10u);
    for (size_t r = 0; r < 10; ++r) {
      SCOPED_TRACE(r);
      EXPECT_EQ((*hits)[r].score, exact[r].distance);
      EXPECT_EQ((*hits)[r].vector, data[exact[r].id]);
    }
    // Fewer probes never find more, and their results are still nearest first.
    auto narrow = idx->search_with_nprobe(q, 1000, 3);
    ASSERT_TRUE(narrow);
    // Three probes of the 16 leaves cannot reach all 200 entries.
    EXPECT_LT(narrow->size(), data.size());
    for (size_t r = 1; r < narrow->size(); ++r) EXPECT_LE((*narrow)[r - 1].score, (*narrow)[r].score);
  }
}

TEST(GwiSearchTest, ProbeCountsAndK) {
  Index idx(2, 1, DistanceMetric::Euclidean);
  ASSERT_TRUE(idx->initialize_attractors({at(1), at(-1)}));
  ASSERT_TRUE(idx->insert("p1", at(1)));
  ASSERT_TRUE(idx->insert("p2", at(2)));
  ASSERT_TRUE(idx->insert("m1", at(-1)));
  auto keys = [&](uint64_t k, uint64_t nprobe) {
    std::vector<std::string> out;
    auto hits = idx->search_with_nprobe(at(1.5f), k, nprobe);
    EXPECT_TRUE(hits);
    if (hits) {
      for (const auto& h : *hits) out.push_back(h.key);
    }
    return out;
  };
  // nprobe 0 and 1: the greedy walk's leaf only. With L = 1 and nprobe 2 every leaf is probed.
  // p1 and p2 are both at 0.5 from the query: equal scores keep the order they were filed in.
  EXPECT_EQ(keys(10, 0), (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(keys(10, 1), (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(keys(10, 2), (std::vector<std::string>{"p1", "p2", "m1"}));
  EXPECT_EQ(keys(1000, 1000), (std::vector<std::string>{"p1", "p2", "m1"}));
  EXPECT_EQ(keys(1, 2), std::vector<std::string>{"p1"});
  // k = 0 returns nothing.
  EXPECT_TRUE(keys(0, 2).empty());
}

TEST(GwiSearchTest, KeyFiledTwiceIsReturnedForEveryListingWithItsNewestVector) {
  Index idx(2, 1, DistanceMetric::Euclidean);
  ASSERT_TRUE(idx->initialize_attractors({at(1), at(-1)}));
  ASSERT_TRUE(idx->insert("k", at(1)));
  ASSERT_TRUE(idx->insert("k", at(-1)));
  // Both filings count as entries.
  EXPECT_EQ(idx->entry_count(), 2u);
  auto hits = idx->search_with_nprobe(at(-1), 10, 2);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 2u);
  for (const auto& h : *hits) {
    EXPECT_EQ(h.key, "k");
    // Each listing resolves through the key index, which points at the newest entry, so both hits
    // carry at(-1).
    EXPECT_EQ(h.vector, at(-1));
    EXPECT_EQ(h.score, 0.0f);
  }
}

TEST(GwiSearchTest, RootOnlyTreeProbesLeafZero) {
  Index idx(16, 0);
  ASSERT_TRUE(idx->initialize_attractors({at(1)}));
  ASSERT_TRUE(idx->insert("a", at(1)));
  ASSERT_TRUE(idx->insert("b", at(2, 1)));
  // With a single leaf, every nprobe (0 included) probes leaf 0 and finds both entries.
  for (uint64_t nprobe : {0u, 1u, 3u, 1000u}) {
    auto hits = idx->search_with_nprobe(at(1), 10, nprobe);
    ASSERT_TRUE(hits);
    EXPECT_EQ(hits->size(), 2u) << nprobe;
  }
}

}  // namespace
}  // namespace vorn
