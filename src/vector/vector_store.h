// VectorStore: dense vectors of one dimension under text keys, kept in a private log database
// and searched exactly, or through an HNSW graph once the store is large enough.
//
// Stored form: the vector of key K is a database entry under key_prefix + K whose value is a
// Vector atom (the floats and `dims`). A later insert of the same key appends a newer entry.
// The graph lives in the side file hnsw_index_path(path); it is only an accelerator: a missing,
// damaged or stale side file costs a rebuild, never data.
//
// The log is read with positioned reads, never through a mapping: a file shortened under the
// store (by anything) is an Io error of the operation that meets it, never a fault.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vector/dense_store.h"
#include "vector/distance.h"
#include "log/engine.h"
#include "util/error.h"
#include "vector/hnsw.h"
#include "platform/file.h"

namespace vorn {

struct VectorConfig {
  // 0: the graph may be built and used; anything else: exact search only, no automatic build.
  uint64_t index_mode = 0;
  // Prefix of every key the store writes into its database.
  std::string key_prefix = "vec/";
  // Key count from which the graph is built automatically and used for searches; 0 disables both.
  uint64_t index_threshold = 10000;
  // Seconds between timed saves of a changed graph; 0 disables timed saves.
  uint64_t checkpoint_interval_secs = 30;
  // Dimension of every vector, 64..8192.
  uint16_t dims = 0;
  // Passed to the database.
  bool sync_on_write = true;
  DistanceMetric metric = DistanceMetric::Cosine;
};

namespace vector {

// key: the stored key without the store's prefix; vector: the value read from the database.
using SearchResult = DenseSearchResult;

}  // namespace vector

class VectorStore {
 public:
  // Opens (creating when missing) the database at `path`, kept exactly as passed, lists the keys
  // under the prefix and loads the side file when it matches (dims, metric and node count equal
  // to the key count); any side-file problem leaves the store without a graph. Vectors already
  // stored may have any length: `dims` bounds what this store writes and the queries it takes,
  // and a stored vector of another length is scored over the length it shares with the query.
  // Errors: InvalidDimensions (dims outside 64..8192, before any file is touched), or the
  // database's open error.
  [[nodiscard]] static Result<std::unique_ptr<VectorStore>> open(const std::string& path, VectorConfig config);

  // Saves a changed graph; a failure is written to standard error as a warning line.
  ~VectorStore();
  VectorStore(const VectorStore&) = delete;
  VectorStore& operator=(const VectorStore&) = delete;

  // Stores `vector` under `key`. A new key joins a present graph (marking it changed); a
  // re-inserted key keeps its old node. May trigger the automatic build and the timed checkpoint.
  // Errors: DimensionMismatch (nothing written), the database's write error (a stored key of
  // 65,535 bytes or more is KeyTooLong), or the error of the build or checkpoint it triggered
  // (the vector itself is stored then).
  [[nodiscard]] Status insert(std::string_view key, std::span<const float> vector);

  // Stores each pair in order and returns the number of keys new to the store. Never touches a
  // present graph. Errors: ShapeMismatch (list lengths differ, nothing written); DimensionMismatch
  // or a write error at a pair, earlier pairs staying stored; an error of the build or
  // checkpoint it triggered.
  [[nodiscard]] Result<uint64_t> insert_batch(const std::vector<std::string>& keys,
                                              const std::vector<std::vector<float>>& vectors);

  // As insert_batch, but builds only when `build` is true (and the automatic build condition
  // holds), and runs no timed checkpoint.
  [[nodiscard]] Result<uint64_t> insert_batch_fast(const std::vector<std::string>& keys,
                                                   const std::vector<std::vector<float>>& vectors, bool build);

  // Builds a new graph from every stored vector by exact insertion and saves it to the side
  // file; only then does it replace the previous graph. Errors: a read error (Io for a log
  // shorter than its entries), the save error (the previous graph and dirty flag are kept).
  [[nodiscard]] Status build_index();

  // The k nearest stored vectors, nearest first: through the graph when it is in use (at most
  // ef_search results), else exactly. Errors: DimensionMismatch, a read error.
  [[nodiscard]] Result<std::vector<vector::SearchResult>> search(std::span<const float> query, size_t k);

  // The exact k nearest: every listed key is read and scored; ordered stably by score, every NaN
  // score after every number; the first k kept. The first exact search reads the log front to
  // back in large blocks into a copy of the vectors (up to 512 MiB; a larger store reads the
  // log at every search), which inserts keep current; later searches check that the log still
  // holds every entry and score the copy. Errors: Io (the log is shorter than its entries), a
  // read error of get().
  [[nodiscard]] Result<std::vector<vector::SearchResult>> search_brute_force(std::span<const float> query, size_t k);

  // Saves a changed graph to the side file. Errors: the save error (the graph stays changed).
  [[nodiscard]] Status checkpoint_index();

  // The side-file path of a store at `path`: its file name followed by ".hnsw".
  static std::string hnsw_index_path(const std::string& path);

  bool has_index() const { return index_ != nullptr; }
  bool is_dirty() const { return dirty_; }
  uint64_t key_count() const { return key_set_.size(); }
  const std::string& path() const { return path_; }
  const VectorConfig& config() const { return config_; }
  // The graph, or NULL; for inspection.
  const HnswIndex* index() const { return index_.get(); }

  // Test seam: the largest copy of the vectors the exact scan keeps, in bytes (0: none, every
  // exact search reads the log).
  void set_scan_copy_budget_for_testing(size_t bytes) {
    scan_rows_budget_ = bytes;
    drop_scan_rows();
  }

 private:
  VectorStore(std::string path, VectorConfig config, std::unique_ptr<VornDB> db);

  bool auto_build_due() const;
  bool graph_in_use() const;
  [[nodiscard]] Status timed_checkpoint();
  // Records the append of `vector` under `full_key` at `offset`; true when the key is new to
  // the store.
  bool note_append(const std::string& full_key, uint64_t offset, std::span<const float> vector);
  // Appends the pairs and registers new keys; returns the count of new keys.
  [[nodiscard]] Result<uint64_t> append_batch(const std::vector<std::string>& keys,
                                              const std::vector<std::vector<float>>& vectors);
  std::string_view user_key(std::string_view full_key) const;

  // Reads of the log. The store reads its own entries with positioned reads of the file (never
  // through a mapping, which a file shortened by anyone would turn into a fault): a plain entry
  // (no flags, a Vector value of the exact stored size, the expected key) is decoded from the
  // bytes read, anything else goes through VornDB::get, so results are those of get() either way.
  // The log opened read-only, kept open between operations (like the database's own handle, it
  // names the file the database has open until follow_log() sees that file replaced); not open
  // when its path could not be resolved at open or the file cannot be opened (reads then go
  // through get() alone).
  const platform::File& log_file();
  // Brings offsets_ up to date when the database reopened its file since they were taken (a
  // compaction by another object of this process on the same file): every offset is taken again
  // and the scan rows are dropped.
  void follow_log();
  // Before a read of the log: brings the database up to date with its file (it reopens a file a
  // compaction by another object replaced, and indexes what other objects appended), then
  // follow_log(). Without it an idle store would read the new file at the old file's offsets.
  // Errors: those of VornDB::refresh().
  [[nodiscard]] Status catch_up();
  // Io when `log` is shorter than the entries the database knows of.
  [[nodiscard]] Status check_log_length(const platform::File& log) const;
  // The vector of keys_[position] into `out` when it is a Vector: true; false when the key is
  // absent, deleted or holds something else. Errors: Io (the file ends before the entry), the
  // read error of get().
  [[nodiscard]] Result<bool> read_vector(const platform::File& log, size_t position, std::vector<float>& out);
  // The current value of `full_key` through get(), as read_vector.
  [[nodiscard]] Result<bool> read_from_database(const std::string& full_key, std::vector<float>& out);
  // Calls fn(position, floats) for each key whose newest entry is a plain entry of this store,
  // `floats` pointing at its dims unaligned floats (valid during the call), reading the log
  // front to back in large blocks. Errors: Io (the file is shorter than the database's entries).
  template <class Fn>
  [[nodiscard]] Status for_each_plain_entry(const platform::File& log, Fn&& fn);
  // Fills the scan rows from the log. Errors: those of for_each_plain_entry.
  [[nodiscard]] Status load_scan_rows(const platform::File& log);
  void drop_scan_rows() noexcept;
  // Records `vector` as the current value of keys_[position] when the scan rows are loaded.
  void note_row(size_t position, std::span<const float> vector);

  VectorConfig config_;
  std::string path_;
  std::unique_ptr<VornDB> db_;
  // The log's absolute, link-resolved path taken at open (empty when it could not be resolved:
  // reads then go through get() alone), so a later change of the current directory cannot
  // point the reads elsewhere.
  std::string resolved_path_;
  platform::File log_;
  // The database's file generation when offsets_ were taken.
  uint64_t log_generation_ = 0;
  // Full keys in the order the store learned them: the database's listing at open, then inserts.
  std::vector<std::string> keys_;
  // The same keys, each with its position in keys_; its size is the key count.
  std::unordered_map<std::string, size_t> key_set_;
  // Per position in keys_: the file offset of the key's newest entry (appends keep it current;
  // follow_log() takes it again after the file was replaced), kNoOffset when unknown.
  static constexpr uint64_t kNoOffset = UINT64_MAX;
  std::vector<uint64_t> offsets_;
  // The exact scan's copy of the stored vectors, loaded from the log by the first exact search
  // and kept current by appends (as long as it fits its budget): row p (dims floats at p * dims) holds the vector of keys_[p]
  // when row_loaded_[p], else the key is read from the log at every scan (an entry the store
  // did not write: compressed, of another length or kind). Empty until loaded.
  static constexpr size_t kScanRowsBudget = size_t{512} << 20;
  size_t scan_rows_budget_ = kScanRowsBudget;
  bool rows_loaded_ = false;
  std::vector<float> rows_;
  std::vector<uint8_t> row_loaded_;
  std::unique_ptr<HnswIndex> index_;
  bool dirty_ = false;
  CheckpointTimer checkpoint_timer_;
};

}  // namespace vorn
