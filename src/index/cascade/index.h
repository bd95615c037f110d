// The cascade index: hyperplane hash tables send a vector to one bucket per table, each bucket a
// splitting tree of ids, and the ids found there seed a best-first walk over a proximity graph.
// Everything lives in memory and is stored whole in one file.
//
// File layout (little-endian, no padding):
//   "CASC" | u32 version (1) | u16 dims | u8 metric | u32 num_bits | u32 num_tables
//   | u32 max_bucket_size | u32 max_neighbors | u32 max_reverse_neighbors | u32 num_probes
//   | u32 ef_search                                            (39 bytes)
//   | u64 L | L bytes: the hash tables (HyperplaneLSH byte form)
//   | u64 N | N node records in id order:
//       u32 n | n key bytes (UTF-8) | f32 vector[dims] | u32 c | c x (u64 id, f32 distance)
// The stored links are not read back: a load re-inserts every node in file order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "index/cascade/bucket.h"
#include "index/cascade/graph.h"
#include "index/cascade/lsh.h"
#include "util/error.h"

namespace vorn::cascade {

struct CascadeConfig {
  uint64_t num_bits = 6;
  uint64_t num_tables = 10;
  uint64_t max_bucket_size = 400;
  uint64_t max_depth = 4;  // not stored; 10 after a load
  uint64_t max_neighbors = 20;
  uint64_t max_reverse_neighbors = 40;
  uint64_t num_probes = 16;  // recorded in the file, not read by the index
  uint64_t ef_search = 80;   // recorded in the file, not read by the index
  uint16_t dims = 0;
  uint8_t metric = 0;  // DistanceMetric code
  bool bidirectional = true;  // not stored; true after a load
};

namespace index {
struct SearchResult {
  std::string key;
  std::optional<std::vector<float>> vector;
  float score = 0.0f;  // graph distance; smaller is nearer
};
}  // namespace index

inline constexpr char kCascadeMagic[4] = {'C', 'A', 'S', 'C'};
inline constexpr uint32_t kCascadeVersion = 1;
inline constexpr uint64_t kCascadeHeaderSize = 39;
inline constexpr uint64_t kLoadedMaxDepth = 10;
// Bounds on what a loaded file may announce, so that a load costs in proportion to the file's
// size: every table costs a bucket and a hash per node whatever the vectors hold (the system
// writes 10 tables; a hash has 64 bits), and each node takes about twice max_neighbors links
// (the system writes 20 and 40).
inline constexpr uint64_t kMaxLoadedTables = 64;
inline constexpr uint64_t kMaxLoadedBits = 64;
inline constexpr uint64_t kMaxLoadedNeighbors = 64;
inline constexpr uint64_t kMaxLoadedReverseNeighbors = 128;

class CascadeIndex {
 public:
  // Loads the file at `path` when it exists, otherwise builds an empty index and writes nothing.
  // Errors: IoMessage when the path cannot be inspected (anything but its absence); load:
  // IoMessage (open, read, a file that ends early or announces more bytes than it holds),
  // InvalidInput ("Invalid Cascade Index file", also neighbour bounds beyond the loadable ones;
  // "Invalid LSH data", also more tables or bits than loadable; a key that is not UTF-8),
  // LengthMismatch.
  [[nodiscard]] static Result<std::unique_ptr<CascadeIndex>> create(std::string_view path, CascadeConfig config);
  [[nodiscard]] static Result<std::unique_ptr<CascadeIndex>> load(std::string_view path);

  // Saves to path() unless detached; a failure is ignored. Owners that must know the outcome
  // save, then detach.
  ~CascadeIndex();
  CascadeIndex(const CascadeIndex&) = delete;
  CascadeIndex& operator=(const CascadeIndex&) = delete;

  // Errors: LengthMismatch (nothing changes). A key already present succeeds without change.
  [[nodiscard]] Status insert(std::string_view key, std::span<const float> v);
  // Nearest first. Errors: LengthMismatch.
  [[nodiscard]] Result<std::vector<index::SearchResult>> search_with_params(std::span<const float> q, uint64_t k,
                                                                            uint64_t num_probes, uint64_t ef) const;
  // Replaces the whole file at `path` (a symbolic link's target), durably: on failure the earlier
  // file stays as it was. Errors: IoMessage.
  [[nodiscard]] Status save(const std::string& path) const;

  // The end of the object no longer saves.
  void detach() { save_on_drop_ = false; }

  uint64_t len() const { return graph_.key_to_id().size(); }
  const std::string& path() const { return path_; }
  const CascadeConfig& config() const { return config_; }
  const HyperplaneLSH& lsh() const { return lsh_; }
  const BucketForest& buckets() const { return buckets_; }
  const CascadeGraph& graph() const { return graph_; }

 private:
  CascadeIndex(std::string path, CascadeConfig config, HyperplaneLSH lsh);

  HyperplaneLSH lsh_;
  BucketForest buckets_;
  CascadeGraph graph_;
  VectorList vectors_;
  std::string path_;
  CascadeConfig config_;
  bool save_on_drop_ = false;  // set once the index is complete
};

}  // namespace vorn::cascade
