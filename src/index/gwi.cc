// The gravity-well index: its distance, building the attractor tree, insert and probe search.
#include "index/gwi.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "util/utf8.h"

namespace vorn {

namespace {

constexpr size_t kLanes = 8;

// Eight float lanes: each lane keeps its own running sum, so the arithmetic is the scalar one
// per lane (no fused multiply-add), only done eight at a time.
typedef float Lanes __attribute__((vector_size(kLanes * sizeof(float))));

// Copying into a lane vector reads eight floats from any address, so rows need no particular
// alignment.
#define VORN_GWI_LOAD(v, p) \
  Lanes v;                   \
  std::memcpy(&v, (p), sizeof v)

// ((l0+l1)+(l2+l3))+((l4+l5)+(l6+l7)), then the tail of the elements past the last block.
float fold(const Lanes& lane, float tail) {
  return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7])) + tail;
}

struct Sums {
  float dot = 0.0f;
  float na = 0.0f;
  float nb = 0.0f;
};

Sums cosine_sums(const float* a, const float* b, size_t n) {
  Lanes dot = {}, na = {}, nb = {};
  // With n = 20, the lanes cover elements 0..15 and the tail loop covers 16..19.
  const size_t blocks = n / kLanes * kLanes;
  for (size_t i = 0; i < blocks; i += kLanes) {
    VORN_GWI_LOAD(x, a + i);
    VORN_GWI_LOAD(y, b + i);
    dot += x * y;
    na += x * x;
    nb += y * y;
  }
  float td = 0.0f, ta = 0.0f, tb = 0.0f;
  for (size_t i = blocks; i < n; ++i) {
    td += a[i] * b[i];
    ta += a[i] * a[i];
    tb += b[i] * b[i];
  }
  return {fold(dot, td), fold(na, ta), fold(nb, tb)};
}

float dot_sum(const float* a, const float* b, size_t n) {
  Lanes dot = {};
  const size_t blocks = n / kLanes * kLanes;
  for (size_t i = 0; i < blocks; i += kLanes) {
    VORN_GWI_LOAD(x, a + i);
    VORN_GWI_LOAD(y, b + i);
    dot += x * y;
  }
  float tail = 0.0f;
  for (size_t i = blocks; i < n; ++i) tail += a[i] * b[i];
  return fold(dot, tail);
}

float squared_difference_sum(const float* a, const float* b, size_t n) {
  Lanes lane = {};
  const size_t blocks = n / kLanes * kLanes;
  for (size_t i = 0; i < blocks; i += kLanes) {
    VORN_GWI_LOAD(x, a + i);
    VORN_GWI_LOAD(y, b + i);
    const Lanes d = x - y;
    lane += d * d;
  }
  float tail = 0.0f;
  for (size_t i = blocks; i < n; ++i) {
    const float d = a[i] - b[i];
    tail += d * d;
  }
  return fold(lane, tail);
}

#undef VORN_GWI_LOAD

// The index in [first, last) of the node nearest to v: strictly smaller replaces, so the lower
// index wins ties, and `first` stands when no distance is below the largest finite float.
size_t nearest(uint8_t metric, const std::vector<std::vector<float>>& nodes, size_t first, size_t last,
               std::span<const float> v) {
  size_t best = first;
  float best_d = FLT_MAX;
  for (size_t i = first; i < last; ++i) {
    const float d = GravityWellIndex::distance(metric, v, nodes[i]);
    if (d < best_d) {
      best_d = d;
      best = i;
    }
  }
  return best;
}

// The element-wise mean of the vectors rows[idx] for idx in `members`: summed in member order,
// divided by the count as a float.
void mean_into(const std::vector<std::vector<float>>& rows, const std::vector<size_t>& members,
               std::vector<float>& out) {
  // The members must not be empty, or the division yields NaN; every caller passes a non-empty
  // list. The length of out sets how many elements are averaged.
  std::fill(out.begin(), out.end(), 0.0f);
  for (size_t m : members) {
    const std::vector<float>& r = rows[m];
    for (size_t e = 0; e < out.size(); ++e) out[e] += r[e];
  }
  const float count = static_cast<float>(members.size());
  for (float& x : out) x /= count;
}

}  // namespace

float GravityWellIndex::distance(uint8_t metric, std::span<const float> a, std::span<const float> b) noexcept {
  // Vectors of unequal length are compared over the shorter one's elements only.
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  if (metric == 1) return std::sqrt(squared_difference_sum(a.data(), b.data(), n));
  if (metric == 0) {
    const Sums s = cosine_sums(a.data(), b.data(), n);
    if (s.na == 0.0f || s.nb == 0.0f) return 1.0f;
    // For a = (1, 0) and b = (0, 1) the dot is 0, so the distance is 1.
    return 1.0f - s.dot / (std::sqrt(s.na) * std::sqrt(s.nb));
  }
  // The dot product is negated so that, as for the other metrics, a smaller value means nearer.
  return -dot_sum(a.data(), b.data(), n);
}

uint32_t GravityWellIndex::find_cluster(std::span<const float> vector) const {
  const size_t levels = config_.num_levels;
  // A tree with no more than `levels` levels, such as one never built, also gives leaf 0.
  if (levels == 0 || attractors_.size() <= levels) return 0;
  const size_t b = config_.branching_factor;
  size_t p = 0;
  for (size_t i = 1; i <= levels; ++i) {
    const std::vector<std::vector<float>>& level = attractors_[i];
    // The children of node p sit at p*b .. p*b+b-1 of the next level; with b = 16, node 3 of level
    // 1 has children 48..63 in level 2.
    const size_t first = p * b;
    const size_t last = first + b < level.size() ? first + b : level.size();
    if (first >= last) break;  // cannot happen in a tree of B^k nodes per level
    p = nearest(metric_code(), level, first, last, vector);
  }
  return static_cast<uint32_t>(p);
}

Status GravityWellIndex::initialize_attractors(const std::vector<std::vector<float>>& samples) {
  if (samples.empty()) return fail(VornError::invalid_path("No sample vectors provided"));
  const size_t dims = config_.dims;
  for (const auto& s : samples) {
    if (s.size() != dims) return fail(VornError::dimension_mismatch(config_.dims, static_cast<uint16_t>(s.size())));
  }
  const size_t b = config_.branching_factor;
  const uint8_t metric = metric_code();

  // Every parent below pushes exactly b children, so level k holds b^k nodes; b = 16 and 3 levels
  // give 1, 16, 256 and 4,096.
  std::vector<std::vector<std::vector<float>>> tree(size_t{config_.num_levels} + 1);
  std::vector<size_t> all(samples.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  tree[0].assign(1, std::vector<float>(dims));
  mean_into(samples, all, tree[0][0]);
  std::vector<size_t> assigned(samples.size(), 0);  // node of the last built level per sample

  std::vector<std::vector<float>> centroids;
  std::vector<size_t> owner;
  std::vector<std::vector<size_t>> groups;
  for (size_t k = 1; k <= config_.num_levels; ++k) {
    const std::vector<std::vector<float>>& parents = tree[k - 1];
    std::vector<std::vector<size_t>> members(parents.size());
    // Samples are grouped by the node they lie nearest to in the previous level; at k = 1 all of
    // them belong to the root.
    for (size_t s = 0; s < samples.size(); ++s) members[assigned[s]].push_back(s);
    std::vector<std::vector<float>>& level = tree[k];
    level.reserve(parents.size() * b);
    for (size_t p = 0; p < parents.size(); ++p) {
      const std::vector<size_t>& m = members[p];
      if (m.empty()) {
        // A parent that drew no samples passes itself down as all b children, which keeps the
        // level at full size.
        for (size_t c = 0; c < b; ++c) level.push_back(parents[p]);
      } else if (m.size() <= b) {
        // Few members each become one child, and the remaining slots repeat the first member: with
        // b = 4 and members {7, 9}, the children are samples 7, 9, 7, 7.
        for (size_t c = 0; c < b; ++c) level.push_back(samples[c < m.size() ? m[c] : m[0]]);
      } else {
        // The seeds are spread evenly over the members: 50 members and b = 16 give step 3 and
        // seeds m[0], m[3], ..., m[45].
        const size_t step = m.size() / b;
        centroids.assign(b, {});
        for (size_t c = 0; c < b; ++c) centroids[c] = samples[m[c * step]];
        owner.assign(m.size(), 0);
        for (uint64_t round = 0; round < config_.kmeans_iterations; ++round) {
          groups.assign(b, {});
          // Each round reassigns every member to its nearest centroid (the lower index wins ties)
          // and then recomputes the means; a centroid that gains no members keeps its previous
          // value.
          for (size_t j = 0; j < m.size(); ++j) groups[nearest(metric, centroids, 0, b, samples[m[j]])].push_back(m[j]);
          for (size_t c = 0; c < b; ++c) {
            if (!groups[c].empty()) mean_into(samples, groups[c], centroids[c]);
          }
        }
        for (auto& c : centroids) level.push_back(std::move(c));
      }
    }
    // Each sample goes to the nearest node anywhere in the new level, not only among its parent's
    // children, and this sets the groups for the next level.
    for (size_t s = 0; s < samples.size(); ++s) assigned[s] = nearest(metric, level, 0, level.size(), samples[s]);
  }

  // The tree is swapped in only once it is complete, so a length error above leaves the old tree
  // in use.
  attractors_ = std::move(tree);
  attractors_initialized_ = true;
  VORN_TRY(write_attractors());
  return write_header();
}

Status GravityWellIndex::insert(std::string_view key, std::span<const float> vector) {
  if (!attractors_initialized_) {
    return fail(VornError::invalid_path("Attractors not initialized. Call initialize_attractors() first."));
  }
  if (vector.size() != config_.dims) {
    return fail(VornError::dimension_mismatch(config_.dims, static_cast<uint16_t>(vector.size())));
  }
  if (key.size() > kMaxKeyLength) return fail(VornError::key_too_long(key.size()));
  const uint32_t leaf = find_cluster(vector);
  if (map_.data() == nullptr) return fail(VornError::invalid_path("mmap not initialized"));
  // Entry layout: u16 key length, u16 leaf, key bytes, dims floats. A 5-byte key with 128 dims
  // takes 4 + 5 + 512 = 521 bytes.
  const uint64_t size = 4 + key.size() + uint64_t{config_.dims} * 4;
  uint64_t end = 0;
  if (__builtin_add_overflow(write_offset_, size, &end)) {
    return fail(VornError::invalid_path("Gravity-well index file size overflows"));
  }
  // Growth happens before any byte is written, so if it fails, neither the map contents nor the
  // counters have changed.
  if (end > map_.size()) VORN_TRY(grow(end));

  uint8_t* p = map_.data() + write_offset_;
  // Both values fit in 16 bits: the key length was checked against kMaxKeyLength, and the tree has
  // at most 65,536 leaves.
  const uint16_t n = static_cast<uint16_t>(key.size());
  const uint16_t leaf16 = static_cast<uint16_t>(leaf);
  std::memcpy(p, &n, 2);
  std::memcpy(p + 2, &leaf16, 2);
  if (!key.empty()) std::memcpy(p + 4, key.data(), key.size());
  if (!vector.empty()) std::memcpy(p + 4 + key.size(), vector.data(), vector.size() * 4);

  std::string owned(key);
  // A key inserted again is listed under its new leaf as well, and its earlier listing stays;
  // key_index_ points at the newest entry.
  if (leaf < clusters_.size()) clusters_[leaf].push_back(owned);
  key_index_.insert_or_assign(std::move(owned), GwiSlot{leaf, write_offset_});
  write_offset_ = end;
  // Counts every append, repeated keys included.
  entry_count_ += 1;
  return {};
}

Result<std::vector<GwiSearchResult>> GravityWellIndex::search_with_nprobe(std::span<const float> query, uint64_t k,
                                                                         uint64_t nprobe) const {
  if (!attractors_initialized_) return fail(VornError::invalid_path("Attractors not initialized"));
  if (query.size() != config_.dims) {
    return fail(VornError::dimension_mismatch(config_.dims, static_cast<uint16_t>(query.size())));
  }
  // Without a map no entry can be read: fail rather than answer with nothing.
  if (map_.data() == nullptr) return fail(VornError::invalid_path("mmap not initialized"));
  const uint8_t metric = metric_code();
  const size_t levels = config_.num_levels;
  const uint64_t b = config_.branching_factor;

  std::vector<uint64_t> probes;
  if (nprobe <= 1 || levels == 0) {
    // With no level below the root every entry sits in leaf 0, so that is the whole answer.
    probes.push_back(find_cluster(query));
  } else {
    // With nprobe = 10 and b = 16, c = 4 and beam = 64; the last level keeps only the 10 nearest
    // leaves.
    const uint64_t c = static_cast<uint64_t>(std::ceil(std::sqrt(static_cast<float>(nprobe))));
    uint64_t beam = c * b;
    if (beam < 4) beam = 4;
    if (beam < nprobe) beam = nprobe;
    std::vector<Candidate> kept;
    {
      const auto& level = attractors_[1];
      const uint64_t count = b < level.size() ? b : level.size();
      kept.reserve(count);
      // Level 1 holds the root's children at indices 0..b-1.
      for (uint64_t i = 0; i < count; ++i) kept.push_back({i, distance(metric, query, level[i])});
      sort_by_distance(kept);
      if (kept.size() > beam) kept.resize(beam);
    }
    std::vector<Candidate> next;
    for (size_t i = 2; i <= levels; ++i) {
      const auto& level = attractors_[i];
      next.clear();
      for (const Candidate& parent : kept) {
        // Only the children of the kept nodes are scored, so a subtree dropped from the beam is
        // never revisited.
        const uint64_t first = parent.id * b;
        const uint64_t last = first + b < level.size() ? first + b : level.size();
        for (uint64_t j = first; j < last; ++j) next.push_back({j, distance(metric, query, level[j])});
      }
      sort_by_distance(next);
      const uint64_t keep = i == levels ? nprobe : beam;
      if (next.size() > keep) next.resize(keep);
      kept.swap(next);
    }
    probes.reserve(kept.size());
    for (const Candidate& cand : kept) probes.push_back(cand.id);
  }

  // Gather: score every listed entry straight from the map; only the k kept are decoded.
  std::vector<float> scratch(config_.dims);
  std::vector<uint64_t> offsets;
  std::vector<Candidate> order;
  for (uint64_t leaf : probes) {
    if (leaf >= clusters_.size()) continue;
    for (const std::string& member : clusters_[leaf]) {
      auto it = key_index_.find(member);
      if (it == key_index_.end()) continue;
      VORN_ASSIGN_OR_RETURN(EntryView view, entry_view(it->second.offset));
      // The stored key as read back (invalid sequences replaced) must be the member key.
      const bool same = view.key == member ? is_utf8(view.key) : !is_utf8(view.key) && utf8_lossy(view.key) == member;
      if (!same) continue;
      // The map holds the floats as bytes at an arbitrary offset, so they are copied into a float
      // buffer before the distance reads them.
      if (!scratch.empty()) std::memcpy(scratch.data(), view.floats, scratch.size() * 4);
      // The candidate's id is its position in offsets, so sorting carries each entry's location
      // without decoding it.
      order.push_back({offsets.size(), distance(metric, query, scratch)});
      offsets.push_back(it->second.offset);
    }
  }
  sort_by_distance(order);
  // A k larger than the number gathered returns them all.
  const uint64_t keep = k < order.size() ? k : order.size();
  std::vector<GwiSearchResult> out;
  out.reserve(keep);
  for (uint64_t i = 0; i < keep; ++i) {
    // Only the kept entries are fully decoded, with their keys and vectors copied out.
    VORN_ASSIGN_OR_RETURN(Entry entry, read_entry_at(offsets[order[i].id]));
    out.push_back({std::move(entry.key), std::move(entry.vector), order[i].distance});
  }
  return out;
}

}  // namespace vorn
