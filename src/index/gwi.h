// The gravity-well index: an approximate nearest-neighbour index over fixed-length float
// vectors. A tree of attractors (one root, `num_levels` levels of `branching_factor` children
// each, built from sample vectors by top-down k-means) divides the space; every inserted vector
// is filed under the leaf a greedy walk down the tree reaches, and a search compares the query
// exactly with the vectors filed under a few leaves (the probes).
//
// Everything lives in one file, mapped read/write while the index is open (layout in
// gwi_file.cc). Entries and attractors are written through the map; the header only by
// initialize_attractors(), a checkpoint (flush, close) and when the object ends, so entries
// appended after the last header write are not seen by a later open. The file's blocks are
// reserved before the map covers them, so a full disk fails a call, never a store into the map.
//
// Every I/O and state failure is InvalidPath; wrong lengths are DimensionMismatch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "vector/distance.h"
#include "util/error.h"
#include "platform/mmap_file.h"

namespace vorn {

struct GwiConfig {
  uint64_t initial_capacity = 10000;  // entries the new file is sized for
  uint64_t kmeans_iterations = 10;    // k-means rounds per parent, no convergence test
  uint16_t dims = 0;                  // elements per vector, 64..8192 at creation
  uint16_t branching_factor = 16;     // children per attractor (B)
  uint8_t num_levels = 3;             // levels below the root (L); B^L leaves, at most 65,536
  DistanceMetric metric = DistanceMetric::Cosine;
};

// One search hit: the stored key and vector and the distance from the query.
struct GwiSearchResult {
  std::string key;
  std::vector<float> vector;
  float score = 0.0f;
};

// Where the newest entry of a key lies.
struct GwiSlot {
  uint32_t leaf = 0;    // leaf index as stored in the entry (may be >= leaf count in a foreign file)
  uint64_t offset = 0;  // file offset of the entry
};

// One caller at a time: nothing inside is locked (the export registry serialises all calls).
class GravityWellIndex {
 public:
  static constexpr uint64_t kHeaderSize = 64;
  static constexpr uint64_t kMaxLeaves = 65536;     // the entry's leaf index is 16 bits
  static constexpr size_t kMaxKeyLength = 65535;    // the entry's key length is 16 bits
  static constexpr uint16_t kMinDims = 64;
  static constexpr uint16_t kMaxDims = 8192;

  // Creates (or truncates) the file at `path`, sizes it for config.initial_capacity entries with
  // its blocks reserved, writes the header and maps it. A file the call created is removed again
  // when it fails. Not initialised: insert and search are refused until
  // initialize_attractors(). Errors: DimensionMismatch(64, dims) for dims outside 64..8192 (the
  // disk is not touched); InvalidPath for a tree of no or more than 65,536 leaves, a file size
  // that overflows, and every I/O failure.
  [[nodiscard]] static Result<std::unique_ptr<GravityWellIndex>> create(const std::string& path,
                                                                        const GwiConfig& config);

  // Checks a configuration as create() does, without touching the disk.
  [[nodiscard]] static Status check_config(const GwiConfig& config);

  // Opens an existing file read/write and rebuilds the tree, the key index and the member
  // lists. Every header value and entry is checked against the file before use; a damaged file
  // fails with InvalidPath ("Invalid GWI file format" for a wrong magic) and is not written. The
  // blocks of a sparse file are reserved (no space: InvalidPath).
  [[nodiscard]] static Result<std::unique_ptr<GravityWellIndex>> open(const std::string& path);

  // Checkpoints (errors ignored), unless detach() or close() ran.
  ~GravityWellIndex();
  GravityWellIndex(const GravityWellIndex&) = delete;
  GravityWellIndex& operator=(const GravityWellIndex&) = delete;

  // Builds the tree from `samples` (each exactly dims floats), writes it into the file and
  // rewrites the header. May be called again: the tree is rebuilt, entries stay in their leaves.
  // Errors: InvalidPath "No sample vectors provided"; DimensionMismatch for the first sample of
  // another length (nothing changed); InvalidPath "mmap not initialized" or an I/O text (the new
  // tree stays in memory).
  [[nodiscard]] Status initialize_attractors(const std::vector<std::vector<float>>& samples);

  // Appends an entry for `key` under the leaf find_cluster(vector) gives; the newest entry of a
  // key wins. Grows the file (at least doubling it, its blocks reserved) when the entry does not
  // fit. Errors: InvalidPath before the tree exists, without a map, or when growth fails (no
  // space, no address space: the old map stays in use); DimensionMismatch; KeyTooLong above
  // 65,535 bytes. A failed insert changes nothing.
  [[nodiscard]] Status insert(std::string_view key, std::span<const float> vector);

  // The k entries nearest to `query` among the members of the probed leaves, nearest first
  // (equal scores in gathering order). nprobe 0 or 1 probes the leaf of the greedy walk; more
  // runs a beam search down the tree and probes the nprobe nearest leaves it keeps. A key listed
  // twice is returned twice, each time with its newest entry. Errors: InvalidPath before the
  // tree exists or without a map; DimensionMismatch.
  [[nodiscard]] Result<std::vector<GwiSearchResult>> search_with_nprobe(std::span<const float> query, uint64_t k,
                                                                       uint64_t nprobe) const;

  // Makes every entry appended so far visible to a later open: flushes the whole map to disk,
  // then writes the header, then syncs the file. Errors: InvalidPath without a map or with the
  // I/O error's text; the index stays fully usable and the call may be repeated.
  [[nodiscard]] Status checkpoint();
  // The same as checkpoint().
  [[nodiscard]] Status flush();
  // Checkpoints, then drops the map and closes the file; the destructor then writes nothing.
  // On failure nothing is released and the index stays fully usable. Errors: as checkpoint().
  [[nodiscard]] Status close();

  // Writes the 64 header bytes from the configuration and the counters. No flush, no sync.
  [[nodiscard]] Status write_header();

  // Drops the map and closes the file without writing anything: for an object whose file now
  // belongs to another object (a create or open on the same path replaced it). The destructor
  // then does nothing.
  void detach() noexcept;

  // The distance of `a` and `b` over their first min(len) elements: metric code 1 Euclidean,
  // 0 Cosine (exactly 1.0 when a squared norm is 0.0, else 1 - dot / (sqrt na * sqrt nb)), any
  // other code the negated dot product. Sums run in eight lanes plus a tail, added at the end.
  static float distance(uint8_t metric, std::span<const float> a, std::span<const float> b) noexcept;

  // The leaf a greedy walk from the root reaches (leaf 0 with no level below the root).
  uint32_t find_cluster(std::span<const float> vector) const;

  struct Entry {
    std::string key;
    std::vector<float> vector;
  };
  // Decodes the entry at `offset` (key and dims floats). Errors: InvalidPath without a map or
  // when the entry does not lie inside the written data.
  [[nodiscard]] Result<Entry> read_entry_at(uint64_t offset) const;

  // The file this index has mapped, whichever path reached it.
  const platform::FileIdentity& file_identity() const { return identity_; }
  // Testing: `hook(point)` returning true fails that step ("header", "flush", "sync").
  void set_failure_injection_for_testing(std::function<bool(std::string_view)> hook) { fail_point_ = std::move(hook); }

  const GwiConfig& config() const { return config_; }
  const std::string& path() const { return path_; }
  uint64_t entry_count() const { return entry_count_; }
  uint64_t write_offset() const { return write_offset_; }
  uint64_t data_start() const { return data_start_; }
  bool attractors_initialized() const { return attractors_initialized_; }
  bool has_map() const { return map_.data() != nullptr; }
  uint64_t mapped_size() const { return map_.size(); }
  // Level k holds B^k vectors of dims floats.
  const std::vector<std::vector<std::vector<float>>>& attractors() const { return attractors_; }
  // One member list per leaf, keys in the order they were filed.
  const std::vector<std::vector<std::string>>& clusters() const { return clusters_; }
  const std::unordered_map<std::string, GwiSlot>& key_index() const { return key_index_; }

 private:
  GravityWellIndex() = default;

  [[nodiscard]] static Result<std::unique_ptr<GravityWellIndex>> create_file(const std::string& path,
                                                                             const GwiConfig& config, uint64_t length);
  bool injected(std::string_view point) const { return fail_point_ && fail_point_(point); }

  uint64_t leaf_count() const;
  uint64_t attractor_end() const;
  uint8_t metric_code() const { return static_cast<uint8_t>(config_.metric); }
  // Nodes of level `level` (B^level).
  uint64_t level_size(size_t level) const { return attractors_[level].size(); }

  // The raw key bytes and the first float byte of the entry at `offset`, checked to lie inside
  // the written data. Errors as read_entry_at().
  struct EntryView {
    std::string_view key;
    const uint8_t* floats = nullptr;
  };
  [[nodiscard]] Result<EntryView> entry_view(uint64_t offset) const;

  [[nodiscard]] Status load_attractors();
  [[nodiscard]] Status rebuild_key_index();
  [[nodiscard]] Status write_attractors();
  [[nodiscard]] Status grow(uint64_t needed_end);

  std::string path_;
  platform::MappedFile map_;  // the open file and, unless growth failed, its whole mapping
  GwiConfig config_;
  std::vector<std::vector<std::vector<float>>> attractors_;
  std::vector<std::vector<std::string>> clusters_;
  std::unordered_map<std::string, GwiSlot> key_index_;
  uint64_t data_start_ = 0;
  uint64_t write_offset_ = 0;
  uint64_t entry_count_ = 0;
  bool attractors_initialized_ = false;
  bool detached_ = false;
  platform::FileIdentity identity_;
  std::function<bool(std::string_view)> fail_point_;
};

}  // namespace vorn
