#include "vector/hnsw.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/clock.h"
#include "util/utf8.h"

namespace vorn {

namespace {

// Layer-0 blocks hold the bound's worth of links up to this many; longer lists overflow.
constexpr uint64_t kMaxFlatLinks = 64;
// The layer search's look-ahead: when an expansion has fewer than kSmallBatch distances to
// compute, it also computes those of the neighbours of the next kLookahead candidates (heap
// positions). Chosen by measurement on clustered and uniform data, where looking further,
// or only prefetching the vectors of further candidates, was slower.
constexpr size_t kSmallBatch = 8;
constexpr size_t kLookahead = 1;

uint64_t clock_seed() {
  const uint64_t ns = platform::wall_clock_nanos();
  return ns == 0 ? 42 : ns;
}

// Heap orders over candidates: the candidate set is a min-heap, the result set a max-heap,
// both by distance_key.
struct NearerFirst {
  bool operator()(const Candidate& a, const Candidate& b) const {
    return distance_key(a.distance) > distance_key(b.distance);
  }
};
struct FartherFirst {
  bool operator()(const Candidate& a, const Candidate& b) const {
    return distance_key(a.distance) < distance_key(b.distance);
  }
};

}  // namespace

HnswIndex::HnswIndex(uint16_t dims, DistanceMetric metric, HnswConfig config)
    : HnswIndex(dims, metric, config, clock_seed()) {}

HnswIndex::HnswIndex(uint16_t dims, DistanceMetric metric, HnswConfig config, uint64_t rng_state)
    : dims_(dims),
      metric_(metric),
      config_(config),
      rng_state_(rng_state),
      l0_slots_(std::min(config.max_neighbors_layer0, kMaxFlatLinks)) {}

std::optional<uint64_t> HnswIndex::find(std::string_view key) const {
  auto it = key_to_id_.find(key);
  if (it == key_to_id_.end()) return std::nullopt;
  return it->second;
}

std::span<const float> HnswIndex::node_vector(uint64_t id) const {
  const Node& node = nodes_[id];
  return {arena_.data() + node.vector_offset, node.vector_length};
}

void HnswIndex::copy_l0(uint64_t id, std::vector<Candidate>& out) const {
  const uint32_t count = l0_counts_[id];
  if (count == kInOverflow) {
    const std::vector<Candidate>& list = l0_overflow_.at(id);
    out.assign(list.begin(), list.end());
    return;
  }
  out.resize(count);
  const uint32_t* ids = l0_ids(id);
  const float* distances = l0_distances_.data() + id * l0_slots_;
  for (uint32_t j = 0; j < count; ++j) out[j] = {ids[j], distances[j]};
}

std::vector<Candidate> HnswIndex::neighbors(uint64_t id, uint64_t layer) const {
  const Node& node = nodes_[id];
  if (layer >= node.layer_count) return {};
  if (layer > 0) return node.upper[layer - 1];
  std::vector<Candidate> out;
  copy_l0(id, out);
  return out;
}

uint64_t HnswIndex::random_level() {
  uint64_t x = rng_state_;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  rng_state_ = x;
  const double u = static_cast<double>(x) * 0x1p-64;
  const double level = std::floor(-std::log(u) * config_.level_multiplier);
  // Saturating conversion: negative and NaN give 0, too large gives the maximum.
  uint64_t whole;
  if (!(level > 0.0)) {
    whole = 0;
  } else if (level >= 0x1p64) {
    whole = UINT64_MAX;
  } else {
    whole = static_cast<uint64_t>(level);
  }
  return std::min(whole, kMaxHnswLevel);
}

void HnswIndex::check_id(uint64_t id) const {
  VORN_CHECK(id < nodes_.size(), "HNSW graph refers to a node id out of range");
}

uint64_t HnswIndex::append_node(std::string_view key, std::span<const float> vector, uint64_t layer_count) {
  const uint64_t id = nodes_.size();
  Node node;
  node.vector_offset = arena_.size();
  node.vector_length = vector.size();
  node.layer_count = layer_count;
  if (vector.size() != dims_) uniform_vectors_ = false;
  if (layer_count == 0) ++nodes_without_lists_;
  if (layer_count > 1) node.upper.resize(layer_count - 1);
  arena_.insert(arena_.end(), vector.begin(), vector.end());
  l0_counts_.push_back(0);
  l0_ids_.resize(l0_ids_.size() + l0_slots_, 0);
  l0_distances_.resize(l0_distances_.size() + l0_slots_, 0.0f);
  keys_.emplace_back(key);
  nodes_.push_back(std::move(node));
  return id;
}

void HnswIndex::set_list(uint64_t id, uint64_t layer, std::span<const Candidate> list) {
  if (layer > 0) {
    nodes_[id].upper[layer - 1].assign(list.begin(), list.end());
    return;
  }
  const bool fits = list.size() <= l0_slots_ &&
                    std::all_of(list.begin(), list.end(), [](const Candidate& c) { return c.id < kInOverflow; });
  if (l0_counts_[id] == kInOverflow) l0_overflow_.erase(id);
  if (!fits) {
    l0_counts_[id] = kInOverflow;
    l0_overflow_[id].assign(list.begin(), list.end());
    return;
  }
  l0_counts_[id] = static_cast<uint32_t>(list.size());
  uint32_t* ids = l0_ids(id);
  float* distances = l0_distances_.data() + id * l0_slots_;
  for (size_t j = 0; j < list.size(); ++j) {
    ids[j] = static_cast<uint32_t>(list[j].id);
    distances[j] = list[j].distance;
  }
}

void HnswIndex::push_link(uint64_t id, uint64_t layer, Candidate link) {
  const uint64_t bound_here = bound(layer);
  if (layer > 0) {
    std::vector<Candidate>& list = nodes_[id].upper[layer - 1];
    list.push_back(link);
    if (list.size() > bound_here) {
      sort_by_distance(list);
      list.resize(bound_here);
    }
    return;
  }
  const uint32_t count = l0_counts_[id];
  if (count != kInOverflow && count < bound_here && count < l0_slots_ && link.id < kInOverflow) {
    l0_ids(id)[count] = static_cast<uint32_t>(link.id);
    l0_distances_[id * l0_slots_ + count] = link.distance;
    l0_counts_[id] = count + 1;
    return;
  }
  // The list with the new pair appended; beyond the bound, sorted stably and cut to it.
  copy_l0(id, link_scratch_);
  link_scratch_.push_back(link);
  if (link_scratch_.size() > bound_here) {
    sort_by_distance(link_scratch_);
    link_scratch_.resize(bound_here);
  }
  set_list(id, 0, link_scratch_);
}

void HnswIndex::link(uint64_t id, uint64_t layer, std::span<const Candidate> chosen) {
  set_list(id, layer, chosen);
  for (const Candidate& c : chosen) {
    check_id(c.id);
    if (layer < nodes_[c.id].layer_count) push_link(c.id, layer, {id, c.distance});
  }
}

float HnswIndex::distance_to(std::span<const float> query, uint64_t id) const {
  return distance(metric_, query, node_vector(id));
}

void HnswIndex::distances_to(std::span<const float> query, std::span<const uint64_t> ids, float* out) const {
  batch_vectors_.clear();
  if (uniform_vectors_) {
    // Every vector holds dims_ floats at id * dims_: no per-node lookup.
    for (uint64_t id : ids) batch_vectors_.push_back(arena_.data() + id * dims_);
    distance_many(metric_, query, std::min<size_t>(query.size(), dims_), batch_vectors_.data(), ids.size(), out);
    return;
  }
  // Nodes holding at least the query's length go through the batch kernel together; shorter
  // ones (only from a loaded file or a caller that mixes lengths) one by one. Both give the
  // bits of distance().
  batch_slots_.clear();
  for (size_t j = 0; j < ids.size(); ++j) {
    const Node& node = nodes_[ids[j]];
    if (node.vector_length >= query.size()) {
      batch_vectors_.push_back(arena_.data() + node.vector_offset);
      batch_slots_.push_back(j);
    } else {
      out[j] = distance_to(query, ids[j]);
    }
  }
  if (batch_vectors_.empty()) return;
  batch_distances_.resize(batch_vectors_.size());
  distance_many(metric_, query, query.size(), batch_vectors_.data(), batch_vectors_.size(), batch_distances_.data());
  for (size_t j = 0; j < batch_slots_.size(); ++j) out[batch_slots_[j]] = batch_distances_[j];
}

void HnswIndex::prefetch_vector(uint64_t id) const {
  const float* p;
  uint64_t length;
  if (uniform_vectors_) {
    p = arena_.data() + id * dims_;
    length = dims_;
  } else {
    p = arena_.data() + nodes_[id].vector_offset;
    length = nodes_[id].vector_length;
  }
  // A cache line holds 16 floats; beyond 32 lines the hardware stream takes over.
  const uint64_t lines = std::min<uint64_t>((length + 15) / 16, 32);
  for (uint64_t l = 0; l < lines; ++l) __builtin_prefetch(p + l * 16);
}

void HnswIndex::begin_visit() const {
  if (marks_.size() < nodes_.size()) marks_.resize(nodes_.size(), Mark{});
  // Each search owns two stamps: queued and visited (visited implies queued).
  if (queued_stamp_ >= UINT32_MAX - 2) {
    std::fill(marks_.begin(), marks_.end(), Mark{});
    queued_stamp_ = 0;
  }
  queued_stamp_ += 2;
}

void HnswIndex::run_layer(std::span<const float> query, uint64_t entry, uint64_t ef, uint64_t layer) const {
  check_id(entry);
  begin_visit();
  const uint32_t queued = queued_stamp_;
  const uint32_t visited = queued + 1;
  const Candidate start{entry, distance_to(query, entry)};
  marks_[entry] = {visited, start.distance};
  candidates_.assign(1, start);
  results_.assign(1, start);

  // A distance is a pure function of the query and the node, so it may be computed ahead of
  // the visit that needs it: `queue` adds a node whose distance this search has not computed
  // yet, and the queue is computed in one batch. The visits themselves, and the push and pop
  // rule, run exactly in list order.
  auto queue = [&](uint64_t n) {
    prefetch_vector(n);
    compute_ids_.push_back(n);
  };
  auto list_of = [&](uint64_t id, auto&& each) {
    if (layer > 0) {
      for (const Candidate& link : nodes_[id].upper[layer - 1]) each(link.id);
    } else if (const uint32_t count = l0_counts_[id]; count != kInOverflow) {
      const uint32_t* ids = l0_ids(id);
      for (uint32_t j = 0; j < count; ++j) each(uint64_t{ids[j]});
    } else {
      for (const Candidate& link : l0_overflow_.at(id)) each(link.id);
    }
  };
  auto has_list = [&](uint64_t id) {
    return !((layer > 0 || nodes_without_lists_ > 0) && layer >= nodes_[id].layer_count);
  };

  while (!candidates_.empty()) {
    std::pop_heap(candidates_.begin(), candidates_.end(), NearerFirst{});
    const Candidate c = candidates_.back();
    candidates_.pop_back();
    if (distance_key(c.distance) > distance_key(results_.front().distance)) break;
    if (!has_list(c.id)) continue;

    batch_ids_.clear();
    compute_ids_.clear();
    list_of(c.id, [&](uint64_t n) {
      check_id(n);
      Mark& mark = marks_[n];
      if (mark.stamp == visited) return;
      const bool known = mark.stamp == queued;
      mark.stamp = visited;
      batch_ids_.push_back(n);
      if (!known) queue(n);
    });
    if (!compute_ids_.empty()) {
      // A small batch takes in the neighbours of the candidate likely expanded next (the
      // heap's top): their distances are then ready when that expansion comes, and one batch
      // of independent sums costs far less than two in a row.
      const size_t ahead = compute_ids_.size() < kSmallBatch ? std::min(candidates_.size(), kLookahead) : 0;
      for (size_t h = 0; h < ahead; ++h) {
        const uint64_t next = candidates_[h].id;
        if (!has_list(next)) continue;
        list_of(next, [&](uint64_t n) {
          if (n >= nodes_.size() || marks_[n].stamp >= queued) return;
          marks_[n].stamp = queued;
          queue(n);
        });
      }
      compute_distances_.resize(compute_ids_.size());
      distances_to(query, compute_ids_, compute_distances_.data());
      for (size_t j = 0; j < compute_ids_.size(); ++j) marks_[compute_ids_[j]].distance = compute_distances_[j];
    }

    for (const uint64_t n : batch_ids_) {
      const float dn = marks_[n].distance;
      if (results_.size() < ef || distance_key(dn) < distance_key(results_.front().distance)) {
        if (layer == 0) {
          __builtin_prefetch(l0_ids(n));
          __builtin_prefetch(&l0_counts_[n]);
        }
        candidates_.push_back({n, dn});
        std::push_heap(candidates_.begin(), candidates_.end(), NearerFirst{});
        results_.push_back({n, dn});
        std::push_heap(results_.begin(), results_.end(), FartherFirst{});
        if (results_.size() > ef) {
          std::pop_heap(results_.begin(), results_.end(), FartherFirst{});
          results_.pop_back();
        }
      }
    }
  }
  sort_by_distance(results_);
}

std::vector<Candidate> HnswIndex::search_layer(std::span<const float> query, uint64_t entry, uint64_t ef,
                                               uint64_t layer) const {
  run_layer(query, entry, ef, layer);
  return results_;
}

uint64_t HnswIndex::descend(std::span<const float> query, uint64_t current, uint64_t top, uint64_t stop) const {
  check_id(current);
  // Layers above the current node's own lists would return it unchanged; starting at its top
  // layer gives the same walk without looping over a huge loaded max_level.
  const uint64_t lists = nodes_[current].layer_count;
  if (lists == 0) return current;
  for (uint64_t layer = std::min(top, lists - 1); layer > stop; --layer) {
    run_layer(query, current, 1, layer);
    current = results_.front().id;
  }
  return current;
}

std::vector<std::pair<std::string, float>> HnswIndex::search(std::span<const float> query, size_t k) const {
  std::vector<std::pair<std::string, float>> out;
  drop_scan_blocks();
  if (!entry_point_ || k == 0) return out;
  const uint64_t current = descend(query, *entry_point_, max_level_, 0);
  run_layer(query, current, config_.ef_search, 0);
  const size_t count = std::min<size_t>(k, results_.size());
  out.reserve(count);
  for (size_t j = 0; j < count; ++j) out.emplace_back(keys_[results_[j].id], results_[j].distance);
  return out;
}

void HnswIndex::extend_blocks(uint64_t count) {
  constexpr uint64_t W = kDistanceBlockWidth;
  const uint64_t blocks_needed = (count + W - 1) / W;
  if (blocks_.size() < blocks_needed * W * dims_) blocks_.resize(blocks_needed * W * dims_, 0.0f);
  for (; block_count_ < count; ++block_count_) {
    const uint64_t id = block_count_;
    float* block = blocks_.data() + (id / W) * W * dims_;
    const std::span<const float> v = node_vector(id);
    const uint64_t n = std::min<uint64_t>(v.size(), dims_);
    for (uint64_t e = 0; e < n; ++e) block[e * W + id % W] = v[e];
  }
}

void HnswIndex::exact_distances(std::span<const float> query, uint64_t count) {
  if (uniform_vectors_ && dims_ > 0) {
    // Every node holds dims_ floats, and so does the query (it is a node too).
    extend_blocks(count);
    const uint64_t blocks = (count + kDistanceBlockWidth - 1) / kDistanceBlockWidth;
    all_distances_.resize(blocks * kDistanceBlockWidth);
    distance_blocks(metric_, query, dims_, blocks_.data(), blocks, all_distances_.data());
    return;
  }
  all_distances_.resize(count);
  for (uint64_t j = 0; j < count; ++j) all_distances_[j] = distance_to(query, j);
}

void HnswIndex::insert_exact(std::string_view key, std::span<const float> vector) {
  if (contains(key)) return;
  const uint64_t level = random_level();
  const uint64_t id = append_node(key, vector, level + 1);
  key_to_id_.emplace(key, id);
  if (level > max_level_ || !entry_point_) {
    entry_point_ = id;
    max_level_ = std::max(max_level_, level);
  }
  if (id == 0) return;

  exact_distances(node_vector(id), id);
  const float* distances = all_distances_.data();
  // The first M(L) of the candidates sorted stably by distance are the M(L) smallest by
  // (key, id): kept in a max-heap while the scan runs in id order, so a later node enters
  // only when strictly nearer than the heap's farthest.
  auto worse = [](const std::pair<int32_t, uint64_t>& a, const std::pair<int32_t, uint64_t>& b) { return a < b; };
  for (uint64_t layer = 0; layer <= level; ++layer) {
    const uint64_t m = bound(layer);
    select_heap_.clear();
    auto consider = [&](uint64_t j) {
      const int32_t key = distance_key(distances[j]);
      if (select_heap_.size() < m) {
        select_heap_.push_back({key, j});
        std::push_heap(select_heap_.begin(), select_heap_.end(), worse);
      } else if (key < select_heap_.front().first) {
        std::pop_heap(select_heap_.begin(), select_heap_.end(), worse);
        select_heap_.back() = {key, j};
        std::push_heap(select_heap_.begin(), select_heap_.end(), worse);
      }
    };
    uint64_t j = 0;
    // Every node has a layer-0 list unless a loaded file gave one none.
    const bool check_layers = layer > 0 || nodes_without_lists_ > 0;
    if (!check_layers && m > 0) {
      for (; j < id && select_heap_.size() < m; ++j) consider(j);
      // Runs of 8 with nothing nearer than the heap's farthest are skipped in one test.
      for (; j + 8 <= id; j += 8) {
        const int32_t limit = select_heap_.front().first;
        bool any = false;
        for (uint64_t k = 0; k < 8; ++k) any |= distance_key(distances[j + k]) < limit;
        if (any) {
          for (uint64_t k = 0; k < 8; ++k) consider(j + k);
        }
      }
    }
    for (; j < id && m > 0; ++j) {
      if (check_layers && nodes_[j].layer_count <= layer) continue;
      consider(j);
    }
    std::sort_heap(select_heap_.begin(), select_heap_.end(), worse);
    chosen_.clear();
    for (const auto& [unused, chosen_id] : select_heap_) chosen_.push_back({chosen_id, distances[chosen_id]});
    link(id, layer, chosen_);
  }
}

void HnswIndex::insert(std::string_view key, std::span<const float> vector) {
  if (contains(key)) return;
  drop_scan_blocks();

  const uint64_t level = random_level();
  const uint64_t id = append_node(key, vector, level + 1);
  key_to_id_.emplace(key, id);
  if (id == 0) {
    entry_point_ = 0;
    max_level_ = std::max(max_level_, level);
    return;
  }

  const std::span<const float> query = node_vector(id);
  uint64_t current = descend(query, entry_point_.value_or(0), max_level_, level);
  for (uint64_t layer = std::min(level, max_level_) + 1; layer-- > 0;) {
    run_layer(query, current, config_.ef_construction, layer);
    const size_t count = std::min<uint64_t>(bound(layer), results_.size());
    chosen_.assign(results_.begin(), results_.begin() + static_cast<ptrdiff_t>(count));
    if (!chosen_.empty()) current = results_.front().id;
    link(id, layer, chosen_);
  }
  if (level > max_level_ || !entry_point_) {
    entry_point_ = id;
    max_level_ = std::max(max_level_, level);
  }
}

std::string hnsw_index_path(std::string_view store_path) {
#if defined(_WIN32)
  auto is_separator = [](char c) { return c == '/' || c == '\\'; };
#else
  auto is_separator = [](char c) { return c == '/'; };
#endif
  // The file name is the last component, trailing separators aside.
  size_t end = store_path.size();
  while (end > 0 && is_separator(store_path[end - 1])) --end;
  size_t begin = end;
  while (begin > 0 && !is_separator(store_path[begin - 1])) --begin;
  const std::string_view parent = store_path.substr(0, begin);
  const std::string_view name = store_path.substr(begin, end - begin);

  // The extension follows the last dot that is not the name's first byte.
  const size_t dot = name.rfind('.');
  std::string out(parent);
  if (dot == std::string_view::npos || dot == 0 || name == "..") {
    out.append(name);
  } else {
    out.append(name.substr(0, dot + 1));
    out.append(utf8_lossy(name.substr(dot + 1)));
  }
  out.append(".hnsw");
  return out;
}

}  // namespace vorn
