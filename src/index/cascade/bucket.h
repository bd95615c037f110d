// Splitting buckets: per hash table, a map from hash to a small binary tree of id lists. A leaf
// that grows too large is split by a plane through the origin, normal to the direction from the
// leaf's centroid to its farthest member. The trees hold ids only; vectors are read from the
// index's vector list, indexed by id.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace vorn::cascade {

using VectorList = std::vector<std::vector<float>>;

struct BucketSettings {
  uint64_t max_bucket_size = 400;  // a leaf holding more ids than this is split
  uint64_t max_depth = 4;          // leaves at this depth never split
  uint64_t min_bucket_size = 10;   // an insert splits only a leaf of at least twice this many ids
};

struct BucketNode {
  std::vector<uint64_t> ids;                // insertion order; emptied when the node splits
  std::optional<std::vector<float>> normal;  // present on split nodes
  std::unique_ptr<BucketNode> left;
  std::unique_ptr<BucketNode> right;
  uint64_t depth = 0;  // 0 for a bucket's root
  // A leaf whose split failed (all its members on one side) tries again on every later insert
  // that finds it oversized. An ordinary leaf separates within a few inserts; one that has failed
  // kSplitRetries times in a row (a leaf of like vectors) tries again only once it has doubled
  // since its last failure, so that filling it costs at most kSplitRetries tries at about its
  // first size, then one try per doubling, instead of the square of its size. Neither count is
  // stored: a load re-inserts every id and counts afresh.
  static constexpr uint64_t kSplitRetries = 1024;
  uint64_t failed_splits = 0;  // failed splits of this leaf, saturating
  uint64_t next_split_at = 0;  // once failed_splits reaches kSplitRetries: the size of the next try

  // True when `v` belongs on the right of this node's plane (dot product strictly positive).
  bool goes_right(std::span<const float> v) const;

  // Files `id` in the leaf `v` reaches, splitting that leaf when it has outgrown the settings.
  void insert(uint64_t id, std::span<const float> v, const BucketSettings& settings, const VectorList& vectors);
  // Splits this leaf when its members can be separated; otherwise leaves it unchanged but for
  // its count of failed splits.
  void split(const VectorList& vectors, uint64_t max_bucket_size, uint64_t max_depth);
  // The ids of the leaf `v` reaches.
  std::vector<uint64_t> query(std::span<const float> v) const;
  // The same ids without a copy; valid until the tree next changes.
  std::span<const uint64_t> leaf_ids(std::span<const float> v) const;
  // The reached leaf's ids, then one far-side leaf for every split on the way, deepest first.
  std::vector<uint64_t> query_with_neighbors(std::span<const float> v) const;
};

class BucketForest {
 public:
  BucketForest(uint64_t num_tables, BucketSettings settings) : tables_(num_tables), settings_(settings) {}

  // Files `id` under bucket `hash` of `table`, creating the bucket on first use. A table index
  // beyond the forest is ignored.
  void insert(uint64_t table, uint64_t hash, uint64_t id, std::span<const float> v, const VectorList& vectors);
  // The bucket, or nullptr when the table or the bucket does not exist.
  const BucketNode* find(uint64_t table, uint64_t hash) const;

  const BucketSettings& settings() const { return settings_; }
  uint64_t num_tables() const { return tables_.size(); }

 private:
  std::vector<std::unordered_map<uint64_t, std::unique_ptr<BucketNode>>> tables_;
  BucketSettings settings_;
};

}  // namespace vorn::cascade
