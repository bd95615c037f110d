/*
 * Exercises the graph index behind vorn's vector search: how levels are drawn from its xorshift
 * state, exact and approximate insertion, per-layer neighbour bounds, entry-point updates,
 * determinism under a fixed seed, search quality against brute force and the side-file naming.
 * Several helpers make these checks exact. state_before inverts one generator step so a test can
 * fix the next output. expect_same_graph compares two indexes down to every link and the generator
 * state. plain_search_layer is a one-neighbour-at-a-time reference walk that the batched layer
 * search must match exactly.
 */
#include "vector/hnsw.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vorn {
namespace {

// Each coordinate comes from a standard normal, advancing the caller's generator, so one seed
// fixes a whole data set and its queries.
std::vector<float> random_vector(std::mt19937& rng, size_t dims) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(dims);
  for (float& x : v) x = normal(rng);
  return v;
}

// Keys follow insertion order, so key_of(i) names node id i in tests that insert nothing else.
std::string key_of(size_t i) { return "vec/" + std::to_string(i); }

// The state whose next xorshift step yields `x`.
uint64_t state_before(uint64_t x) {
  // undo_left inverts y = x ^ (x << k): each pass of v = y ^ (v << k) fixes k more low bits, so
  // 64/k+1 passes cover all 64; for k = 13 that is 5 passes, 65 bits.
  auto undo_left = [](uint64_t y, int k) {
    uint64_t v = y;
    for (int i = 0; i < 64 / k + 1; ++i) v = y ^ (v << k);
    return v;
  };
  // The same for a right shift, fixing k high bits per pass: k = 7 takes 10 passes, 70 bits.
  auto undo_right = [](uint64_t y, int k) {
    uint64_t v = y;
    for (int i = 0; i < 64 / k + 1; ++i) v = y ^ (v >> k);
    return v;
  };
  // The forward step is x ^= x << 13, x ^= x >> 7, x ^= x << 17; undoing runs in reverse, the 17
  // shift first.
  return undo_left(undo_right(undo_left(x, 17), 7), 13);
}

// Because rng_state is compared too, a difference in the random draws fails even if the resulting
// graphs happen to match.
void expect_same_graph(const HnswIndex& a, const HnswIndex& b) {
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(a.entry_point(), b.entry_point());
  EXPECT_EQ(a.max_level(), b.max_level());
  EXPECT_EQ(a.rng_state(), b.rng_state());
  EXPECT_EQ(a.config(), b.config());
  for (uint64_t id = 0; id < a.size(); ++id) {
    ASSERT_EQ(a.node_key(id), b.node_key(id));
    const auto va = a.node_vector(id), vb = b.node_vector(id);
    // Floats are compared by bit pattern, so a NaN equals an identical NaN and 0 differs from -0;
    // the four-iterator std::equal also fails on a length mismatch.
    ASSERT_TRUE(std::equal(va.begin(), va.end(), vb.begin(), vb.end(),
                           [](float x, float y) { return std::bit_cast<uint32_t>(x) == std::bit_cast<uint32_t>(y); }));
    ASSERT_EQ(a.layer_count(id), b.layer_count(id)) << id;
    for (uint64_t layer = 0; layer < a.layer_count(id); ++layer) {
      ASSERT_EQ(a.neighbors(id, layer), b.neighbors(id, layer)) << "node " << id << " layer " << layer;
    }
  }
}

TEST(HnswLevelTest, DrawFromKnownStates) {
  // The first worked case implies the default multiplier is 1/ln 16: with u = 1/4, -ln u = 2 ln 2,
  // and the product is 0.5.
  const double kDefault = HnswConfig{}.level_multiplier;
  struct Case {
    const char* name;
    uint64_t x;  // the generator's next output
    double multiplier;
    uint64_t want;
  };
  // Each trailing comment gives the product before truncation; the wanted level is its floor,
  // capped at 32. A negative or NaN multiplier gives a negative or NaN product and must yield 0.
  const Case cases[] = {
      {"all ones: u = 1.0", UINT64_MAX, kDefault, 0},
      {"u = 1/4", uint64_t{1} << 62, kDefault, 0},      // 2 ln 2 / ln 16 = 0.5
      {"u = 2^-14", uint64_t{1} << 50, kDefault, 3},    // 3.5
      {"u = 2^-54", uint64_t{1} << 10, kDefault, 13},   // 13.5
      {"cut to 32", 1, 10.0, 32},                       // 443.6
      {"negative multiplier", 12345, -1.0, 0},
      {"NaN multiplier", 12345, std::nan(""), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HnswConfig config;
    config.level_multiplier = c.multiplier;
    // Seeding with state_before(c.x) makes c.x the very next output, which fixes u exactly.
    HnswIndex index(8, DistanceMetric::Euclidean, config, state_before(c.x));
    EXPECT_EQ(index.random_level(), c.want);
    // After one draw the state equals c.x, so random_level advances the generator exactly one
    // step.
    EXPECT_EQ(index.rng_state(), c.x);
  }

  // A zero state (possible only from a file) stays zero: u = 0, every level 32.
  HnswIndex zero(8, DistanceMetric::Euclidean, {}, 0);
  // xorshift maps zero to zero, so every later draw repeats the same level.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(zero.random_level(), 32u);
  EXPECT_EQ(zero.rng_state(), 0u);
  HnswConfig flat;
  flat.level_multiplier = 0.0;  // infinity times zero is NaN: level 0
  HnswIndex zero_flat(8, DistanceMetric::Euclidean, flat, 0);
  EXPECT_EQ(zero_flat.random_level(), 0u);
}

TEST(HnswIndexTest, EmptyAndSingleNodeGraphs) {
  HnswIndex index(4, DistanceMetric::Euclidean, {}, 1);
  // An empty graph returns nothing rather than walking from a missing entry point.
  EXPECT_TRUE(index.search(std::vector<float>{1, 2, 3, 4}, 10).empty());
  EXPECT_EQ(index.entry_point(), std::nullopt);
  EXPECT_EQ(index.max_level(), 0u);

  // The first node becomes the entry point whatever level it draws.
  index.insert("only", std::vector<float>{0, 0, 0, 1});
  EXPECT_EQ(index.entry_point(), 0u);
  // The second query lies far from the node: a lone node is returned however far away it is, with
  // its true distance.
  for (const std::vector<float>& q : {std::vector<float>{0, 0, 0, 1}, std::vector<float>{9, -9, 9, -9}}) {
    const auto hits = index.search(q, 5);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].first, "only");
    EXPECT_EQ(hits[0].second, distance(DistanceMetric::Euclidean, q, index.node_vector(0)));
  }
  // k = 0 yields an empty result even though a node exists.
  EXPECT_TRUE(index.search(std::vector<float>{0, 0, 0, 1}, 0).empty());
}

TEST(HnswIndexTest, SearchLayerOnAMissingLayerReturnsTheEntry) {
  std::mt19937 rng(3);
  HnswIndex index(8, DistanceMetric::Euclidean, {}, 99);
  for (size_t i = 0; i < 50; ++i) index.insert_exact(key_of(i), random_vector(rng, 8));
  // Finds the first node that exists only on layer 0, so searching layer 1 from it has no links to
  // follow.
  uint64_t low = 0;
  while (index.layer_count(low) != 1) ++low;
  const std::vector<float> q = random_vector(rng, 8);
  // Arguments are query, entry, ef, layer: this walks layer 1 with ef 10.
  const auto r = index.search_layer(q, low, 10, 1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].id, low);
  EXPECT_EQ(r[0].distance, distance(DistanceMetric::Euclidean, q, index.node_vector(low)));

  // ef 0 still yields the entry.
  EXPECT_EQ(index.search_layer(q, low, 0, 0).size(), 1u);
}

TEST(HnswIndexTest, DuplicateKeyChangesNothing) {
  std::mt19937 rng(5);
  for (bool exact : {true, false}) {
    SCOPED_TRACE(exact ? "insert_exact" : "insert");
    HnswIndex index(16, DistanceMetric::Cosine, {}, 777);
    for (size_t i = 0; i < 40; ++i) {
      exact ? index.insert_exact(key_of(i), random_vector(rng, 16)) : index.insert(key_of(i), random_vector(rng, 16));
    }
    // Copying the index snapshots both its graph and its generator state.
    const HnswIndex before = index;
    const std::vector<float> other = random_vector(rng, 16);
    // Key 7 already exists, so this insert must change nothing; since rng_state is compared, not
    // even a level may be drawn.
    exact ? index.insert_exact(key_of(7), other) : index.insert(key_of(7), other);
    expect_same_graph(index, before);
  }
}

TEST(HnswIndexTest, NeighbourListsKeepTheirBound) {
  // A hub at the origin and nodes on separate axes at radius r: every new node's nearest node
  // is the hub, so the hub receives a back-link from each. Inserted far first, the hub's lists
  // must end as the nearest nodes up to each layer's bound (layer 0: the case's bound, upper
  // layers: 32). A bound above 64 keeps its lists outside the flat blocks.
  struct Case {
    uint64_t bound0;
    size_t spokes;
  };
  // With bound 16 and 17 spokes only the layer-0 list overflows, because upper lists are bounded
  // at 32; with 66 and 70 every layer overflows.
  for (const Case& c : {Case{16, 17}, Case{66, 70}}) {
    for (bool exact : {true, false}) {
      SCOPED_TRACE(testing::Message() << "bound " << c.bound0 << (exact ? " insert_exact" : " insert"));
      // Spoke r sits on axis r at distance r from the hub, leaving axis 0 unused. Two spokes lie
      // sqrt(r² + s²) apart, farther than either is from the hub.
      const size_t dims = c.spokes + 1;
      HnswConfig config;
      config.max_neighbors_layer0 = c.bound0;
      // The huge multiplier pushes draws past the cap, so every node should get levels 0 to 32;
      // the check below asserts that this held for the seed.
      config.level_multiplier = 1e6;  // nearly every node reaches the top level
      HnswIndex index(static_cast<uint16_t>(dims), DistanceMetric::Euclidean, config, 2024);
      auto add = [&](const std::string& key, const std::vector<float>& v) {
        exact ? index.insert_exact(key, v) : index.insert(key, v);
      };
      add("hub", std::vector<float>(dims, 0.0f));
      // Inserting from the largest radius down makes each new spoke nearer the hub than every
      // earlier one, so eviction always has work to do.
      for (size_t r = c.spokes; r >= 1; --r) {
        std::vector<float> v(dims, 0.0f);
        v[r] = static_cast<float>(r);
        add("r" + std::to_string(r), v);
      }
      for (uint64_t id = 0; id < index.size(); ++id) ASSERT_EQ(index.layer_count(id), 33u) << "pick another seed";

      for (uint64_t layer : {uint64_t{0}, uint64_t{1}, uint64_t{32}}) {
        SCOPED_TRACE(testing::Message() << "layer " << layer);
        const size_t bound = layer == 0 ? c.bound0 : 32;
        // Node 0 is the hub.
        const auto list = index.neighbors(0, layer);
        ASSERT_EQ(list.size(), std::min(c.spokes, bound));
        // A list that was cut is sorted nearest first; one that never overflowed keeps the
        // order its links arrived in (far first).
        const bool cut = c.spokes > bound;
        for (size_t j = 0; j < list.size(); ++j) {
          // Worked case, bound 16 with 17 spokes: at layer 1 the list is not cut, so j = 0 gives r
          // = 17 and the list runs r17 down to r1. At layer 0 it is cut and runs r1 to r16.
          const size_t r = cut ? j + 1 : list.size() - j;
          EXPECT_EQ(index.node_key(list[j].id), "r" + std::to_string(r));
          // The Euclidean distance from the origin to spoke r is exactly r, so exact float
          // equality holds.
          EXPECT_EQ(list[j].distance, static_cast<float>(r));
        }
      }
    }
  }
}

TEST(HnswIndexTest, ExactInsertionLinksTheNearestInStableOrder) {
  // Many repeated vectors make equal distances, which must resolve to the older node.
  std::mt19937 rng(11);
  std::vector<std::vector<float>> pool;
  // Drawing 300 inserts from 30 vectors repeats each vector about ten times, producing equal
  // distances.
  for (int i = 0; i < 30; ++i) pool.push_back(random_vector(rng, 12));
  for (DistanceMetric m : {DistanceMetric::Euclidean, DistanceMetric::Cosine, DistanceMetric::DotProduct}) {
    SCOPED_TRACE(metric_name(m));
    HnswConfig config;
    config.max_neighbors_layer0 = 5;
    config.max_neighbors_upper = 3;
    // A multiplier of 0.7 puts some nodes on upper layers, so the upper bound of 3 is exercised
    // too.
    config.level_multiplier = 0.7;
    HnswIndex index(12, m, config, 31337);
    const uint64_t bound0 = config.max_neighbors_layer0, bound_upper = config.max_neighbors_upper;
    for (uint64_t i = 0; i < 300; ++i) {
      const std::vector<float>& v = pool[rng() % pool.size()];
      if (i % 50 == 49) index.search(v, 3);  // searches between exact inserts change nothing
      index.insert_exact(key_of(i), v);
      // The lists are checked right after node i is inserted, before later nodes can add
      // back-links to it.
      for (uint64_t layer = 0; layer < index.layer_count(i); ++layer) {
        std::vector<Candidate> want;
        // The expected list holds every earlier node present on this layer, gathered in ascending
        // id, so after sorting the older node comes first among equal distances.
        for (uint64_t j = 0; j < i; ++j) {
          if (index.layer_count(j) > layer) want.push_back({j, distance(m, v, index.node_vector(j))});
        }
        sort_by_distance(want);
        want.resize(std::min<size_t>(want.size(), layer == 0 ? bound0 : bound_upper));
        ASSERT_EQ(index.neighbors(i, layer), want) << "node " << i << " layer " << layer;
      }
    }
  }
}

TEST(HnswIndexTest, NewTopNodeBecomesTheEntryPoint) {
  std::mt19937 rng(17);
  for (bool exact : {true, false}) {
    SCOPED_TRACE(exact ? "insert_exact" : "insert");
    HnswConfig config;
    config.level_multiplier = 1.5;  // many levels, so the top is raised several times
    HnswIndex index(8, DistanceMetric::Euclidean, config, 0x9E3779B97F4A7C15);
    int raises = 0;
    for (uint64_t i = 0; i < 400; ++i) {
      // A copy shares the generator state, so its draw is the level the real insert is about to
      // take; this relies on each new key drawing exactly one level.
      HnswIndex probe = index;
      const uint64_t level = probe.random_level();
      const uint64_t old_max = index.max_level();
      const auto old_entry = index.entry_point();
      const std::vector<float> v = random_vector(rng, 8);
      exact ? index.insert_exact(key_of(i), v) : index.insert(key_of(i), v);
      ASSERT_EQ(index.layer_count(i), level + 1);
      // !old_entry covers the first insert, whose node becomes the entry point even at level 0.
      if (level > old_max || !old_entry) {
        ++raises;
        EXPECT_EQ(index.entry_point(), i);
        EXPECT_EQ(index.max_level(), std::max(level, old_max));
        // No other node reaches the layers above the old top, so the new node's lists there stay
        // empty.
        for (uint64_t layer = old_max + 1; layer <= level; ++layer) EXPECT_TRUE(index.neighbors(i, layer).empty());
      } else {
        EXPECT_EQ(index.entry_point(), old_entry);
        EXPECT_EQ(index.max_level(), old_max);
      }
    }
    // Requires the top to be raised several times, so the first branch is really exercised.
    EXPECT_GE(raises, 3);
  }
}

TEST(HnswIndexTest, SameSeedBuildsIdenticalGraphs) {
  for (bool exact : {true, false}) {
    SCOPED_TRACE(exact ? "insert_exact" : "insert");
    HnswIndex a(32, DistanceMetric::Cosine, {}, 123456789);
    HnswIndex b(32, DistanceMetric::Cosine, {}, 123456789);
    std::mt19937 rng(8);
    for (size_t i = 0; i < 600; ++i) {
      const std::vector<float> v = random_vector(rng, 32);
      // Both indexes get identical keys and vectors in the same order, so any difference comes
      // from the index itself.
      exact ? a.insert_exact(key_of(i), v) : a.insert(key_of(i), v);
      exact ? b.insert_exact(key_of(i), v) : b.insert(key_of(i), v);
    }
    expect_same_graph(a, b);
  }
}

TEST(HnswIndexTest, SearchFindsTheNearestNodes) {
  std::mt19937 rng(21);
  constexpr size_t kDims = 16;
  std::vector<std::vector<float>> data;
  for (size_t i = 0; i < 2000; ++i) data.push_back(random_vector(rng, kDims));
  for (DistanceMetric m : {DistanceMetric::Euclidean, DistanceMetric::Cosine, DistanceMetric::DotProduct}) {
    for (bool exact : {true, false}) {
      SCOPED_TRACE(testing::Message() << metric_name(m) << (exact ? " insert_exact" : " insert"));
      HnswIndex index(kDims, m, {}, 5);
      for (size_t i = 0; i < data.size(); ++i) {
        exact ? index.insert_exact(key_of(i), data[i]) : index.insert(key_of(i), data[i]);
      }
      size_t found = 0;
      for (int q = 0; q < 50; ++q) {
        const std::vector<float> query = random_vector(rng, kDims);
        std::vector<Candidate> all;
        for (uint64_t i = 0; i < data.size(); ++i) all.push_back({i, distance(m, query, data[i])});
        sort_by_distance(all);
        std::set<std::string> truth;
        // The exact top ten, found by brute force over the stored data.
        for (size_t j = 0; j < 10; ++j) truth.insert(key_of(all[j].id));

        const auto hits = index.search(query, 10);
        ASSERT_EQ(hits.size(), 10u);
        for (size_t j = 0; j < hits.size(); ++j) {
          // Ids follow insertion order, so the id found for a key indexes data directly.
          const uint64_t id = *index.find(hits[j].first);
          EXPECT_EQ(hits[j].second, distance(m, query, data[id]));  // the graph's distance is exact
          // Hits must be non-decreasing under distance_less, the same ordering that sends NaN
          // last.
          if (j > 0) EXPECT_FALSE(distance_less(hits[j].second, hits[j - 1].second));
          found += truth.count(hits[j].first);
        }
      }
      // A walk of 100 candidates over 2,000 nodes finds nearly all true neighbours.
      EXPECT_GE(found, 450u);
    }
  }
}

// The layer search written out one neighbour at a time, distances computed on visit.
std::vector<Candidate> plain_search_layer(const HnswIndex& g, std::span<const float> q, uint64_t entry, uint64_t ef,
                                          uint64_t layer) {
  // With std heap functions, nearer keeps the smallest distance at the front of candidates, and
  // farther keeps the largest, the one to evict, at the front of results.
  auto nearer = [](const Candidate& a, const Candidate& b) { return distance_less(b.distance, a.distance); };
  auto farther = [](const Candidate& a, const Candidate& b) { return distance_less(a.distance, b.distance); };
  // The entry is marked visited so a link back to it is never rescored.
  std::set<uint64_t> visited{entry};
  const Candidate start{entry, distance(g.metric(), q, g.node_vector(entry))};
  std::vector<Candidate> candidates{start}, results{start};
  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), nearer);
    const Candidate c = candidates.back();
    candidates.pop_back();
    // The walk stops once the nearest unexpanded candidate is strictly farther than the worst kept
    // result; at equal distances it keeps expanding.
    if (distance_less(results.front().distance, c.distance)) break;
    for (const Candidate& link : g.neighbors(c.id, layer)) {
      if (!visited.insert(link.id).second) continue;
      const float dn = distance(g.metric(), q, g.node_vector(link.id));
      // With ef 0, results still starts with the entry; a nearer neighbour is pushed and then the
      // worst is popped, so exactly one result remains.
      if (results.size() < ef || distance_less(dn, results.front().distance)) {
        candidates.push_back({link.id, dn});
        std::push_heap(candidates.begin(), candidates.end(), nearer);
        results.push_back({link.id, dn});
        std::push_heap(results.begin(), results.end(), farther);
        if (results.size() > ef) {
          std::pop_heap(results.begin(), results.end(), farther);
          results.pop_back();
        }
      }
    }
  }
  // Returns nearest first, the form search_layer's result is compared in.
  sort_by_distance(results);
  return results;
}

TEST(HnswIndexTest, BatchedLayerSearchMatchesTheOneByOneWalk) {
  // The search computes distances in batches and ahead of need; the walk and its result must
  // be exactly those of visiting one neighbour at a time.
  std::mt19937 rng(33);
  for (DistanceMetric m : {DistanceMetric::Euclidean, DistanceMetric::Cosine}) {
    SCOPED_TRACE(metric_name(m));
    HnswIndex index(20, m, {}, 77);
    for (size_t i = 0; i < 3000; ++i) index.insert(key_of(i), random_vector(rng, 20));
    for (int q = 0; q < 40; ++q) {
      const std::vector<float> query = random_vector(rng, 20);
      // The entry is random, so it may not reach layer 1.
      const uint64_t entry = rng() % index.size();
      for (uint64_t ef : {uint64_t{1}, uint64_t{10}, uint64_t{100}}) {
        for (uint64_t layer : {uint64_t{0}, uint64_t{1}}) {
          // Layer 1 is skipped when the entry does not reach it; layer 0 always runs.
          if (index.layer_count(entry) <= layer && layer > 0) continue;
          ASSERT_EQ(index.search_layer(query, entry, ef, layer), plain_search_layer(index, query, entry, ef, layer))
              << "query " << q << " ef " << ef << " layer " << layer;
        }
      }
    }
  }
}

TEST(HnswIndexTest, SearchReturnsAtMostEfSearchResults) {
  std::mt19937 rng(9);
  HnswIndex index(8, DistanceMetric::Euclidean, {}, 1);
  for (size_t i = 0; i < 500; ++i) index.insert(key_of(i), random_vector(rng, 8));
  // Asking for 150 under the default config gets 100, so results are capped there; asking for 20
  // gets exactly 20.
  EXPECT_EQ(index.search(random_vector(rng, 8), 150).size(), 100u);
  EXPECT_EQ(index.search(random_vector(rng, 8), 20).size(), 20u);
}

TEST(HnswIndexTest, SmallGraphSearchIsExact) {
  // With fewer nodes than the layer-0 bound every node links to all others.
  std::mt19937 rng(4);
  HnswIndex index(6, DistanceMetric::Euclidean, {}, 10);
  std::vector<std::vector<float>> data;
  for (size_t i = 0; i < 12; ++i) {
    data.push_back(random_vector(rng, 6));
    index.insert(key_of(i), data.back());
  }
  const std::vector<float> query = random_vector(rng, 6);
  std::vector<Candidate> all;
  for (uint64_t i = 0; i < data.size(); ++i) all.push_back({i, distance(DistanceMetric::Euclidean, query, data[i])});
  sort_by_distance(all);
  // Asking for all 12 must return them in brute-force order with identical distances.
  const auto hits = index.search(query, 12);
  ASSERT_EQ(hits.size(), 12u);
  for (size_t j = 0; j < hits.size(); ++j) {
    EXPECT_EQ(hits[j].first, key_of(all[j].id));
    EXPECT_EQ(hits[j].second, all[j].distance);
  }
}

TEST(HnswIndexTest, NaNDistancesRankLast) {
  // A query with an infinity gives inf - inf = NaN against some nodes; they must not be nearest.
  HnswIndex index(2, DistanceMetric::Euclidean, {}, 6);
  index.insert("finite", std::vector<float>{1, 1});
  index.insert("infinite", std::vector<float>{INFINITY, 0});
  index.insert("near", std::vector<float>{2, 0});
  // Against "finite" and "near", infinity minus a finite value gives an infinite distance, so
  // hits[0] is one of them; only "infinite" yields NaN.
  const auto hits = index.search(std::vector<float>{INFINITY, 0}, 3);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_TRUE(std::isinf(hits[0].second));
  EXPECT_TRUE(std::isnan(hits[2].second));
  EXPECT_EQ(hits[2].first, "infinite");
}

TEST(HnswIndexTest, VectorsOfOtherLengthsUseTheSharedPrefix) {
  // Vectors shorter or longer than the index's dims take part with their common elements.
  HnswIndex index(4, DistanceMetric::DotProduct, {}, 3);
  index.insert_exact("short", std::vector<float>{1, 1});
  index.insert_exact("full", std::vector<float>{1, 1, 1, 1});
  // The query has four elements, so the 9 has no partner: "long" scores 2 × 1 = 2, a distance of
  // -2.
  index.insert_exact("long", std::vector<float>{2, 0, 0, 0, 9});
  index.insert("late", std::vector<float>{0, 0, 3});
  const auto hits = index.search(std::vector<float>{1, 1, 1, 1}, 4);
  ASSERT_EQ(hits.size(), 4u);
  std::map<std::string, float> by_key(hits.begin(), hits.end());
  EXPECT_EQ(by_key["short"], -2.0f);
  EXPECT_EQ(by_key["full"], -4.0f);
  EXPECT_EQ(by_key["long"], -2.0f);
  EXPECT_EQ(by_key["late"], -3.0f);
  // Node 1's list never reaches its bound, so it keeps arrival order, and its first link is the
  // one to node 0 made when "full" was inserted.
  EXPECT_EQ(index.neighbors(1, 0)[0].distance, -2.0f);  // "full" linked to "short" over two elements
}

TEST(HnswIndexTest, SideFileNames) {
  // Each pair maps a data path to its expected side-file path; the expected paths keep every
  // existing extension and add the suffix after it rather than replacing one.
  const std::pair<std::string, std::string> cases[] = {
      {"data/v.db", "data/v.db.hnsw"},
      {"data/v", "data/v.hnsw"},
      {"data/archive.tar.gz", "data/archive.tar.gz.hnsw"},
      {"v.db", "v.db.hnsw"},
      {"data.d/v", "data.d/v.hnsw"},
      {"data/.hidden", "data/.hidden.hnsw"},
      {"data/v.", "data/v..hnsw"},
      {"data/v.\xff", "data/v.\xEF\xBF\xBD.hnsw"},
      {"data/\xff.db", "data/\xff.db.hnsw"},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(hnsw_index_path(path), want);
  }
}

}  // namespace
}  // namespace vorn
