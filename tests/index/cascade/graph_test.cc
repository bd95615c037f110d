/*
 * Checks CascadeGraph on small graphs whose results can be traced by hand, plus two recall checks
 * on random data. compute_distance is compared per metric on exact bits. insert is checked for
 * linking a node to its m nearest among the candidate ids and an even sample of earlier nodes, for
 * mirroring those links back and pruning past the cap, and for ignoring repeated keys. search is
 * checked for seeding from at most ef entries and for ranking NaN distances last.
 */
#include "index/cascade/graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>

namespace vorn::cascade {
namespace {

using Ids = std::vector<uint64_t>;
using Links = std::vector<std::pair<uint64_t, float>>;

// A Euclidean graph over points on a line: node i at position i (key "k<i>").
CascadeGraph line_graph(uint64_t n, uint64_t m, uint64_t m_max) {
  // The last argument turns mirrored links on; MirroredListsArePrunedToTheirNearest shows that
  // false leaves the chosen neighbours' lists untouched.
  CascadeGraph g(m, m_max, DistanceMetric::Euclidean, true);
  // No candidate ids are given, so the links rest on the graph's own sample of earlier nodes.
  for (uint64_t i = 0; i < n; ++i) g.insert("k" + std::to_string(i), {float(i)}, Ids{});
  return g;
}

// Traced cases: Euclidean and dot use only the common length, so {1,2,9} against {1,2} gives 0.
// Dot is negated, so 1*3 + 2*4 = 11 gives -11. Cosine is 1 minus the cosine: 0 when parallel, 2
// when opposite, 1 against a zero or empty vector.
TEST(CascadeGraphTest, DistancesPerMetric) {
  struct Case {
    const char* name;
    DistanceMetric m;
    std::vector<float> a, b;
    float want;
  };
  const Case cases[] = {
      {"euclidean", DistanceMetric::Euclidean, {0, 0}, {3, 4}, 5.0f},
      {"euclidean common length", DistanceMetric::Euclidean, {1, 2, 9}, {1, 2}, 0.0f},
      {"dot", DistanceMetric::DotProduct, {1, 2}, {3, 4}, -11.0f},
      {"dot empty", DistanceMetric::DotProduct, {}, {1}, 0.0f},
      {"cosine parallel", DistanceMetric::Cosine, {1, 0}, {2, 0}, 0.0f},
      {"cosine opposite", DistanceMetric::Cosine, {1, 0}, {-1, 0}, 2.0f},
      {"cosine zero vector", DistanceMetric::Cosine, {1, 2}, {0, 0}, 1.0f},
      {"cosine empty b", DistanceMetric::Cosine, {1, 2}, {}, 1.0f},
      // Norms over each whole vector: the surplus element of a counts.
      {"cosine whole norms", DistanceMetric::Cosine, {3, 4}, {1}, 1.0f - 3.0f / 5.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CascadeGraph g(20, 40, c.m, true);
    // Comparing bit patterns means a -0.0 result fails against 0.0.
    EXPECT_EQ(std::bit_cast<uint32_t>(g.compute_distance(c.a, c.b)), std::bit_cast<uint32_t>(c.want));
  }
}

// On a line with m = 2, c at 4 is 4 from a and 6 from b.
TEST(CascadeGraphTest, InsertLinksNearestAndIgnoresRepeatedKeys) {
  CascadeGraph g(2, 40, DistanceMetric::Euclidean, true);
  g.insert("a", {0}, Ids{});
  EXPECT_TRUE(g.nodes()[0].neighbors.empty());
  g.insert("b", {10}, Ids{0});
  g.insert("c", {4}, Ids{0, 1, 99});  // 99 is no node: skipped
  EXPECT_EQ(g.nodes()[2].neighbors, (Links{{0, 4.0f}, {1, 6.0f}}));
  // b's insert added b and c's insert added c, in arrival order, while two entries sit below the
  // cap of 40.
  EXPECT_EQ(g.nodes()[0].neighbors, (Links{{1, 10.0f}, {2, 4.0f}}));  // mirrored, unsorted below the cap
  g.insert("c", {100}, Ids{0});
  EXPECT_EQ(g.nodes().size(), 3u);
  EXPECT_EQ(g.nodes()[2].vector, std::vector<float>{4});
  // An empty key is stored but never chosen as a link.
  g.insert("", {1}, Ids{});
  // d at 1 is offered only the empty-keyed node 3, yet links a (distance 1) and c (distance 3)
  // from the sampled earlier nodes.
  g.insert("d", {1}, Ids{3});
  EXPECT_EQ(g.nodes()[4].neighbors, (Links{{0, 1.0f}, {2, 3.0f}}));
}

TEST(CascadeGraphTest, FillSamplesTheGraphEvenly) {
  {
    SCOPED_TRACE("100 nodes: every position, nearest 20 of the first 80");
    CascadeGraph g = line_graph(100, 20, 1000);
    // With 100 nodes the sample is ids 0 to 79, so the query at 99 keeps the nearest 20: 79 at
    // distance 20 down to 60 at 39.
    g.insert("q", {99}, Ids{});
    const Links& links = g.nodes()[100].neighbors;
    ASSERT_EQ(links.size(), 20u);
    EXPECT_EQ(links.front().first, 79u);
    EXPECT_EQ(links.back().first, 60u);
  }
  {
    SCOPED_TRACE("1000 nodes: stride 12, stopping at 80 entries");
    CascadeGraph g = line_graph(1000, 20, 1000);
    // 1000 / 80 rounds down to 12, so the sample is 0, 12, ..., 948, and the nearest to 999 is
    // 948.
    g.insert("q", {999}, Ids{});
    const Links& links = g.nodes()[1000].neighbors;
    ASSERT_EQ(links.size(), 20u);
    for (const auto& [id, d] : links) EXPECT_EQ(id % 12, 0u);
    EXPECT_EQ(links.front().first, 79u * 12);
  }
}

TEST(CascadeGraphTest, MirroredListsArePrunedToTheirNearest) {
  CascadeGraph g(1, 2, DistanceMetric::Euclidean, true);
  g.insert("hub", {0}, Ids{});
  g.insert("far", {10}, Ids{0});
  g.insert("mid", {5}, Ids{0});
  EXPECT_EQ(g.nodes()[0].neighbors.size(), 2u);
  // With m = 1 and a cap of 2, the hub already holds far and mid; near makes three, so the list is
  // sorted and cut to its two nearest, dropping far at 10.
  g.insert("near", {1}, Ids{0});
  EXPECT_EQ(g.nodes()[0].neighbors, (Links{{3, 1.0f}, {2, 5.0f}}));

  CascadeGraph one_way(1, 2, DistanceMetric::Euclidean, false);
  one_way.insert("hub", {0}, Ids{});
  one_way.insert("far", {10}, Ids{0});
  EXPECT_TRUE(one_way.nodes()[0].neighbors.empty());
}

TEST(CascadeGraphTest, SearchSeedsFromAtMostEfEntries) {
  // No links at all: the result is exactly the seeds.
  CascadeGraph g = line_graph(10, 0, 0);
  const std::vector<uint64_t> entries{5, 9, 1, 0, 2};
  using Found = std::vector<std::pair<uint64_t, float>>;
  // ef 3 seeds only 5, 9 and 1, returned nearest first although k allows 10.
  EXPECT_EQ(g.search(std::vector<float>{0}, entries, 10, 3), (Found{{1, 1.0f}, {5, 5.0f}, {9, 9.0f}}));
  // ef 100 seeds all five, and k 2 keeps 0 and 1.
  EXPECT_EQ(g.search(std::vector<float>{0}, entries, 2, 100), (Found{{0, 0.0f}, {1, 1.0f}}));
  EXPECT_TRUE(g.search(std::vector<float>{0}, entries, 10, 0).empty());
  EXPECT_TRUE(g.search(std::vector<float>{0}, {}, 10, 10).empty());
  EXPECT_EQ(g.search(std::vector<float>{0}, std::vector<uint64_t>{42, 3, 3}, 10, 10), (Found{{3, 3.0f}}));
}

TEST(CascadeGraphTest, SearchWalksToTheNearest) {
  std::mt19937 gen(11);
  std::normal_distribution<float> normal;
  CascadeGraph g(20, 40, DistanceMetric::Euclidean, true);
  std::vector<std::vector<float>> points;
  for (int i = 0; i < 2000; ++i) {
    std::vector<float> p(8);
    for (float& x : p) x = normal(gen);
    points.push_back(p);
    g.insert("p" + std::to_string(i), p, Ids{});
  }
  int hits = 0;
  for (int i = 0; i < 50; ++i) {
    std::vector<float> q(8);
    for (float& x : q) x = normal(gen);
    uint64_t best = 0;
    for (uint64_t j = 1; j < points.size(); ++j) {
      if (g.compute_distance(q, points[j]) < g.compute_distance(q, points[best])) best = j;
    }
    // Four spread entries with k 1 and ef 80 must match brute force in at least 45 of 50 queries.
    const auto found = g.search(q, std::vector<uint64_t>{0, 500, 1000, 1500}, 1, 80);
    ASSERT_EQ(found.size(), 1u);
    hits += found[0].first == best;
  }
  EXPECT_GE(hits, 45);
}

// NaN distances (a vector holding NaN or infinity) rank after every number: in the links an
// insert chooses, in the walk's heaps and in the results, so a stored vector finds itself.
TEST(CascadeGraphTest, NaNDistancesRankAfterEveryNumber) {
  std::mt19937 gen(5);
  std::normal_distribution<float> normal;
  CascadeGraph g(4, 8, DistanceMetric::Cosine, true);
  std::vector<std::vector<float>> points;
  Ids all;
  for (int i = 0; i < 60; ++i) {
    std::vector<float> p{normal(gen), normal(gen), normal(gen)};
    // Even ids get NaN when i % 4 == 0 and infinity otherwise, at coordinate i % 3, so the 30 odd
    // ids stay finite.
    if (i % 2 == 0) p[i % 3] = i % 4 == 0 ? NAN : INFINITY;
    points.push_back(p);
    // i joins the candidate list only after its own insert, so no node is offered itself.
    g.insert("p" + std::to_string(i), p, all);
    all.push_back(i);
  }
  auto is_nan_node = [&](uint64_t id) { return id % 2 == 0; };
  for (uint64_t id = 1; id < points.size(); id += 2) {
    SCOPED_TRACE(id);
    for (const auto& [nb, d] : g.nodes()[id].neighbors) EXPECT_FALSE(std::isnan(d)) << nb;
    const auto found = g.search(points[id], all, 1, 8);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].first, id);
    const auto everything = g.search(points[id], all, 60, 60);
    ASSERT_EQ(everything.size(), 60u);
    for (size_t i = 0; i < everything.size(); ++i) {
      // With k and ef at 60 every node returns: the 30 finite ones first, then the 30 NaN
      // distances.
      EXPECT_EQ(std::isnan(everything[i].second), i >= 30) << i;
      if (i >= 30) EXPECT_TRUE(is_nan_node(everything[i].first));
    }
  }
}

}  // namespace
}  // namespace vorn::cascade
