/*
 * Implements the splitting id trees and the forest that keys them by table and hash. An insert
 * walks a tree from its root to a leaf by the sign of the vector's dot product with each split
 * node's normal, appends the id there and may split that leaf; queries walk the same way and read
 * the ids of the leaves they reach. After a successful split the node keeps only its normal and
 * its two owned children, so only leaves hold ids. Splits read member vectors from the shared list
 * by id, so an id's vector must already be in that list when the id is filed.
 */
#include "index/cascade/bucket.h"

#include <algorithm>
#include <cmath>

namespace vorn::cascade {

namespace {

// Dot product over the shorter length only, so vectors of differing length compare on their shared
// prefix. The sum starts at negative zero, so empty input gives -0.0, which is not above zero and
// sends a vector left.
float dot_prefix(std::span<const float> a, std::span<const float> b) {
  const size_t n = std::min(a.size(), b.size());
  float sum = -0.0f;
  for (size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

}  // namespace

// A node without a normal, an empty normal or an empty vector always answers left, and so does a
// dot product of exactly zero.
bool BucketNode::goes_right(std::span<const float> v) const {
  if (!normal || normal->empty() || v.empty()) return false;
  return dot_prefix(*normal, v) > 0.0f;
}

void BucketNode::insert(uint64_t id, std::span<const float> v, const BucketSettings& settings,
                        const VectorList& vectors) {
  BucketNode* node = this;
  // Descends with the same side test that queries use, so a later query with the same vector
  // reaches the leaf this id lands in.
  while (node->left || node->right) {
    BucketNode* next = node->goes_right(v) ? node->right.get() : node->left.get();
    if (next == nullptr) return;
    node = next;
  }
  node->ids.push_back(id);
  // Example with the defaults 400, 4 and 10: the 401st id in a depth-0 leaf triggers a split.
  // After 1024 consecutive failures at, say, 500 ids, the next try waits until the leaf holds
  // 1000.
  if (node->ids.size() > settings.max_bucket_size && node->depth < settings.max_depth &&
      node->ids.size() >= 2 * settings.min_bucket_size &&
      (node->failed_splits < kSplitRetries || node->ids.size() >= node->next_split_at)) {
    node->split(vectors, settings.max_bucket_size, settings.max_depth);
  }
}

void BucketNode::split(const VectorList& vectors, uint64_t max_bucket_size, uint64_t max_depth) {
  // Counted as failed unless it succeeds, when the node stops being a leaf.
  if (failed_splits < kSplitRetries) ++failed_splits;
  // Each failure past the retry limit moves the next try to twice the current size, saturating at
  // UINT64_MAX instead of wrapping.
  if (failed_splits >= kSplitRetries) next_split_at = ids.size() > UINT64_MAX / 2 ? UINT64_MAX : 2 * ids.size();
  // The first member fixes the dimension, and a first id outside the list or with an empty vector
  // ends the split with only the counts updated. Passing this check guarantees at least one valid
  // member, so the averaging below never divides by zero.
  if (ids.empty() || ids.front() >= vectors.size() || vectors[ids.front()].empty()) return;
  const size_t dims = vectors[ids.front()].size();

  std::vector<float> centroid(dims, 0.0f);
  uint64_t valid = 0;
  for (uint64_t id : ids) {
    if (id >= vectors.size()) continue;
    const auto& v = vectors[id];
    const size_t n = std::min(v.size(), dims);
    for (size_t j = 0; j < n; ++j) centroid[j] += v[j];
    ++valid;
  }
  for (float& c : centroid) c = static_cast<float>(c / static_cast<float>(valid));

  // Because best starts at zero, the first id stays the choice when every member sits on the
  // centroid; the plane is then all zeros, every dot product is zero, every member goes left and
  // the split fails below.
  uint64_t farthest = ids.front();
  float best = 0.0f;
  for (uint64_t id : ids) {
    if (id >= vectors.size()) continue;
    const auto& v = vectors[id];
    const size_t n = std::min(v.size(), dims);
    float d = 0.0f;
    for (size_t j = 0; j < n; ++j) {
      const float diff = v[j] - centroid[j];
      d += diff * diff;
    }
    if (d > best) {
      best = d;
      farthest = id;
    }
  }

  std::vector<float> plane(dims, 0.0f);
  const auto& far = vectors[farthest];
  for (size_t j = 0; j < std::min(far.size(), dims); ++j) plane[j] = far[j] - centroid[j];
  float sum = 0.0f;
  for (float x : plane) sum += x * x;
  const float len = std::sqrt(sum);
  // Scaling by a positive length never changes which side a vector falls on; the tiny-length guard
  // only avoids dividing by zero.
  if (len > 1e-10f) {
    for (float& x : plane) x /= len;
  }

  std::vector<uint64_t> left_ids;
  std::vector<uint64_t> right_ids;
  for (uint64_t id : ids) {
    if (id >= vectors.size()) continue;
    const auto& v = vectors[id];
    // The strictly positive test matches goes_right, so members land on the side that later
    // inserts and queries of the same vectors are sent to.
    if (!v.empty() && dot_prefix(std::span<const float>(v).first(std::min(v.size(), dims)), plane) > 0.0f) {
      right_ids.push_back(id);
    } else {
      left_ids.push_back(id);
    }
  }
  // A one-sided partition leaves the node a leaf with its ids intact.
  if (left_ids.empty() || right_ids.empty()) return;

  // Children split recursively while oversized and shallower than max_depth, without the
  // min_bucket_size or retry gates that insert applies; the depth limit bounds the recursion.
  auto make_child = [&](std::vector<uint64_t> child_ids) {
    auto child = std::make_unique<BucketNode>();
    child->ids = std::move(child_ids);
    child->depth = depth + 1;
    if (child->ids.size() > max_bucket_size && child->depth < max_depth) {
      child->split(vectors, max_bucket_size, max_depth);
    }
    return child;
  };
  left = make_child(std::move(left_ids));
  right = make_child(std::move(right_ids));
  // The normal is set and the ids released only after both children exist, so from here on
  // goes_right and every walk treat the node as split.
  normal = std::move(plane);
  ids.clear();
  ids.shrink_to_fit();
}

std::vector<uint64_t> BucketNode::query(std::span<const float> v) const {
  const std::span<const uint64_t> ids = leaf_ids(v);
  return std::vector<uint64_t>(ids.begin(), ids.end());
}

std::span<const uint64_t> BucketNode::leaf_ids(std::span<const float> v) const {
  const BucketNode* node = this;
  // Same descent as insert; an empty span is returned when a split node lacks the chosen child.
  while (node->left || node->right) {
    node = node->goes_right(v) ? node->right.get() : node->left.get();
    if (node == nullptr) return {};
  }
  return node->ids;
}

std::vector<uint64_t> BucketNode::query_with_neighbors(std::span<const float> v) const {
  // A leaf answers with a copy of its own ids.
  if (!left && !right) return ids;
  const bool right_side = goes_right(v);
  const BucketNode* near = right_side ? right.get() : left.get();
  const BucketNode* far = right_side ? left.get() : right.get();
  std::vector<uint64_t> out;
  // Recursing only on the near side, while the far side adds just the one leaf its own walk
  // reaches, yields one far leaf per level, ordered from the deepest split up to this node's.
  if (near != nullptr) out = near->query_with_neighbors(v);
  if (far != nullptr) {
    std::vector<uint64_t> more = far->query(v);
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

void BucketForest::insert(uint64_t table, uint64_t hash, uint64_t id, std::span<const float> v,
                          const VectorList& vectors) {
  if (table >= tables_.size()) return;
  // operator[] adds an empty entry for a new hash, which the next line fills with a fresh root.
  std::unique_ptr<BucketNode>& root = tables_[table][hash];
  if (!root) root = std::make_unique<BucketNode>();
  root->insert(id, v, settings_, vectors);
}

const BucketNode* BucketForest::find(uint64_t table, uint64_t hash) const {
  if (table >= tables_.size()) return nullptr;
  // A lookup never adds a bucket; an unknown hash simply gives nullptr.
  auto it = tables_[table].find(hash);
  return it == tables_[table].end() ? nullptr : it->second.get();
}

}  // namespace vorn::cascade
