// A single-layer proximity graph. Each node links to its nearest nodes among the candidates its
// insert was given (padded with an evenly spaced sample of the graph when they are too few);
// links may be mirrored back, each list capped by pruning to its nearest. Node ids are positions
// in the node list.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vector/distance.h"

namespace vorn::cascade {

struct CascadeNode {
  std::string key;  // empty keys are never linked to and never saved
  std::vector<float> vector;
  std::vector<std::pair<uint64_t, float>> neighbors;  // (id, distance when the link was made)
  uint64_t id = 0;
};

class CascadeGraph {
 public:
  CascadeGraph(uint64_t max_neighbors, uint64_t max_reverse_neighbors, DistanceMetric metric, bool bidirectional)
      : max_neighbors_(max_neighbors),
        max_reverse_neighbors_(max_reverse_neighbors),
        metric_(metric),
        bidirectional_(bidirectional) {}

  // Smaller is nearer. Cosine takes each norm over its whole vector and gives 1 for an empty `b`
  // or a norm below 1e-10.
  float compute_distance(std::span<const float> a, std::span<const float> b) const;

  // Appends a node for `key` linked to its nearest M among `candidates` (and a sample of the
  // graph when they are fewer than M). A key already present leaves the graph unchanged.
  void insert(std::string key, std::vector<float> vector, std::span<const uint64_t> candidates);

  // Best-first walk from the first min(ef, |entries|) entries with a beam of `ef`; stops after 10
  // unproductive expansions in a row. At most k (id, distance) pairs, nearest first.
  std::vector<std::pair<uint64_t, float>> search(std::span<const float> q, std::span<const uint64_t> entries,
                                                 uint64_t k, uint64_t ef) const;

  const std::vector<CascadeNode>& nodes() const { return nodes_; }
  const std::unordered_map<std::string, uint64_t>& key_to_id() const { return key_to_id_; }
  uint64_t max_neighbors() const { return max_neighbors_; }
  uint64_t max_reverse_neighbors() const { return max_reverse_neighbors_; }
  DistanceMetric metric() const { return metric_; }

 private:
  std::vector<CascadeNode> nodes_;
  std::unordered_map<std::string, uint64_t> key_to_id_;
  uint64_t max_neighbors_;
  uint64_t max_reverse_neighbors_;
  DistanceMetric metric_;
  bool bidirectional_;
};

}  // namespace vorn::cascade
