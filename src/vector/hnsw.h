// HnswIndex: the approximate nearest-neighbour graph of the dense vector stores.
//
// A hierarchical navigable small-world graph over keyed vectors. Every node lives on layers 0 up
// to its own drawn level; a search descends greedily from the single entry point through the
// upper layers and finishes with a best-first search of ef_search candidates on layer 0. Nodes
// are linked to their nearest nodes only (no selection heuristic) and are never removed. The
// graph is saved and loaded whole as one file (hnsw_file.cc).
//
// Not safe for concurrent use, not even two searches at once: a search reuses scratch state
// kept in the index. The owning store serialises every call.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vector/distance.h"
#include "util/error.h"
#include "platform/memory.h"

namespace vorn {

// Field order is the order in the index file.
struct HnswConfig {
  uint64_t max_neighbors_layer0 = 16;  // bound on a node's list on layer 0
  uint64_t max_neighbors_upper = 32;   // bound on a node's list on every layer from 1 up
  uint64_t ef_construction = 200;      // candidate list size of each layer search in insert()
  uint64_t ef_search = 100;            // candidate list size of the layer-0 search in search()
  double level_multiplier = 0.36067376022224085;  // 1 / ln 16, scale of the level draw

  friend bool operator==(const HnswConfig&, const HnswConfig&) = default;
};

// Levels drawn by random_level() never exceed this, so a node has at most 33 lists.
inline constexpr uint64_t kMaxHnswLevel = 32;

class HnswIndex {
 public:
  // An empty index whose level generator is seeded from the wall clock (nanoseconds since the
  // Unix epoch; 42 when the clock reads earlier).
  HnswIndex(uint16_t dims, DistanceMetric metric, HnswConfig config = {});
  // An empty index with a given generator state (tests, reproducible builds).
  HnswIndex(uint16_t dims, DistanceMetric metric, HnswConfig config, uint64_t rng_state);

  HnswIndex(const HnswIndex&) = default;
  HnswIndex& operator=(const HnswIndex&) = default;
  HnswIndex(HnswIndex&&) noexcept = default;
  HnswIndex& operator=(HnswIndex&&) noexcept = default;

  // Up to k (key, distance) pairs, nearest first; never more than ef_search. Empty when the
  // graph has no entry point. Ids out of range (a damaged loaded file) raise an internal failure.
  std::vector<std::pair<std::string, float>> search(std::span<const float> query, size_t k) const;

  // The best-first search of one layer from `entry`: between 1 and max(ef, 1) candidates sorted
  // by sort_by_distance, the first being the nearest found. A layer the entry node does not have
  // yields the entry alone. An out-of-range id raises an internal failure.
  std::vector<Candidate> search_layer(std::span<const float> query, uint64_t entry, uint64_t ef,
                                      uint64_t layer) const;

  // Adds `key` linked to its exact nearest nodes on each of its layers (the build path; cost
  // grows with the node count). Does nothing, not even a level draw, when `key` is present.
  void insert_exact(std::string_view key, std::span<const float> vector);

  // Adds `key` linked to the neighbours found by searching the graph with ef_construction.
  // Does nothing, not even a level draw, when `key` is present.
  void insert(std::string_view key, std::span<const float> vector);

  // The level of the next node: advances rng_state (xorshift 13, 7, 17); at most kMaxHnswLevel.
  uint64_t random_level();

  // Writes the whole index to `path`, a name the library chose: to a new file beside it, then
  // renamed over it, so a failed save leaves the earlier file whole and a link standing at `path`
  // is replaced, never written through. The file takes the permissions, owner and group of the
  // file at `like` (the store it belongs to; by default the earlier file at `path`). Errors: Io
  // when the file cannot be created or put in place or the final flush fails, Serialization when
  // writing the body fails.
  [[nodiscard]] Status save(const std::string& path, const std::string& like) const;
  [[nodiscard]] Status save(const std::string& path) const { return save(path, path); }

  // Reads an index written by save(). Errors: Io (cannot open; header cut short),
  // CorruptedIndex (magic, version, metric byte, metric other than `expected_metric`),
  // Serialization (body cut short or malformed), DimensionMismatch (expected_dims, file dims).
  // Ids inside the file are not checked here; operations that meet a bad one fail internally.
  [[nodiscard]] static Result<std::unique_ptr<HnswIndex>> load_validated(const std::string& path,
                                                                         uint16_t expected_dims,
                                                                         DistanceMetric expected_metric);

  uint16_t dims() const { return dims_; }
  DistanceMetric metric() const { return metric_; }
  const HnswConfig& config() const { return config_; }
  // Node count; node ids are 0 .. size() - 1 in insertion (file) order.
  size_t size() const { return nodes_.size(); }
  bool contains(std::string_view key) const { return key_to_id_.find(key) != key_to_id_.end(); }
  // The id of `key` (the later id when a loaded file repeats a key).
  std::optional<uint64_t> find(std::string_view key) const;
  std::optional<uint64_t> entry_point() const { return entry_point_; }
  uint64_t max_level() const { return max_level_; }
  uint64_t rng_state() const { return rng_state_; }

  // Node accessors; `id` < size().
  const std::string& node_key(uint64_t id) const { return keys_[id]; }
  std::span<const float> node_vector(uint64_t id) const;
  // Number of neighbour lists of node `id` (its level + 1 for inserted nodes).
  uint64_t layer_count(uint64_t id) const { return nodes_[id].layer_count; }
  // A copy of node `id`'s list on `layer` (empty when the node has no such layer).
  std::vector<Candidate> neighbors(uint64_t id, uint64_t layer) const;

 private:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using KeyMap = std::unordered_map<std::string, uint64_t, StringHash, std::equal_to<>>;

  // Per node: where its vector lives and its lists of layers 1 and up. Layer-0 lists are kept
  // apart in flat blocks by node id (see l0_ids_).
  struct Node {
    uint64_t vector_offset = 0;  // into arena_
    uint64_t vector_length = 0;
    uint64_t layer_count = 0;
    std::vector<std::vector<Candidate>> upper;  // upper[L - 1] is the list of layer L
  };

  friend class HnswFileCodec;

  uint64_t bound(uint64_t layer) const {
    return layer == 0 ? config_.max_neighbors_layer0 : config_.max_neighbors_upper;
  }
  // Appends a node with `layer_count` empty lists and returns its id.
  uint64_t append_node(std::string_view key, std::span<const float> vector, uint64_t layer_count);
  const uint32_t* l0_ids(uint64_t id) const { return l0_ids_.data() + id * l0_slots_; }
  uint32_t* l0_ids(uint64_t id) { return l0_ids_.data() + id * l0_slots_; }
  // Node `id`'s layer-0 list into `out`.
  void copy_l0(uint64_t id, std::vector<Candidate>& out) const;
  // Replaces node `id`'s list on `layer` (which it has) with `list`.
  void set_list(uint64_t id, uint64_t layer, std::span<const Candidate> list);
  // Appends `link` to node `id`'s list on `layer`; beyond the bound the list is sorted and cut.
  void push_link(uint64_t id, uint64_t layer, Candidate link);
  // Makes `chosen` the list of new node `id` on `layer` and links each chosen node back.
  void link(uint64_t id, uint64_t layer, std::span<const Candidate> chosen);
  // The greedy walk from `current` through layers `top` down to `stop` + 1.
  uint64_t descend(std::span<const float> query, uint64_t current, uint64_t top, uint64_t stop) const;
  // The layer search, leaving its sorted result in results_.
  void run_layer(std::span<const float> query, uint64_t entry, uint64_t ef, uint64_t layer) const;
  void begin_visit() const;
  // Raises an internal failure for an id that is not a node of this graph (a damaged file).
  void check_id(uint64_t id) const;
  float distance_to(std::span<const float> query, uint64_t id) const;
  void distances_to(std::span<const float> query, std::span<const uint64_t> ids, float* out) const;
  void prefetch_vector(uint64_t id) const;
  // Distances of `query` to nodes 0 .. count - 1 into all_distances_.
  void exact_distances(std::span<const float> query, uint64_t count);
  // Brings nodes up to `count` into the scan blocks.
  void extend_blocks(uint64_t count);
  void drop_scan_blocks() const noexcept {
    std::vector<float>().swap(blocks_);
    block_count_ = 0;
  }

  uint16_t dims_ = 0;
  DistanceMetric metric_ = DistanceMetric::Cosine;
  HnswConfig config_;
  std::vector<std::string> keys_;
  std::vector<Node> nodes_;
  KeyMap key_to_id_;
  std::optional<uint64_t> entry_point_;
  uint64_t max_level_ = 0;
  uint64_t rng_state_ = 0;

  // Storage for the large arrays a search reads at random: the first element starts a cache
  // line, so that a vector of 128 floats at a multiple of 16 floats occupies exactly 8 lines,
  // and an allocation of several megabytes starts a 2 MiB page and asks for huge pages (far
  // fewer TLB misses).
  template <class T>
  struct CacheLineAllocator {
    using value_type = T;
    static constexpr size_t kHugePage = size_t{2} << 20;
    CacheLineAllocator() = default;
    template <class U>
    CacheLineAllocator(const CacheLineAllocator<U>&) noexcept {}
    T* allocate(size_t n) {
      const size_t bytes = n * sizeof(T);
      if (bytes < 2 * kHugePage) return static_cast<T*>(::operator new(bytes, std::align_val_t{64}));
      const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
      void* p = ::operator new(rounded, std::align_val_t{kHugePage});
      platform::advise_huge_pages(p, rounded);
      return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) noexcept {
      const size_t bytes = n * sizeof(T);
      ::operator delete(p, std::align_val_t{bytes < 2 * kHugePage ? size_t{64} : kHugePage});
    }
    template <class U>
    bool operator==(const CacheLineAllocator<U>&) const noexcept { return true; }
  };

  std::vector<float, CacheLineAllocator<float>> arena_;  // every node's vector, back to back
  // True while every node's vector holds exactly dims_ floats, node i's at i * dims_.
  bool uniform_vectors_ = true;
  // Nodes with no neighbour list at all (only from a loaded file).
  uint64_t nodes_without_lists_ = 0;
  // Layer-0 lists in flat blocks by node id: node i's list has l0_counts_[i] ids at
  // l0_ids_[i * l0_slots_] (32 bits each, one cache line for a bound of 16) and their
  // distances at l0_distances_[i * l0_slots_]. A list that does not fit (longer than
  // l0_slots_, which a file or a bound above 64 allows, or holding an id of 2^32 - 1 or more,
  // which only a damaged file does) lives in l0_overflow_, its count set to kInOverflow.
  static constexpr uint32_t kInOverflow = UINT32_MAX;
  uint64_t l0_slots_ = 0;
  std::vector<uint32_t> l0_counts_;
  std::vector<uint32_t, CacheLineAllocator<uint32_t>> l0_ids_;
  std::vector<float> l0_distances_;
  std::unordered_map<uint64_t, std::vector<Candidate>> l0_overflow_;

  // insert_exact() keeps the vectors a second time in scan blocks (see distance_blocks) for
  // its full scans: a cache as large as the vectors, useful only while a build runs, so the
  // first search, save or insert() drops it. block_count_ nodes are in blocks_.
  mutable std::vector<float> blocks_;
  mutable uint64_t block_count_ = 0;

  // Search scratch, reused by every call: a mark per node stamped by the search that queued
  // its distance (queued_stamp_) or visited it (queued_stamp_ + 1), with the distance; the
  // two heaps and the batch buffers.
  struct Mark {
    uint32_t stamp = 0;
    float distance = 0.0f;
  };
  mutable std::vector<Mark, CacheLineAllocator<Mark>> marks_;
  mutable uint32_t queued_stamp_ = 0;
  mutable std::vector<Candidate> candidates_;
  mutable std::vector<Candidate> results_;
  mutable std::vector<uint64_t> batch_ids_;
  mutable std::vector<uint64_t> compute_ids_;
  mutable std::vector<float> compute_distances_;
  mutable std::vector<const float*> batch_vectors_;
  mutable std::vector<size_t> batch_slots_;
  mutable std::vector<float> batch_distances_;
  // Insertion scratch.
  std::vector<Candidate> link_scratch_;
  std::vector<Candidate> chosen_;
  std::vector<float> all_distances_;
  std::vector<std::pair<int32_t, uint64_t>> select_heap_;
};

// The side file of a store at `store_path`: its file name followed by ".hnsw" (data/v.db gives
// data/v.db.hnsw, data/v gives data/v.hnsw). An extension that is not valid UTF-8 is converted
// first, each invalid sequence replaced by U+FFFD. Pure; touches no file.
std::string hnsw_index_path(std::string_view store_path);

}  // namespace vorn
