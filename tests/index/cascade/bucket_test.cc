#include "index/cascade/bucket.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vorn::cascade {
namespace {

// Two groups on either side of the origin along x, alternating.
std::vector<float> two_sided(uint64_t i) { return {i % 2 == 0 ? 1.0f : -1.0f, 0.0f}; }

struct Filler {
  BucketSettings settings{400, 4, 10};
  VectorList vectors;
  BucketNode root;
  uint64_t add(std::vector<float> v) {
    const uint64_t id = vectors.size();
    vectors.push_back(std::move(v));
    root.insert(id, vectors.back(), settings, vectors);
    return id;
  }
};

TEST(BucketNodeTest, LeafSplitsWhenItOutgrowsTheLimit) {
  Filler f;
  for (uint64_t i = 0; i < 400; ++i) f.add(two_sided(i));
  EXPECT_FALSE(f.root.left);
  EXPECT_EQ(f.root.ids.size(), 400u);
  f.add(two_sided(400));
  ASSERT_TRUE(f.root.left && f.root.right && f.root.normal);
  EXPECT_TRUE(f.root.ids.empty());
  EXPECT_EQ(f.root.left->depth, 1u);
  EXPECT_EQ(f.root.left->ids.size() + f.root.right->ids.size(), 401u);
  // Each side holds one group, in insertion order.
  for (const BucketNode* side : {f.root.left.get(), f.root.right.get()}) {
    EXPECT_TRUE(std::is_sorted(side->ids.begin(), side->ids.end()));
    for (uint64_t id : side->ids) EXPECT_EQ(id % 2, side->ids.front() % 2);
  }
  // Queries follow the plane, and a vector on the plane goes left in insert and queries alike.
  EXPECT_EQ(f.root.query(std::vector<float>{1, 0}).front() % 2, 0u);
  const std::vector<float> on_plane{0.0f, 5.0f};
  const uint64_t id = f.add(on_plane);
  const std::vector<uint64_t>& left = f.root.left->ids;
  EXPECT_EQ(left.back(), id);
  EXPECT_EQ(f.root.query(on_plane), left);
  std::vector<uint64_t> both = left;
  both.insert(both.end(), f.root.right->ids.begin(), f.root.right->ids.end());
  EXPECT_EQ(f.root.query_with_neighbors(on_plane), both);
}

TEST(BucketNodeTest, LeavesThatCannotSplitKeepGrowing) {
  {
    SCOPED_TRACE("identical vectors");
    Filler f;
    for (int i = 0; i < 450; ++i) f.add({0.5f, 0.5f});
    EXPECT_FALSE(f.root.left);
    EXPECT_EQ(f.root.ids.size(), 450u);
  }
  {
    SCOPED_TRACE("a failed split is tried again on the next insert");
    Filler f;
    for (int i = 0; i < 401; ++i) f.add({1.0f, 0.0f});
    EXPECT_FALSE(f.root.left);
    f.add({0.0f, 1.0f});
    ASSERT_TRUE(f.root.left && f.root.right);
    EXPECT_EQ(f.root.left->ids.size(), 401u);
    EXPECT_EQ(f.root.right->ids, std::vector<uint64_t>{401});
  }
  {
    SCOPED_TRACE("depth limit");
    Filler f;
    f.root.depth = 4;
    for (uint64_t i = 0; i < 450; ++i) f.add(two_sided(i));
    EXPECT_FALSE(f.root.left);
  }
  {
    SCOPED_TRACE("below twice the minimum size");
    Filler f;
    f.settings.max_bucket_size = 5;
    for (uint64_t i = 0; i < 19; ++i) f.add(two_sided(i));
    EXPECT_FALSE(f.root.left);
    f.add(two_sided(19));
    EXPECT_TRUE(f.root.left);
  }
  {
    SCOPED_TRACE("empty vectors and ids outside the list");
    VectorList vectors{{}, {1, 0}};
    BucketNode leaf;
    leaf.ids = {0, 1, 7};
    leaf.split(vectors, 0, 4);  // first vector empty: nothing happens
    EXPECT_FALSE(leaf.left);
    leaf.ids = {7, 0, 1};
    leaf.split(vectors, 0, 4);  // first id outside the list: nothing happens
    EXPECT_FALSE(leaf.left);
  }
}

// A leaf that keeps failing to split retries on every insert for a while, then only each time it
// has doubled, so that filling a leaf of like vectors costs in proportion to its size.
TEST(BucketNodeTest, RepeatedFailuresFallBackToRetryingWhenDoubled) {
  constexpr uint64_t kRetries = BucketNode::kSplitRetries;
  auto like_filler = [] {
    Filler f;
    f.settings.max_bucket_size = 5;  // the first try comes at 20 ids, twice the minimum size
    return f;
  };
  struct Case {
    const char* name;
    uint64_t like_ids;   // identical vectors before one that separates the leaf
    uint64_t splits_at;  // the leaf's size when it splits
  };
  // Tries at 20, 21, ... ids fail; the last try on every insert comes at 20 + kRetries - 1 ids,
  // after which the next one waits for twice that.
  const Case cases[] = {
      {"separated at the first try", 19, 20},
      {"separated at the last try on every insert", 20 + kRetries - 2, 20 + kRetries - 1},
      {"separated after the last try on every insert", 20 + kRetries - 1, 2 * (20 + kRetries - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Filler f = like_filler();
    for (uint64_t i = 0; i < c.like_ids; ++i) f.add({1.0f, 0.0f});
    EXPECT_FALSE(f.root.left);
    f.add({0.0f, 1.0f});
    while (!f.root.left && f.vectors.size() < c.splits_at) f.add({1.0f, 0.0f});
    EXPECT_EQ(f.vectors.size(), c.splits_at);
    ASSERT_TRUE(f.root.left && f.root.right);
    EXPECT_EQ(f.root.right->ids, std::vector<uint64_t>{c.like_ids});
    EXPECT_EQ(f.root.left->ids.size(), c.splits_at - 1);
  }
  {
    SCOPED_TRACE("like vectors only: tries at every doubling");
    Filler f = like_filler();
    for (int i = 0; i < 5000; ++i) f.add({1.0f, 0.0f});
    EXPECT_FALSE(f.root.left);
    EXPECT_EQ(f.root.failed_splits, kRetries);
    // Last tries at 20 + kRetries - 1 = 1043 ids, then 2086 and 4172.
    EXPECT_EQ(f.root.next_split_at, 8344u);
  }
}

TEST(BucketNodeTest, SplitRecursesToTheDepthLimit) {
  VectorList vectors;
  BucketNode leaf;
  // Four corners: the root separates by x, each child by y (all members equally far from the
  // centroid, so the first one sets the normal).
  for (int i = 0; i < 64; ++i) {
    vectors.push_back({float(i % 4 < 2 ? 10 : -10), float(i % 2 ? 1 : -1)});
    leaf.ids.push_back(i);
  }
  leaf.split(vectors, 3, 2);
  ASSERT_TRUE(leaf.left && leaf.right);
  size_t total = 0;
  for (const BucketNode* child : {leaf.left.get(), leaf.right.get()}) {
    ASSERT_TRUE(child->left && child->right) << "a child above the size limit splits at once";
    for (const BucketNode* g : {child->left.get(), child->right.get()}) {
      EXPECT_EQ(g->depth, 2u);
      EXPECT_FALSE(g->left);
      total += g->ids.size();
    }
  }
  EXPECT_EQ(total, 64u);
}

TEST(BucketNodeTest, QueryWithNeighborsAddsFarLeavesDeepestFirst) {
  BucketNode root;
  root.normal = std::vector<float>{1, 0};
  root.left = std::make_unique<BucketNode>();
  root.left->ids = {1, 2};
  root.right = std::make_unique<BucketNode>();
  BucketNode& mid = *root.right;
  mid.normal = std::vector<float>{0, 1};
  mid.left = std::make_unique<BucketNode>();
  mid.left->ids = {3};
  mid.right = std::make_unique<BucketNode>();
  mid.right->ids = {4, 5};
  EXPECT_EQ(root.query_with_neighbors(std::vector<float>{1, 1}), (std::vector<uint64_t>{4, 5, 3, 1, 2}));
  EXPECT_EQ(root.query(std::vector<float>{1, 1}), (std::vector<uint64_t>{4, 5}));
  EXPECT_EQ(root.query_with_neighbors(std::vector<float>{-1, 1}), (std::vector<uint64_t>{1, 2, 4, 5}));
  // A vector shorter than the normal uses the common length; an empty one goes left everywhere.
  EXPECT_EQ(root.query(std::vector<float>{1}), (std::vector<uint64_t>{3}));
  EXPECT_EQ(root.query(std::vector<float>{}), (std::vector<uint64_t>{1, 2}));
}

TEST(BucketForestTest, BucketsAreCreatedPerTableAndHash) {
  BucketForest forest(2, BucketSettings{});
  VectorList vectors{{1, 0}, {0, 1}, {1, 1}};
  forest.insert(0, 5, 0, vectors[0], vectors);
  forest.insert(0, 5, 1, vectors[1], vectors);
  forest.insert(1, 5, 2, vectors[2], vectors);
  forest.insert(2, 5, 2, vectors[2], vectors);  // no such table: ignored
  ASSERT_TRUE(forest.find(0, 5));
  EXPECT_EQ(forest.find(0, 5)->ids, (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(forest.find(1, 5)->ids, (std::vector<uint64_t>{2}));
  EXPECT_FALSE(forest.find(0, 6));
  EXPECT_FALSE(forest.find(2, 5));
}

}  // namespace
}  // namespace vorn::cascade
