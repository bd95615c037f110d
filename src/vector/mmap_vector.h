// MmapVectorStore: dense vectors of one dimension under text keys, appended to one memory-mapped
// file and searched exactly, or through an HNSW graph kept in a side file once the store is large
// enough.
//
// File layout (little-endian throughout; floats IEEE 754 binary32):
//
//   header, 64 bytes:
//     0  u32  magic 0x4D564543 ("CEVM" on disk)
//     4  u32  version, 1
//     8  u16  dims (64..8192)
//    10  u8   metric code given at creation (0 Cosine, 1 Euclidean, 2 DotProduct); never checked
//    11  5    zero
//    16  u64  vector_count as of the last checkpoint
//    24  u64  write_offset as of the last checkpoint: one past the last entry, 64 when none
//    32  32   zero
//   entries from offset 64, back to back, no alignment:
//     u16 key length n, n key bytes (UTF-8), dims floats
//
// Bytes from write_offset to the end of the file are free: the file is pre-sized and grows in
// large steps, so only the header's write_offset tells where the entries end. Entries written
// after the last checkpoint lie beyond the stored write_offset and are invisible to a later open.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vector/dense_store.h"
#include "vector/distance.h"
#include "util/error.h"
#include "vector/hnsw.h"
#include "platform/mmap_file.h"

namespace vorn {

inline constexpr uint32_t kMmapVectorMagic = 0x4D564543;
inline constexpr uint32_t kMmapVectorVersion = 1;
inline constexpr uint64_t kMmapVectorHeaderSize = 64;
inline constexpr uint64_t kMmapVectorMaxKeyLength = 65535;
// Room reserved per vector by pre-sizing besides its floats: the key length and a 256-byte key.
inline constexpr uint64_t kMmapVectorKeyRoom = 258;
// Least growth beyond the entry that forces it.
inline constexpr uint64_t kMmapVectorGrowthFloor = uint64_t{1} << 20;

// The backing file of one MmapVectorStore: open file, its writable shared mapping and the layout
// above. Knows nothing of keys beyond reading and writing entries. Move-only.
class MmapVectorFile {
 public:
  struct Entry {
    std::string key;
    uint64_t offset = 0;  // of the entry's key length field
  };
  // What an existing file holds as of its last checkpoint.
  struct Listing {
    std::vector<Entry> entries;  // file order; a repeated key occurs more than once
    uint64_t vector_count = 0;
    uint64_t write_offset = kMmapVectorHeaderSize;
  };

  // Opens `path` read/write, creating it when missing, pre-sized to hold `initial_capacity`
  // vectors: a new file gets its header (counters 0 and 64); an existing one has its header
  // checked and its entries listed into `listing`. A new file is built whole under `path` +
  // ".tmp" (a platform::ChosenFile: header written, blocks reserved, synced) and renamed into
  // place as the whole-file saves are (a link at `path` is followed), never over a file another
  // creator put there meanwhile; so a create that fails or is killed leaves nothing at `path`.
  // Whatever stands at `path` (links followed) that is not a regular file (a directory, FIFO,
  // socket or device) is refused without being opened and left as it is. The header of an
  // existing file (magic, version, dims, write_offset within the file) is checked before the
  // file is sized, so a file that fails those checks (an empty one fails the magic check) is
  // left exactly as it was; one whose entries fail the scan may keep the added length (its bytes
  // are unchanged). The whole file's blocks are reserved.
  // Errors: Io (not a regular file, open, size, no space for the pre-size, map; a pre-size that
  // overflows), CorruptedIndex ("Invalid mmap vector file magic", "Unsupported mmap vector file
  // version: N", an entry that is not UTF-8 or runs past write_offset, a write_offset below 64
  // or past the end of the file), DimensionMismatch (expected `dims`, got the stored dims).
  [[nodiscard]] static Result<MmapVectorFile> open(const std::string& path, uint16_t dims, DistanceMetric metric,
                                                   uint64_t initial_capacity, Listing* listing);

  MmapVectorFile() = default;
  MmapVectorFile(MmapVectorFile&&) noexcept = default;
  MmapVectorFile& operator=(MmapVectorFile&&) noexcept = default;

  // Bytes of an entry for a key of `key_length` bytes.
  uint64_t entry_size(uint64_t key_length) const { return 2 + key_length + 4 * uint64_t{dims_}; }

  // Writes the entry (key, vector) at `offset` (>= 64), growing the file first when it does not
  // fit the mapping. `vector` holds dims floats. Errors: KeyTooLong (over 65,535 bytes), Io
  // (growth; nothing is written).
  [[nodiscard]] Status append(uint64_t offset, std::string_view key, std::span<const float> vector);

  // Copies the dims floats of the entry at `offset` into `out` (dims floats). False when the entry
  // does not lie wholly inside the mapping.
  bool read_vector(uint64_t offset, float* out) const;
  // The key of the entry at `offset`, a view into the mapping (valid until the next growth); empty
  // when the entry does not lie wholly inside the mapping.
  std::string_view key_at(uint64_t offset) const;
  // The dims floats of the entry at `offset` as bytes in the mapping (unaligned), or NULL as above.
  const uint8_t* vector_bytes(uint64_t offset) const;

  // Writes both counters into the header and flushes the whole mapping. Errors: Io.
  [[nodiscard]] Status write_counters(uint64_t vector_count, uint64_t write_offset);

  // Makes room for an entry of `need` bytes at `write_offset`: flushes, then gives the file the
  // larger of twice the mapped length and write_offset + need + 1 MiB, its blocks reserved, and
  // maps it again. On failure the old mapping stays in use. Errors: Io.
  [[nodiscard]] Status grow(uint64_t write_offset, uint64_t need);

  uint64_t mapped_size() const { return map_.size(); }
  bool mapped() const { return map_.data() != nullptr; }
  uint16_t dims() const { return dims_; }
  bool created() const { return created_; }
  const platform::FileIdentity& identity() const { return identity_; }
  // Unmaps and closes; changes already in the mapping stay in the file.
  void close() noexcept { map_.close(); }

 private:
  // Opens the store file at `path`, which must exist, checks its header and lists its entries.
  [[nodiscard]] static Result<MmapVectorFile> open_file(const std::string& path, uint64_t required, uint16_t dims,
                                                        Listing* listing);

  platform::MappedFile map_;
  platform::FileIdentity identity_;
  uint16_t dims_ = 0;
  bool created_ = false;
};

struct MmapVectorConfig {
  // Vectors the file is pre-sized for.
  uint64_t initial_capacity = 0;
  // Key count from which the graph is built by insert() and used by search(); 0: never built
  // automatically, and a present graph is used at any key count.
  uint64_t index_threshold = 10000;
  HnswConfig hnsw_config;
  // Seconds between timed checkpoints from insert(); 0 disables them.
  uint64_t checkpoint_interval_secs = 30;
  // Dimension of every vector, 64..8192.
  uint16_t dims = 0;
  DistanceMetric metric = DistanceMetric::Cosine;
};

using MmapSearchResult = DenseSearchResult;

// Not safe for concurrent use: the owner (the export registry) serialises every call.
class MmapVectorStore {
 public:
  // Creates or opens the file at `path` (kept exactly as passed) and loads the side graph when
  // its node count equals the key count; any side-file problem leaves the store without a graph.
  // Errors: InvalidDimensions (dims outside 64..8192, before any file is touched), the file's
  // open errors (see MmapVectorFile::open).
  [[nodiscard]] static Result<std::unique_ptr<MmapVectorStore>> create(const std::string& path,
                                                                       MmapVectorConfig config);

  // Checkpoints; a failure is written to standard error as a warning line.
  ~MmapVectorStore();
  MmapVectorStore(const MmapVectorStore&) = delete;
  MmapVectorStore& operator=(const MmapVectorStore&) = delete;

  // Appends (key, vector) unless the key is stored already (then nothing changes). A new key
  // joins a present graph (marking it changed), or may trigger the automatic build; a changed
  // graph may trigger the timed checkpoint. Errors: DimensionMismatch, KeyTooLong, Io (nothing
  // written), or the error of the build or checkpoint it triggered (the entry stays appended).
  [[nodiscard]] Status insert(std::string_view key, std::span<const float> vector);

  // Appends each new pair in order (a key already stored, also earlier in this call, is skipped)
  // and returns the number appended. Never touches the graph and never checkpoints.
  // Errors: ShapeMismatch (nothing written); DimensionMismatch, KeyTooLong or Io at a pair, the
  // pairs before it staying appended.
  [[nodiscard]] Result<uint64_t> insert_batch(std::span<const std::string> keys,
                                              std::span<const std::span<const float>> vectors);

  // The k nearest stored vectors, nearest first: exactly (ascending score in IEEE total order,
  // NaN last, ties in file order) without a graph or below the threshold, else through the
  // graph (at most ef_search results). Errors: DimensionMismatch.
  [[nodiscard]] Result<std::vector<MmapSearchResult>> search(std::span<const float> query, size_t k);

  // Builds a fresh graph of every stored vector by exact insertion and saves it to the side
  // file; only then does it replace the present graph. Errors: the save error.
  [[nodiscard]] Status build_index();

  // Writes the header counters and flushes the mapping, then saves a changed graph.
  // Errors: Io (flush; nothing else done), the save error (the graph stays changed).
  [[nodiscard]] Status checkpoint();

  // A copy of the stored vector of `key`, or nothing.
  std::optional<std::vector<float>> get_slice(std::string_view key) const;

  uint64_t len() const { return key_offsets_.size(); }
  // The file this store has mapped, whichever path reached it.
  const platform::FileIdentity& file_identity() const { return file_.identity(); }
  uint64_t vector_count() const { return vector_count_.load(); }
  uint64_t write_offset() const { return write_offset_.load(); }
  bool has_index() const { return index_ != nullptr; }
  bool is_dirty() const { return dirty_; }
  const HnswIndex* index() const { return index_.get(); }
  const std::string& path() const { return path_; }
  const MmapVectorConfig& config() const { return config_; }
  std::string hnsw_index_path() const { return vorn::hnsw_index_path(path_); }

 private:
  MmapVectorStore(std::string path, MmapVectorConfig config, MmapVectorFile file);

  // Appends a new key's entry and records it. The caller has checked the length and that the
  // key is new.
  [[nodiscard]] Status append_new(std::string_view key, std::span<const float> vector);
  void try_load_hnsw_index();
  bool graph_in_use() const;
  [[nodiscard]] Status timed_checkpoint();
  [[nodiscard]] Result<std::vector<MmapSearchResult>> exact_search(std::span<const float> query, size_t k) const;
  // Io unless the file is mapped: nothing is answered from a store that cannot read its entries.
  [[nodiscard]] Status check_mapped() const;
  static VornError unreadable_entry(uint64_t offset);

  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  std::string path_;
  MmapVectorConfig config_;
  MmapVectorFile file_;
  // Key -> offset of its entry; its key set is the store's key set. Every offset is below
  // write_offset_.
  std::unordered_map<std::string, uint64_t, StringHash, std::equal_to<>> key_offsets_;
  // The same offsets in ascending (file) order: the exact scan reads the mapping front to back.
  std::vector<uint64_t> scan_offsets_;
  std::atomic<uint64_t> write_offset_{kMmapVectorHeaderSize};
  std::atomic<uint64_t> vector_count_{0};
  std::unique_ptr<HnswIndex> index_;
  bool dirty_ = false;
  uint64_t last_checkpoint_ns_ = 0;  // monotonic
  uint64_t checkpoint_interval_ns_ = 0;
};

}  // namespace vorn
