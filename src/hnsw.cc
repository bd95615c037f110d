/*
 * Keeps a layered proximity graph over text-keyed float vectors and answers approximate
 * nearest-neighbour queries on it. Every node's vector sits in one shared arena. Its layer-0 links
 * are a slice of two parallel pools (ids and distances), addressed by offset, capacity and count,
 * while its upper-layer links are per-node vectors. A search walks greedily down the upper layers
 * with a beam of one, then runs a beam of ef_search on layer 0. Nodes are added either by that
 * same graph walk (insert) or by an exact scan over all earlier nodes (insert_exact). Even const
 * searches write scratch members, so results_ holds one run_layer's answer only until the next
 * run.
 */
#include "hnsw.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/clock.h"
#include "util/utf8.h"

namespace vorn {

namespace {

// Layer-0 lists of new nodes reserve their bound up to this many pairs; a longer list grows
// by moving to the end of the link pool.
constexpr uint64_t kInitialLinkCapacity = 64;

// A zero seed is replaced because the xorshift step in random_level maps a state of 0 to 0
// forever.
uint64_t clock_seed() {
  const uint64_t ns = platform::wall_clock_nanos();
  return ns == 0 ? 42 : ns;
}

// Heap orders over candidates: the candidate set is a min-heap, the result set a max-heap,
// both by distance_key.
struct NearerFirst {
  // std heap functions put the greatest element under the comparator at the front, so with > the
  // front is the nearest candidate.
  bool operator()(const Candidate& a, const Candidate& b) const {
    return distance_key(a.distance) > distance_key(b.distance);
  }
};
// With < the front of results_ is the farthest result kept, the one to evict or compare against.
struct FartherFirst {
  bool operator()(const Candidate& a, const Candidate& b) const {
    return distance_key(a.distance) < distance_key(b.distance);
  }
};

}  // namespace

HnswIndex::HnswIndex(uint16_t dims, DistanceMetric metric, HnswConfig config)
    : HnswIndex(dims, metric, config, clock_seed()) {}

HnswIndex::HnswIndex(uint16_t dims, DistanceMetric metric, HnswConfig config, uint64_t rng_state)
    : dims_(dims), metric_(metric), config_(config), rng_state_(rng_state) {}

std::optional<uint64_t> HnswIndex::find(std::string_view key) const {
  auto it = key_to_id_.find(key);
  if (it == key_to_id_.end()) return std::nullopt;
  return it->second;
}

std::span<const float> HnswIndex::node_vector(uint64_t id) const {
  const Node& node = nodes_[id];
  return {arena_.data() + node.vector_offset, node.vector_length};
}

// Returns a copy: upper lists are copied whole, and a layer-0 list is rebuilt pairwise from the
// two pools; a layer the node lacks gives an empty list.
std::vector<Candidate> HnswIndex::neighbors(uint64_t id, uint64_t layer) const {
  const Node& node = nodes_[id];
  if (layer >= node.layer_count) return {};
  if (layer > 0) return node.upper[layer - 1];
  std::vector<Candidate> out(node.l0_count);
  for (uint64_t j = 0; j < node.l0_count; ++j) {
    out[j] = {link_ids_[node.l0_offset + j], link_distances_[node.l0_offset + j]};
  }
  return out;
}

// Draws an exponentially distributed level: for example, with u = 0.01 and a level_multiplier of
// 0.36, -ln(0.01) = 4.6, times 0.36 is 1.66, which floors to level 1.
uint64_t HnswIndex::random_level() {
  uint64_t x = rng_state_;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  rng_state_ = x;
  // x is scaled by 2^-64 into [0, 1); a zero state gives u = 0, -log gives infinity, and the clamp
  // below turns that into kMaxHnswLevel.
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

// The new id is always the current node count, so ids stay dense and index keys_ and nodes_ alike;
// a layer_count of 0 leaves the node with no link lists at all.
uint64_t HnswIndex::append_node(std::string_view key, std::span<const float> vector, uint64_t layer_count) {
  const uint64_t id = nodes_.size();
  Node node;
  node.vector_offset = arena_.size();
  node.vector_length = vector.size();
  node.layer_count = layer_count;
  if (layer_count > 0) {
    node.l0_offset = link_ids_.size();
    node.l0_capacity = std::min(config_.max_neighbors_layer0, kInitialLinkCapacity);
    link_ids_.resize(link_ids_.size() + node.l0_capacity);
    link_distances_.resize(link_distances_.size() + node.l0_capacity);
    // Layer 0 lives in the pools, so only layer_count - 1 upper lists are made.
    node.upper.resize(layer_count - 1);
  }
  arena_.insert(arena_.end(), vector.begin(), vector.end());
  keys_.emplace_back(key);
  nodes_.push_back(std::move(node));
  return id;
}

// Growth moves the list to the end of the pools and leaves the old slice unused; for example, need
// 65 with capacity 64 gives max(65, 128, 4) = 128 slots.
void HnswIndex::reserve_l0(uint64_t id, uint64_t need) {
  Node& node = nodes_[id];
  if (need <= node.l0_capacity) return;
  const uint64_t capacity = std::max({need, node.l0_capacity * 2, uint64_t{4}});
  const uint64_t offset = link_ids_.size();
  link_ids_.resize(offset + capacity);
  link_distances_.resize(offset + capacity);
  std::copy_n(link_ids_.begin() + node.l0_offset, node.l0_count, link_ids_.begin() + offset);
  std::copy_n(link_distances_.begin() + node.l0_offset, node.l0_count, link_distances_.begin() + offset);
  node.l0_offset = offset;
  node.l0_capacity = capacity;
}

// Replaces the node's whole list on that layer; layer 0 first makes room for the list's full
// length.
void HnswIndex::set_list(uint64_t id, uint64_t layer, std::span<const Candidate> list) {
  if (layer > 0) {
    nodes_[id].upper[layer - 1].assign(list.begin(), list.end());
    return;
  }
  reserve_l0(id, list.size());
  Node& node = nodes_[id];
  for (size_t j = 0; j < list.size(); ++j) {
    link_ids_[node.l0_offset + j] = list[j].id;
    link_distances_[node.l0_offset + j] = list[j].distance;
  }
  node.l0_count = list.size();
}

// Adds one back-link while keeping the list within bound(layer), dropping the farthest pair once
// the list is over the bound.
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
  Node& node = nodes_[id];
  if (node.l0_count < bound_here) {
    reserve_l0(id, node.l0_count + 1);
    Node& grown = nodes_[id];
    link_ids_[grown.l0_offset + grown.l0_count] = link.id;
    link_distances_[grown.l0_offset + grown.l0_count] = link.distance;
    ++grown.l0_count;
    return;
  }
  // The list with the new pair appended, sorted stably, cut to the bound (which it already
  // holds, so the result fits in place).
  link_scratch_.resize(node.l0_count + 1);
  for (uint64_t j = 0; j < node.l0_count; ++j) {
    link_scratch_[j] = {link_ids_[node.l0_offset + j], link_distances_[node.l0_offset + j]};
  }
  link_scratch_[node.l0_count] = link;
  sort_by_distance(link_scratch_);
  for (uint64_t j = 0; j < bound_here; ++j) {
    link_ids_[node.l0_offset + j] = link_scratch_[j].id;
    link_distances_[node.l0_offset + j] = link_scratch_[j].distance;
  }
  node.l0_count = bound_here;
}

// The new node's list is set to `chosen`, then each chosen node that reaches this layer gets the
// reverse link with the same distance.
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
  // Nodes holding at least the query's length go through the batch kernel together; shorter
  // ones (only from a loaded file) one by one. Both give the bits of distance().
  batch_vectors_.clear();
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

// Epoch marking avoids clearing visited_ before each search: a node counts as visited only when
// its mark equals the current epoch. On wrap-around to 0 every mark is cleared and the epoch
// restarts at 1, so stale marks never match.
void HnswIndex::begin_visit() const {
  if (visited_.size() < nodes_.size()) visited_.resize(nodes_.size(), 0);
  if (++visit_epoch_ == 0) {
    std::fill(visited_.begin(), visited_.end(), 0);
    visit_epoch_ = 1;
  }
}

// Beam search on one layer. candidates_ holds nodes still to expand, and results_ holds the best
// ef nodes seen, sorted nearest first at the end.
void HnswIndex::run_layer(std::span<const float> query, uint64_t entry, uint64_t ef, uint64_t layer) const {
  check_id(entry);
  begin_visit();
  visited_[entry] = visit_epoch_;
  const Candidate start{entry, distance_to(query, entry)};
  candidates_.assign(1, start);
  results_.assign(1, start);

  while (!candidates_.empty()) {
    std::pop_heap(candidates_.begin(), candidates_.end(), NearerFirst{});
    const Candidate c = candidates_.back();
    candidates_.pop_back();
    // Stops once the nearest unexpanded candidate is farther than the worst kept result, because
    // no expansion can then improve the beam.
    if (distance_key(c.distance) > distance_key(results_.front().distance)) break;
    const Node& node = nodes_[c.id];
    // A node found through a link may have no list on this layer; it stays a result but is not
    // expanded.
    if (layer >= node.layer_count) continue;

    // Every unvisited neighbour in list order, then all their distances at once; the push
    // and pop rule below runs in list order, exactly as one neighbour at a time would.
    batch_ids_.clear();
    auto visit = [&](uint64_t n) {
      check_id(n);
      if (visited_[n] == visit_epoch_) return;
      visited_[n] = visit_epoch_;
      batch_ids_.push_back(n);
    };
    if (layer == 0) {
      const uint64_t* ids = link_ids_.data() + node.l0_offset;
      for (uint64_t j = 0; j < node.l0_count; ++j) visit(ids[j]);
    } else {
      for (const Candidate& link : node.upper[layer - 1]) visit(link.id);
    }
    if (batch_ids_.empty()) continue;
    neighbor_distances_.resize(batch_ids_.size());
    distances_to(query, batch_ids_, neighbor_distances_.data());

    for (size_t j = 0; j < batch_ids_.size(); ++j) {
      const float dn = neighbor_distances_[j];
      // A neighbour is admitted while the beam has room or when it beats the current worst; the
      // overflow pop then keeps exactly ef results.
      if (results_.size() < ef || distance_key(dn) < distance_key(results_.front().distance)) {
        candidates_.push_back({batch_ids_[j], dn});
        std::push_heap(candidates_.begin(), candidates_.end(), NearerFirst{});
        results_.push_back({batch_ids_[j], dn});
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

// Greedy descent with a beam of 1 on each layer from the top down to stop + 1, returning the
// nearest node reached; for example, top 3 and stop 0 walk layers 3, 2 and 1.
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

// Results come from a layer-0 beam of ef_search, so a k larger than ef_search still yields at most
// ef_search pairs.
std::vector<std::pair<std::string, float>> HnswIndex::search(std::span<const float> query, size_t k) const {
  std::vector<std::pair<std::string, float>> out;
  if (!entry_point_ || k == 0) return out;
  const uint64_t current = descend(query, *entry_point_, max_level_, 0);
  run_layer(query, current, config_.ef_search, 0);
  const size_t count = std::min<size_t>(k, results_.size());
  out.reserve(count);
  for (size_t j = 0; j < count; ++j) out.emplace_back(keys_[results_[j].id], results_[j].distance);
  return out;
}

// Lays vectors out transposed, W nodes per block, with element e of node id at block[e*W + id %
// W]. With W = 8 and dims_ = 4, element 2 of node 10 sits at 32 + 16 + 2 = 50. Shorter vectors
// leave zero padding, and block_count_ marks how many nodes are already copied.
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

// The block kernel is used only when the query has at least dims_ floats.
void HnswIndex::exact_distances(std::span<const float> query, uint64_t count) {
  all_distances_.resize(count);
  if (dims_ > 0 && query.size() >= dims_) {
    // Nodes of exactly dims_ floats come from the blocks; others are computed one by one.
    extend_blocks(count);
    const uint64_t blocks = (count + kDistanceBlockWidth - 1) / kDistanceBlockWidth;
    block_distances_.resize(blocks * kDistanceBlockWidth);
    distance_blocks(metric_, query, dims_, blocks_.data(), blocks, block_distances_.data());
    for (uint64_t j = 0; j < count; ++j) {
      all_distances_[j] = nodes_[j].vector_length == dims_ ? block_distances_[j] : distance_to(query, j);
    }
    return;
  }
  for (uint64_t j = 0; j < count; ++j) all_distances_[j] = distance_to(query, j);
}

// A key already present is ignored. The entry point is updated before linking, and node 0 has no
// earlier node to link to.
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
  // The first M(L) of the candidates sorted stably by distance are the M(L) smallest by
  // (key, id): kept in a max-heap while the scan runs in id order.
  auto worse = [](const std::pair<int32_t, uint64_t>& a, const std::pair<int32_t, uint64_t>& b) { return a < b; };
  for (uint64_t layer = 0; layer <= level; ++layer) {
    const uint64_t m = bound(layer);
    select_heap_.clear();
    if (m > 0) {
      for (uint64_t j = 0; j < id; ++j) {
        if (nodes_[j].layer_count <= layer) continue;
        const std::pair<int32_t, uint64_t> item{distance_key(all_distances_[j]), j};
        if (select_heap_.size() < m) {
          select_heap_.push_back(item);
          std::push_heap(select_heap_.begin(), select_heap_.end(), worse);
        } else if (item.first < select_heap_.front().first) {
          std::pop_heap(select_heap_.begin(), select_heap_.end(), worse);
          select_heap_.back() = item;
          std::push_heap(select_heap_.begin(), select_heap_.end(), worse);
        }
      }
    }
    // sort_heap with the same comparator leaves the selection in ascending (key, id) order,
    // nearest first.
    std::sort_heap(select_heap_.begin(), select_heap_.end(), worse);
    chosen_.clear();
    for (const auto& [unused, j] : select_heap_) chosen_.push_back({j, all_distances_[j]});
    link(id, layer, chosen_);
  }
}

// Like insert_exact, a key already present is ignored.
void HnswIndex::insert(std::string_view key, std::span<const float> vector) {
  if (contains(key)) return;
  // The scan blocks serve only the build; incremental inserts would leave them stale.
  blocks_ = {};
  block_count_ = 0;

  const uint64_t level = random_level();
  const uint64_t id = append_node(key, vector, level + 1);
  key_to_id_.emplace(key, id);
  if (id == 0) {
    entry_point_ = 0;
    max_level_ = std::max(max_level_, level);
    return;
  }

  const std::span<const float> query = node_vector(id);
  // The descent runs only through layers above the new node's level; the layers it shares with the
  // graph are linked in the loop below, from the highest down to 0.
  uint64_t current = descend(query, entry_point_.value_or(0), max_level_, level);
  for (uint64_t layer = std::min(level, max_level_) + 1; layer-- > 0;) {
    run_layer(query, current, config_.ef_construction, layer);
    const size_t count = std::min<uint64_t>(bound(layer), results_.size());
    chosen_.assign(results_.begin(), results_.begin() + static_cast<ptrdiff_t>(count));
    // The nearest node found on this layer becomes the entry for the layer below.
    if (!chosen_.empty()) current = results_.front().id;
    link(id, layer, chosen_);
  }
  // The entry point moves only after linking, so this insert's own walk started from the previous
  // top node.
  if (level > max_level_ || !entry_point_) {
    entry_point_ = id;
    max_level_ = std::max(max_level_, level);
  }
}

// Derives the side-file path by appending ".hnsw" to the store path's last component.
// "data/store.db" becomes "data/store.db.hnsw", and "dir/name/" becomes "dir/name.hnsw" because
// trailing separators are dropped. On Windows a backslash also counts as a separator.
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
  // A name without a dot, a leading-dot name such as ".hidden", or ".." is kept as is; otherwise
  // only the extension passes through utf8_lossy.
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
