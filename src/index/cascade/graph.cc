/*
 * Computes distances under the configured metric, and builds and searches the proximity graph. An
 * insert measures the new vector against the given candidates, tops them up with an evenly strided
 * sample when there are fewer than the neighbour cap, keeps the nearest and, when links are
 * mirrored, appends a link back to the new node on each chosen neighbour. Search is a best-first
 * walk that uses a candidate heap and an ef-bounded result heap, seeded from the caller's entry
 * ids. Node ids equal positions in the node list and the key map records them, so nodes are only
 * ever appended.
 */
#include "index/cascade/graph.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>
#include <unordered_set>

namespace vorn::cascade {

namespace {

using Pair = std::pair<uint64_t, float>;

// Nearer first, every NaN after every number: a NaN distance never displaces a real neighbour,
// and the heaps and sorts keep a strict weak order.
bool nearer_than(float a, float b) { return !std::isnan(a) && (std::isnan(b) || a < b); }

// Stable, so equal distances keep their insertion order.
void sort_by_distance(std::vector<Pair>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const Pair& a, const Pair& b) { return nearer_than(a.second, b.second); });
}

float norm(std::span<const float> v) {
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  return std::sqrt(sum);
}

}  // namespace

// Euclidean and dot product use only the first min(|a|, |b|) components, and an empty side gives 0
// for both.
float CascadeGraph::compute_distance(std::span<const float> a, std::span<const float> b) const {
  const size_t n = std::min(a.size(), b.size());
  switch (metric_) {
    case DistanceMetric::Euclidean: {
      if (n == 0) return 0.0f;
      float sum = 0.0f;
      for (size_t i = 0; i < n; ++i) {
        const float d = a[i] - b[i];
        sum += d * d;
      }
      return std::sqrt(sum);
    }
    // Negated so a larger dot product is nearer: dots of 3 and 5 become distances -3 and -5, and 5
    // ranks first.
    case DistanceMetric::DotProduct: {
      if (n == 0) return 0.0f;
      float sum = 0.0f;
      for (size_t i = 0; i < n; ++i) sum += a[i] * b[i];
      return -sum;
    }
    case DistanceMetric::Cosine:
    default: {
      float dot = 0.0f;
      for (size_t i = 0; i < n; ++i) dot += a[i] * b[i];
      const float na = norm(a);
      const float nb = norm(b);
      // Example: (1,0) against (0,1) gives 1 - 0 = 1, while two vectors pointing the same way give
      // 0.
      if (b.empty() || na < 1e-10f || nb < 1e-10f) return 1.0f;
      return 1.0f - dot / (na * nb);
    }
  }
}

void CascadeGraph::insert(std::string key, std::vector<float> vector, std::span<const uint64_t> candidates) {
  // A repeated key returns before any link is made, so no neighbour list changes for it.
  if (key_to_id_.contains(key)) return;
  // The new node's id is the current node count; it is known before the node is appended, so back
  // links can already point at it.
  const uint64_t id = nodes_.size();
  const uint64_t n = nodes_.size();

  std::vector<Pair> list;
  std::unordered_set<uint64_t> listed;
  for (uint64_t c : candidates) {
    // Out-of-range ids and nodes with empty keys are never linked to.
    if (c >= n || nodes_[c].key.empty()) continue;
    list.emplace_back(c, compute_distance(vector, nodes_[c].vector));
    listed.insert(c);
  }
  if (list.size() < max_neighbors_ && n > 0) {
    // Saturating: a loaded M can be as large as 2^32 - 1.
    const uint64_t wanted = max_neighbors_ > std::numeric_limits<uint64_t>::max() / 4
                                ? std::numeric_limits<uint64_t>::max()
                                : 4 * max_neighbors_;
    // Example: 1000 nodes and an M of 16 give wanted 64 and stride 1000/64 = 15, so ids 0, 15, 30
    // and so on are sampled until 64 are listed; with 10 nodes the stride is 1 and every node is
    // seen.
    const uint64_t stride = std::max<uint64_t>(1, n / std::min(n, wanted));
    for (uint64_t pos = 0; pos < n && list.size() < wanted; pos += stride) {
      if (nodes_[pos].key.empty() || listed.contains(pos)) continue;
      list.emplace_back(pos, compute_distance(vector, nodes_[pos].vector));
      listed.insert(pos);
    }
  }
  sort_by_distance(list);
  // Keeps the M nearest, and since NaN distances sort last they are the first to be dropped.
  if (list.size() > max_neighbors_) list.resize(max_neighbors_);

  if (bidirectional_) {
    for (const auto& [g, d] : list) {
      auto& back = nodes_[g].neighbors;
      back.emplace_back(id, d);
      // A reverse list is pruned to its nearest only once it exceeds its cap, so the link just
      // added may itself be the one removed.
      if (back.size() > max_reverse_neighbors_) {
        sort_by_distance(back);
        back.resize(max_reverse_neighbors_);
      }
    }
  }
  // The map entry and the node are added together after linking, so key_to_id_ and node positions
  // stay in step.
  key_to_id_.emplace(key, id);
  nodes_.push_back(CascadeNode{std::move(key), std::move(vector), std::move(list), id});
}

std::vector<std::pair<uint64_t, float>> CascadeGraph::search(std::span<const float> q,
                                                             std::span<const uint64_t> entries, uint64_t k,
                                                             uint64_t ef) const {
  if (entries.empty() || nodes_.empty()) return {};
  // The candidate heap yields the nearest pair first, the result heap the farthest.
  auto nearer = [](const Pair& a, const Pair& b) { return nearer_than(b.second, a.second); };
  auto farther = [](const Pair& a, const Pair& b) { return nearer_than(a.second, b.second); };
  std::priority_queue<Pair, std::vector<Pair>, decltype(nearer)> candidates(nearer);
  std::priority_queue<Pair, std::vector<Pair>, decltype(farther)> results(farther);
  std::unordered_set<uint64_t> visited;
  // ef comes from the caller: the pre-size never exceeds what the graph can visit.
  visited.reserve(std::min<uint64_t>(ef, nodes_.size()) * 2);

  const uint64_t seeds = std::min<uint64_t>(ef, entries.size());
  for (uint64_t i = 0; i < seeds; ++i) {
    const uint64_t id = entries[i];
    // Repeated and out-of-range entries are skipped, and each seed enters both heaps. An ef of
    // zero seeds nothing, so the search returns empty.
    if (id >= nodes_.size() || !visited.insert(id).second) continue;
    const float d = compute_distance(q, nodes_[id].vector);
    candidates.emplace(id, d);
    results.emplace(id, d);
  }

  int misses = 0;
  while (!candidates.empty()) {
    const Pair current = candidates.top();
    candidates.pop();
    // Until the beam holds ef results the bound is the largest float, so every finite distance is
    // accepted.
    const float bound =
        results.size() >= ef && !results.empty() ? results.top().second : std::numeric_limits<float>::max();
    // A popped candidate farther than the worst kept result counts as a miss; ten in a row end the
    // walk, and any expansion resets the count.
    if (nearer_than(bound, current.second)) {
      if (++misses >= 10) break;
      continue;
    }
    misses = 0;
    // The distances stored on links are ignored, and each neighbour is measured against the query.
    for (const auto& [nb, unused] : nodes_[current.first].neighbors) {
      if (nb >= nodes_.size() || !visited.insert(nb).second) continue;
      const float d = compute_distance(q, nodes_[nb].vector);
      // A neighbour is kept when it beats the worst result or the beam is not yet full; the pop
      // loop then removes the farthest until the beam is back at ef.
      if (nearer_than(d, bound) || results.size() < ef) {
        candidates.emplace(nb, d);
        results.emplace(nb, d);
        while (results.size() > ef) results.pop();
      }
    }
  }

  std::vector<Pair> out;
  out.reserve(results.size());
  while (!results.empty()) {
    out.push_back(results.top());
    results.pop();
  }
  // Popping the result heap yields farthest first; reversing and a stable sort leave nearest
  // first, and the list is then cut to k.
  std::reverse(out.begin(), out.end());
  sort_by_distance(out);
  if (out.size() > k) out.resize(k);
  return out;
}

}  // namespace vorn::cascade
