/*
 * Stores fixed-length float vectors in a VornDB under a key prefix and answers nearest-neighbour
 * queries, either through an HNSW graph kept in a side file or by an exact scan. Each key has a
 * position in keys_, found through key_set_, and offsets_ holds the log offset of its latest
 * entry. note_append updates these on every append, and follow_log recomputes the offsets when the
 * database's file generation changes. Vectors are read straight from the log when the bytes at the
 * recorded offset form a plain entry for that key, and through the database otherwise. Exact scans
 * score an in-memory copy of the rows when it fits scan_rows_budget_, and blocks of the log
 * otherwise. Graph changes mark the store dirty and are saved by timed or final checkpoints.
 */
#include "vector/vector_store.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/clock.h"
#include "platform/path.h"
#include "vector/exact_scan.h"

namespace vorn {
namespace {

// The mismatch errors take a 16-bit length, so larger lengths wrap: 65537 is reported as 1.
uint16_t low16(size_t n) { return static_cast<uint16_t>(n); }

static_assert(std::endian::native == std::endian::little, "stored floats are copied as they lie in the log");

template <class T>
T load_le(const uint8_t* p) {
  T v;
  // Copying the bytes gives a little-endian reading only because the host is little-endian, as
  // asserted above. memcpy also handles the unaligned offsets that entries lie at.
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Bytes of the log read at once when loading the scan rows.
constexpr size_t kReadBlock = size_t{1} << 20;

// A plain entry of `key` holding `dims` floats: header, key, then the Vector value (u32 variant
// 5, u64 count, count floats, u16 dims).
constexpr uint64_t kVectorOverhead = 4 + 8 + 2;
uint64_t plain_entry_size(std::string_view key, uint16_t dims) {
  // Example: key "v:a" (3 bytes) with 4 dims takes kHeaderSize + 3 + 14 + 16 bytes.
  return kHeaderSize + key.size() + kVectorOverhead + 4 * uint64_t{dims};
}

// The floats of a plain entry of `key` holding `dims` floats at the front of `bytes`, or NULL
// when the bytes hold anything else (flags, another key, kind or length).
const uint8_t* plain_floats(std::span<const uint8_t> bytes, std::string_view key, uint16_t dims) {
  const uint64_t size = plain_entry_size(key, dims);
  // A span too short for the whole entry is rejected before any header field is read.
  if (bytes.size() < size) return nullptr;
  const uint8_t* entry = bytes.data();
  // The header must give this key's length at offset 8, a value length matching the Vector
  // encoding at 10, and a zero flags byte at 14. Any other entry falls back to the database.
  if (load_le<uint16_t>(entry + 8) != key.size() || load_le<uint32_t>(entry + 10) != size - kHeaderSize - key.size() ||
      entry[14] != 0) {
    return nullptr;
  }
  if (std::memcmp(entry + kHeaderSize, key.data(), key.size()) != 0) return nullptr;
  const uint8_t* value = entry + kHeaderSize + key.size();
  // The value must be the Vector variant with a count equal to dims. The returned pointer skips
  // the 4-byte variant and the 8-byte count.
  if (load_le<uint32_t>(value) != static_cast<uint32_t>(Atom::Kind::Vector) || load_le<uint64_t>(value + 4) != dims) {
    return nullptr;
  }
  return value + 12;
}

// The database's file generation: it changes whenever the database reopened its file because a
// compaction (by any object of this process) replaced it. A database that does not report one
// has never replaced its file under its readers.
template <class Db>
uint64_t file_generation_of(const Db& db) {
  // The requires-expression picks the branch at compile time, so database types without
  // file_generation still compile and report 0.
  if constexpr (requires { db.file_generation(); }) {
    return db.file_generation();
  } else {
    return 0;
  }
}

}  // namespace

// The timer reads the member config_, which already holds the moved-in config, not the moved-from
// parameter.
VectorStore::VectorStore(std::string path, VectorConfig config, std::unique_ptr<VornDB> db)
    : config_(std::move(config)),
      path_(std::move(path)),
      db_(std::move(db)),
      checkpoint_timer_(config_.checkpoint_interval_secs) {}

Result<std::unique_ptr<VectorStore>> VectorStore::open(const std::string& path, VectorConfig config) {
  // Dimensions are checked before the database is opened.
  if (!valid_vector_dims(config.dims)) {
    return fail(VornError::invalid_dimensions(config.dims));
  }
  DbConfig db_config;
  // With these transforms off, entries are written in the plain layout that read_vector and
  // plain_floats parse straight from the log.
  db_config.enable_compression = false;
  db_config.enable_delta = false;
  db_config.sync_on_write = config.sync_on_write;
  VORN_ASSIGN_OR_RETURN(std::unique_ptr<VornDB> db, VornDB::with_config(path, db_config));

  std::unique_ptr<VectorStore> store(new VectorStore(path, std::move(config), std::move(db)));
  // If the path cannot be resolved, resolved_path_ stays empty and log_file never opens the log,
  // so every read goes through the database.
  if (Result<std::string> resolved = platform::canonical_path(path)) store->resolved_path_ = std::move(*resolved);
  // Recording the generation now lets follow_log tell later whether a compaction replaced the
  // file.
  store->log_generation_ = file_generation_of(*store->db_);
  store->keys_ = store->db_->keys();
  const std::string& prefix = store->config_.key_prefix;
  // Only keys under this store's prefix are kept, and positions follow the order in which
  // db_->keys() returned them.
  std::erase_if(store->keys_, [&](const std::string& k) { return !k.starts_with(prefix); });
  store->key_set_.reserve(store->keys_.size());
  store->offsets_.reserve(store->keys_.size());
  for (size_t i = 0; i < store->keys_.size(); ++i) {
    store->key_set_.emplace(store->keys_[i], i);
    // A key without a reported offset gets kNoOffset; read_vector and for_each_plain_entry then
    // leave it to the database.
    store->offsets_.push_back(store->db_->latest_offset(store->keys_[i]).value_or(kNoOffset));
  }

  const std::string side = hnsw_index_path(path);
  if (platform::path_exists(side)) {
    // The loaded graph is kept only when its node count equals the key count. Otherwise index_
    // stays null, and a later insert may rebuild it through auto_build_due.
    Result<std::unique_ptr<HnswIndex>> loaded =
        HnswIndex::load_validated(side, store->config_.dims, store->config_.metric);
    // A side file that cannot be used costs a rebuild, never the open.
    if (loaded && (*loaded)->size() == store->key_set_.size()) store->index_ = std::move(*loaded);
  }
  // Opening leaves nothing to save: dirty_ is cleared and the checkpoint clock starts now.
  store->dirty_ = false;
  store->checkpoint_timer_.restart();
  return store;
}

VectorStore::~VectorStore() {
  // Only a graph changed since its last save is written on destruction.
  if (!dirty_) return;
  try {
    // A failed save is only reported, and the catch swallows any exception, so destruction always
    // completes.
    Status saved = checkpoint_index();
    if (!saved) {
      std::fprintf(stderr, "Warning: Failed to save HNSW index on drop: %s\n", saved.error().message().c_str());
    }
  } catch (...) {
    // A destructor never throws; an internal failure was reported where it was raised.
  }
}

std::string VectorStore::hnsw_index_path(const std::string& path) { return vorn::hnsw_index_path(path); }

std::string_view VectorStore::user_key(std::string_view full_key) const {
  // A key without the prefix is returned unchanged.
  if (full_key.starts_with(config_.key_prefix)) full_key.remove_prefix(config_.key_prefix.size());
  return full_key;
}

bool VectorStore::auto_build_due() const {
  // Auto-building applies only in index_mode 0 with a nonzero threshold, once the key count
  // reaches it. With threshold 100, the 100th distinct key triggers a build.
  return index_ == nullptr && config_.index_mode == 0 && config_.index_threshold != 0 &&
         key_set_.size() >= config_.index_threshold;
}

bool VectorStore::graph_in_use() const {
  // The graph answers searches only under the same mode and threshold conditions. Below the
  // threshold a loaded graph is kept, but search() scans exactly.
  return config_.index_mode == 0 && index_ != nullptr && config_.index_threshold != 0 &&
         key_set_.size() >= config_.index_threshold;
}

Status VectorStore::timed_checkpoint() {
  // Saves only a dirty graph, and only when the timer says a checkpoint is due.
  if (!dirty_ || !checkpoint_timer_.due()) return {};
  return checkpoint_index();
}

Status VectorStore::insert(std::string_view key, std::span<const float> vector) {
  if (vector.size() != config_.dims) return fail(VornError::dimension_mismatch(config_.dims, low16(vector.size())));
  std::string full_key = config_.key_prefix;
  full_key += key;
  // The entry is appended to the database before any in-memory state changes, so a failed append
  // leaves keys_ and the graph untouched.
  VORN_ASSIGN_OR_RETURN(
      uint64_t offset,
      db_->append(full_key, Atom::from_vector(std::vector<float>(vector.begin(), vector.end()), config_.dims)));

  // note_append returns false for a key that already existed: its offset and row are updated, but
  // its graph node is not replaced.
  if (!note_append(full_key, offset, vector)) {
    // A present graph keeps the node with the old vector.
    if (index_ == nullptr && auto_build_due()) VORN_TRY(build_index());
    return timed_checkpoint();
  }
  if (index_ != nullptr) {
    // Only a new key reaches this point, so it is added to the graph as a fresh node, which leaves
    // the graph unsaved.
    index_->insert(full_key, vector);
    dirty_ = true;
  } else if (auto_build_due()) {
    VORN_TRY(build_index());
  }
  return timed_checkpoint();
}

bool VectorStore::note_append(const std::string& full_key, uint64_t offset, std::span<const float> vector) {
  // follow_log runs first, so positions and offsets refer to the current file before this append's
  // offset is recorded.
  follow_log();
  // try_emplace gives a new key the next position, keys_.size(); an existing key keeps its
  // position.
  auto [it, added] = key_set_.try_emplace(full_key, keys_.size());
  if (added) {
    keys_.push_back(full_key);
    offsets_.push_back(offset);
  } else {
    offsets_[it->second] = offset;
  }
  // The copied row is refreshed for new and existing keys alike.
  note_row(it->second, vector);
  return added;
}

void VectorStore::note_row(size_t position, std::span<const float> vector) {
  // Without a loaded copy there is nothing to update; a later scan that fits reloads the rows from
  // the log.
  if (!rows_loaded_) return;
  const size_t dims = config_.dims;
  // A new key can only sit at position row_loaded_.size(), because positions are handed out in
  // order and the copy covers every earlier key.
  if (position == row_loaded_.size()) {
    // Example: a budget of 64 MiB with 128 dims holds 131072 rows, so the key that would become
    // row 131072 drops the copy instead.
    if (row_loaded_.size() >= scan_rows_budget_ / sizeof(float) / dims) {
      drop_scan_rows();  // the store outgrew its copy: later scans read the log
      return;
    }
    rows_.resize(rows_.size() + dims);
    row_loaded_.push_back(0);
  }
  std::copy(vector.begin(), vector.end(), rows_.begin() + static_cast<ptrdiff_t>(position * dims));
  row_loaded_[position] = 1;
}

Result<uint64_t> VectorStore::append_batch(const std::vector<std::string>& keys,
                                           const std::vector<std::vector<float>>& vectors) {
  // Vectors before one with the wrong length stay appended when it fails, and added counts only
  // keys that were new.
  if (keys.size() != vectors.size()) return fail(VornError::shape_mismatch(vectors.size(), keys.size()));
  uint64_t added = 0;
  std::string full_key;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::vector<float>& v = vectors[i];
    if (v.size() != config_.dims) return fail(VornError::dimension_mismatch(config_.dims, low16(v.size())));
    // full_key is reused across iterations rather than rebuilt from scratch for each key.
    full_key.assign(config_.key_prefix);
    full_key += keys[i];
    VORN_ASSIGN_OR_RETURN(uint64_t offset, db_->append(full_key, Atom::from_vector(v, config_.dims)));
    if (note_append(full_key, offset, v)) ++added;
  }
  return added;
}

Result<uint64_t> VectorStore::insert_batch(const std::vector<std::string>& keys,
                                           const std::vector<std::vector<float>>& vectors) {
  const bool build_possible = index_ == nullptr && config_.index_mode == 0 && config_.index_threshold != 0;
  VORN_ASSIGN_OR_RETURN(uint64_t added, append_batch(keys, vectors));
  // Once the batch takes the key count to the threshold, a whole graph is built from every key.
  if (build_possible && key_set_.size() >= config_.index_threshold) VORN_TRY(build_index());
  VORN_TRY(timed_checkpoint());
  return added;
}

Result<uint64_t> VectorStore::insert_batch_fast(const std::vector<std::string>& keys,
                                                const std::vector<std::vector<float>>& vectors, bool build) {
  VORN_ASSIGN_OR_RETURN(uint64_t added, append_batch(keys, vectors));
  // No checkpoint is attempted here, and a build happens only when the caller asks for one and it
  // is due.
  if (build && auto_build_due()) VORN_TRY(build_index());
  return added;
}

Status VectorStore::build_index() {
  // catch_up comes first, so keys_ and offsets_ match the current file before every key is read.
  VORN_TRY(catch_up());
  const platform::File& log = log_file();
  // A log shorter than the database's write offset fails the build rather than producing a partial
  // graph.
  if (log.is_open()) VORN_TRY(check_log_length(log));
  auto graph = std::make_unique<HnswIndex>(config_.dims, config_.metric, HnswConfig{});
  std::vector<float> stored;
  for (size_t i = 0; i < keys_.size(); ++i) {
    VORN_ASSIGN_OR_RETURN(bool is_vector, read_vector(log, i, stored));
    // Keys whose value is no longer a vector are left out of the graph.
    if (is_vector) graph->insert_exact(keys_[i], stored);
  }
  // The graph is saved before it replaces index_, so a failed save keeps the old graph and dirty_
  // as they were.
  VORN_TRY(graph->save(hnsw_index_path(path_), path_));
  index_ = std::move(graph);
  dirty_ = false;
  checkpoint_timer_.restart();
  return {};
}

Result<std::vector<vector::SearchResult>> VectorStore::search(std::span<const float> query, size_t k) {
  if (query.size() != config_.dims) return fail(VornError::dimension_mismatch(config_.dims, low16(query.size())));
  // With no graph in use, whether below the threshold or in another mode, the search is exact.
  if (!graph_in_use()) return search_brute_force(query, k);
  VORN_TRY(catch_up());
  const platform::File& log = log_file();
  std::vector<vector::SearchResult> out;
  for (auto& [full_key, dist] : index_->search(query, k)) {
    std::vector<float> stored;
    auto it = key_set_.find(full_key);
    // A graph key missing from key_set_ is read through the database. A hit whose key no longer
    // holds a vector is dropped, so fewer than k results can come back.
    VORN_ASSIGN_OR_RETURN(bool is_vector, it != key_set_.end() ? read_vector(log, it->second, stored)
                                                                : read_from_database(full_key, stored));
    if (is_vector) out.push_back({std::string(user_key(full_key)), std::move(stored), dist});
  }
  return out;
}

Result<std::vector<vector::SearchResult>> VectorStore::search_brute_force(std::span<const float> query, size_t k) {
  std::vector<vector::SearchResult> out;
  // Zero k or no keys returns an empty result without touching the database.
  if (k == 0 || keys_.empty()) return out;
  VORN_TRY(catch_up());
  const platform::File& log = log_file();
  const size_t dims = config_.dims;
  // rows_fit compares the key count with the number of rows the budget holds, the same bound
  // note_row applies.
  const bool rows_fit = keys_.size() <= scan_rows_budget_ / sizeof(float) / dims;
  // A fitting store loads its copy once, and later scans reuse it while note_row keeps it current.
  if (!rows_loaded_ && rows_fit) {
    VORN_TRY(load_scan_rows(log));
  } else if (log.is_open()) {
    VORN_TRY(check_log_length(log));
  }

  // Loaded rows are scored in place, kScanBlock at a time; without rows (a store too large to
  // copy) the log is read in blocks and each vector copied out for scoring. A key whose entry
  // the store did not write is read through the database and scored alone (distance() reads
  // only the common length). All give distance()'s bits.
  ExactScan<ScanOrder::Numeric> scan(config_.metric, query, k, keys_.size());
  // A query of another length (search() refuses one; a direct caller may not) is scored key by
  // key over the common length.
  const bool whole_rows = query.size() == dims;
  std::vector<float> single;
  if (rows_loaded_ && whole_rows) {
    for (size_t i = 0; i < keys_.size(); ++i) {
      if (row_loaded_[i]) {
        // Loaded rows are scored in place, by position.
        scan.add(rows_.data() + i * dims, i);
        continue;
      }
      VORN_ASSIGN_OR_RETURN(bool is_vector, read_vector(log, i, single));
      // A key whose row was not loaded is read on its own, through the database when its entry is
      // not plain.
      if (is_vector) scan.add_score(distance(config_.metric, query, single), i);
    }
  } else {
    // scored marks the positions taken in the log pass, so the loop below reads only the rest.
    std::vector<uint8_t> scored(keys_.size(), 0);
    if (log.is_open() && whole_rows) {
      VORN_TRY(for_each_plain_entry(log, [&](size_t i, const uint8_t* floats) {
        float* slot = scan.slot();
        std::memcpy(slot, floats, dims * sizeof(float));
        scan.add(slot, i);
        scored[i] = 1;
      }));
    }
    for (size_t i = 0; i < keys_.size(); ++i) {
      if (scored[i]) continue;
      VORN_ASSIGN_OR_RETURN(bool is_vector, read_vector(log, i, single));
      if (is_vector) scan.add_score(distance(config_.metric, query, single), i);
    }
  }

  // Hits are turned into results in take_sorted's order. A copied row is used when present,
  // otherwise the vector is read again, and a key that no longer holds a vector is dropped.
  const std::vector<ScanHit> best = scan.take_sorted();
  out.reserve(best.size());
  for (const ScanHit& hit : best) {
    std::vector<float> stored;
    if (rows_loaded_ && row_loaded_[hit.position]) {
      const float* row = rows_.data() + hit.position * dims;
      out.push_back({std::string(user_key(keys_[hit.position])), std::vector<float>(row, row + dims), hit.score});
      continue;
    }
    VORN_ASSIGN_OR_RETURN(bool is_vector, read_vector(log, hit.position, stored));
    if (is_vector) out.push_back({std::string(user_key(keys_[hit.position])), std::move(stored), hit.score});
  }
  return out;
}

const platform::File& VectorStore::log_file() {
  // The log is opened only on first use, and only when the path resolved. A failed open leaves
  // log_ closed, and readers then fall back to the database.
  if (!log_.is_open() && !resolved_path_.empty()) {
    Result<platform::File> log = platform::File::open(resolved_path_, platform::OpenMode::ReadOnly);
    if (log) log_ = std::move(*log);
  }
  return log_;
}

void VectorStore::follow_log() {
  const uint64_t generation = file_generation_of(*db_);
  // The same generation means the offsets are current, so nothing is done.
  if (generation == log_generation_) return;
  // A replaced file has new offsets for every key, so all of them are looked up again. The copied
  // rows, loaded from the old file, are discarded.
  for (size_t i = 0; i < keys_.size(); ++i) offsets_[i] = db_->latest_offset(keys_[i]).value_or(kNoOffset);
  drop_scan_rows();
  log_.close();  // it still names the replaced file
  log_generation_ = generation;
}

Status VectorStore::catch_up() {
  // refresh runs before follow_log, so a generation change it picks up is acted on in the same
  // call.
  VORN_TRY(db_->refresh());
  follow_log();
  return {};
}

Status VectorStore::check_log_length(const platform::File& log) const {
  VORN_ASSIGN_OR_RETURN(uint64_t length, log.size());
  // A file shorter than the write offset cannot hold every entry at its recorded offset.
  if (length < db_->write_offset()) return fail(VornError::io("log file is shorter than its entries"));
  return {};
}

Result<bool> VectorStore::read_vector(const platform::File& log, size_t position, std::vector<float>& out) {
  const std::string& full_key = keys_[position];
  const uint64_t offset = offsets_[position];
  const uint64_t size = plain_entry_size(full_key, config_.dims);
  const uint64_t end = db_->write_offset();
  // The log is read only when a plain-sized entry lies wholly below the write offset. Writing the
  // test as size <= end - offset avoids overflowing offset + size.
  if (log.is_open() && offset != kNoOffset && offset <= end && size <= end - offset) {
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    VORN_ASSIGN_OR_RETURN(size_t got, log.read_at(offset, bytes.data(), bytes.size()));
    // A short read of a range below the write offset is an error, not a fallback.
    if (got < bytes.size()) return fail(VornError::io("log file is shorter than its entries"));
    // Any other layout at the offset is read through the database, which decodes it.
    if (const uint8_t* floats = plain_floats(bytes, full_key, config_.dims)) {
      out.resize(config_.dims);
      std::memcpy(out.data(), floats, out.size() * sizeof(float));
      return true;
    }
  }
  return read_from_database(full_key, out);
}

Result<bool> VectorStore::read_from_database(const std::string& full_key, std::vector<float>& out) {
  VORN_ASSIGN_OR_RETURN(std::optional<Atom> value, db_->get(full_key));
  // Missing keys and non-vector values both give false, so callers skip them.
  if (!value || !value->is_vector()) return false;
  out = std::move(value->as_vector().data);
  return true;
}

template <class Fn>
Status VectorStore::for_each_plain_entry(const platform::File& log, Fn&& fn) {
  VORN_TRY(check_log_length(log));
  const size_t n = keys_.size();
  // Entries in file order, so the blocks are read front to back once.
  std::vector<size_t> order;
  order.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // Keys without a recorded offset cannot be located in the log.
    if (offsets_[i] != kNoOffset) order.push_back(i);
  }
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return offsets_[a] < offsets_[b]; });
  const uint64_t end = db_->write_offset();
  std::vector<uint8_t> block;
  uint64_t block_start = 0;
  for (size_t i : order) {
    const uint64_t offset = offsets_[i];
    const uint64_t size = plain_entry_size(keys_[i], config_.dims);
    if (offset > end || size > end - offset) continue;  // not a plain entry of this store
    // A new block is read when the entry starts before the current block, starts past its end or
    // runs past its end. Each check is written so that the unsigned subtractions cannot wrap.
    if (offset < block_start || offset - block_start > block.size() || size > block.size() - (offset - block_start)) {
      // A block holds kReadBlock bytes or the entry's size, whichever is larger, but never runs
      // past the write offset. Example: an entry starting 100 bytes before the write offset reads
      // 100 bytes.
      const uint64_t want = std::min<uint64_t>(std::max<uint64_t>(kReadBlock, size), end - offset);
      block.resize(static_cast<size_t>(want));
      VORN_ASSIGN_OR_RETURN(size_t got, log.read_at(offset, block.data(), block.size()));
      if (got < block.size()) return fail(VornError::io("log file is shorter than its entries"));
      block_start = offset;
    }
    const std::span<const uint8_t> bytes(block.data() + (offset - block_start), static_cast<size_t>(size));
    if (const uint8_t* floats = plain_floats(bytes, keys_[i], config_.dims)) fn(i, floats);
  }
  return {};
}

Status VectorStore::load_scan_rows(const platform::File& log) {
  const size_t dims = config_.dims;
  const size_t n = keys_.size();
  // Rows start zero-filled for every key; loaded marks which rows hold real floats.
  std::vector<float> rows(n * dims);
  std::vector<uint8_t> loaded(n, 0);
  // Without the file nothing is loaded: the scan reads every key through the database.
  if (log.is_open()) {
    VORN_TRY(for_each_plain_entry(log, [&](size_t i, const uint8_t* floats) {
      std::memcpy(rows.data() + i * dims, floats, dims * sizeof(float));
      loaded[i] = 1;
    }));
  }
  // The copy is installed only after the whole pass succeeded, so a failed read leaves
  // rows_loaded_ false.
  rows_ = std::move(rows);
  row_loaded_ = std::move(loaded);
  rows_loaded_ = true;
  return {};
}

void VectorStore::drop_scan_rows() noexcept {
  rows_loaded_ = false;
  rows_ = {};
  row_loaded_ = {};
}

Status VectorStore::checkpoint_index() {
  // A clean store is left alone.
  if (!dirty_) return {};
  // Without a graph there is nothing to write, but the flag and the timer are still reset.
  if (index_ != nullptr) VORN_TRY(index_->save(hnsw_index_path(path_), path_));
  dirty_ = false;
  checkpoint_timer_.restart();
  return {};
}

}  // namespace vorn
