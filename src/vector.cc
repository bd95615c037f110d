/*
 * Stores dense vectors as log entries under a key prefix, keeps the prefixed keys in a list and a
 * set, and answers nearest-neighbour queries by exact scan or through an HNSW graph saved in a
 * side file. The graph is built once the key count reaches the threshold. dirty_ marks the graph
 * as changed since its last save, and the save happens on a timer, at checkpoint or on
 * destruction.
 */
#include "vector.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "platform/clock.h"
#include "platform/file.h"

namespace vorn {
namespace {

constexpr uint64_t kNanosPerSecond = 1'000'000'000;

// Narrows a length to its low 16 bits for the mismatch error (65,600 becomes 64).
uint16_t low16(size_t n) { return static_cast<uint16_t>(n); }

// The exact search's order: ascending score, every NaN after every number, ties (and NaNs among
// themselves) in list order. Comparing (score class, position) is a strict weak order.
struct Scored {
  float score;
  size_t position;
};

// A number ranks before any NaN, because a NaN against a number returns b_nan, which is false. Two
// numbers compare by score, and equal scores or two NaNs fall back to list position.
bool scored_before(const Scored& a, const Scored& b) {
  const bool a_nan = std::isnan(a.score);
  const bool b_nan = std::isnan(b.score);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan) {
    if (a.score < b.score) return true;
    if (b.score < a.score) return false;
  }
  return a.position < b.position;
}

}  // namespace

VectorStore::VectorStore(std::string path, VectorConfig config, std::unique_ptr<VornDB> db)
    : config_(std::move(config)), path_(std::move(path)), db_(std::move(db)) {
  last_checkpoint_ns_ = platform::monotonic_nanos();
  // Converts seconds to nanoseconds, saturating at UINT64_MAX instead of wrapping; 30 seconds
  // become 30,000,000,000.
  checkpoint_interval_ns_ = config_.checkpoint_interval_secs > UINT64_MAX / kNanosPerSecond
                                ? UINT64_MAX
                                : config_.checkpoint_interval_secs * kNanosPerSecond;
}

Result<std::unique_ptr<VectorStore>> VectorStore::open(const std::string& path, VectorConfig config) {
  if (config.dims < kMinVectorDims || config.dims > kMaxVectorDims) {
    return fail(VornError::invalid_dimensions(config.dims));
  }
  DbConfig db_config;
  db_config.enable_compression = false;
  db_config.enable_delta = false;
  db_config.sync_on_write = config.sync_on_write;
  VORN_ASSIGN_OR_RETURN(std::unique_ptr<VornDB> db, VornDB::with_config(path, db_config));

  std::unique_ptr<VectorStore> store(new VectorStore(path, std::move(config), std::move(db)));
  store->keys_ = store->db_->keys();
  const std::string& prefix = store->config_.key_prefix;
  // Only keys that start with the store's prefix belong to it; an empty prefix keeps them all.
  std::erase_if(store->keys_, [&](const std::string& k) { return !k.starts_with(prefix); });
  store->key_set_.reserve(store->keys_.size());
  store->key_set_.insert(store->keys_.begin(), store->keys_.end());

  const std::string side = hnsw_index_path(path);
  if (platform::path_exists(side)) {
    // A graph whose node count differs from the key count is dropped, leaving index_ null so the
    // threshold rule can build it anew.
    Result<std::unique_ptr<HnswIndex>> loaded =
        HnswIndex::load_validated(side, store->config_.dims, store->config_.metric);
    // A side file that cannot be used costs a rebuild, never the open.
    if (loaded && (*loaded)->size() == store->key_set_.size()) store->index_ = std::move(*loaded);
  }
  // Opening leaves nothing unsaved and restarts the timer, so a loaded graph is not written back
  // at once.
  store->dirty_ = false;
  store->last_checkpoint_ns_ = platform::monotonic_nanos();
  return store;
}

VectorStore::~VectorStore() {
  if (!dirty_) return;
  try {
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
  if (full_key.starts_with(config_.key_prefix)) full_key.remove_prefix(config_.key_prefix.size());
  return full_key;
}

bool VectorStore::auto_build_due() const {
  // Automatic building needs index mode 0 and a nonzero threshold; threshold 0 disables the graph
  // altogether.
  return index_ == nullptr && config_.index_mode == 0 && config_.index_threshold != 0 &&
         key_set_.size() >= config_.index_threshold;
}

bool VectorStore::graph_in_use() const {
  // Below the threshold the exact scan is used, even when a graph is loaded.
  return config_.index_mode == 0 && index_ != nullptr && config_.index_threshold != 0 &&
         key_set_.size() >= config_.index_threshold;
}

Status VectorStore::timed_checkpoint() {
  if (!dirty_ || config_.checkpoint_interval_secs == 0) return {};
  const uint64_t now = platform::monotonic_nanos();
  // A clock reading earlier than the last checkpoint counts as zero elapsed rather than wrapping.
  const uint64_t elapsed = now >= last_checkpoint_ns_ ? now - last_checkpoint_ns_ : 0;
  if (elapsed < checkpoint_interval_ns_) return {};
  return checkpoint_index();
}

Status VectorStore::insert(std::string_view key, std::span<const float> vector) {
  if (vector.size() != config_.dims) return fail(VornError::dimension_mismatch(config_.dims, low16(vector.size())));
  std::string full_key = config_.key_prefix;
  full_key += key;
  // The log is written before any in-memory state, so a failed append leaves the key list, set and
  // graph untouched.
  VORN_TRY(db_->append(full_key, Atom::from_vector(std::vector<float>(vector.begin(), vector.end()), config_.dims)));

  // Rewriting a present key changes only the log: the graph keeps scoring the old vector, while
  // search returns the new one read from the log.
  if (key_set_.contains(full_key)) {
    // A present graph keeps the node with the old vector.
    if (index_ == nullptr && auto_build_due()) VORN_TRY(build_index());
    return timed_checkpoint();
  }
  key_set_.insert(full_key);
  keys_.push_back(full_key);
  // A new key joins the graph directly and marks it unsaved; without a graph it may trigger a full
  // build.
  if (index_ != nullptr) {
    index_->insert(full_key, vector);
    dirty_ = true;
  } else if (auto_build_due()) {
    VORN_TRY(build_index());
  }
  return timed_checkpoint();
}

Result<uint64_t> VectorStore::append_batch(const std::vector<std::string>& keys,
                                           const std::vector<std::vector<float>>& vectors) {
  if (keys.size() != vectors.size()) return fail(VornError::shape_mismatch(vectors.size(), keys.size()));
  uint64_t added = 0;
  std::string full_key;
  // Each pair is checked as it comes, so a dimension or append failure returns after the earlier
  // pairs are already in the log and the key set.
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::vector<float>& v = vectors[i];
    if (v.size() != config_.dims) return fail(VornError::dimension_mismatch(config_.dims, low16(v.size())));
    full_key.assign(config_.key_prefix);
    full_key += keys[i];
    VORN_TRY(db_->append(full_key, Atom::from_vector(v, config_.dims)));
    // Only keys not seen before are listed and counted, so a key repeated in the batch counts
    // once.
    if (key_set_.insert(full_key).second) {
      keys_.push_back(full_key);
      ++added;
    }
  }
  return added;
}

Result<uint64_t> VectorStore::insert_batch(const std::vector<std::string>& keys,
                                           const std::vector<std::vector<float>>& vectors) {
  const bool build_possible = index_ == nullptr && config_.index_mode == 0 && config_.index_threshold != 0;
  VORN_ASSIGN_OR_RETURN(uint64_t added, append_batch(keys, vectors));
  if (build_possible && key_set_.size() >= config_.index_threshold) VORN_TRY(build_index());
  VORN_TRY(timed_checkpoint());
  return added;
}

Result<uint64_t> VectorStore::insert_batch_fast(const std::vector<std::string>& keys,
                                                const std::vector<std::vector<float>>& vectors, bool build) {
  // Unlike insert_batch, no timed checkpoint runs, and the threshold build happens only when
  // `build` is set.
  VORN_ASSIGN_OR_RETURN(uint64_t added, append_batch(keys, vectors));
  if (build && auto_build_due()) VORN_TRY(build_index());
  return added;
}

Status VectorStore::build_index() {
  auto graph = std::make_unique<HnswIndex>(config_.dims, config_.metric, HnswConfig{});
  // Works on a copy of the key list; keys whose value is missing or not a vector are left out of
  // the graph.
  const std::vector<std::string> listed = keys_;
  for (const std::string& full_key : listed) {
    VORN_ASSIGN_OR_RETURN(std::optional<Atom> value, db_->get(full_key));
    if (!value || !value->is_vector()) continue;
    graph->insert_exact(full_key, value->as_vector().data);
  }
  // The graph replaces index_ only after its side file is saved; a failed save keeps the previous
  // index_ and state.
  VORN_TRY(graph->save(hnsw_index_path(path_)));
  index_ = std::move(graph);
  dirty_ = false;
  last_checkpoint_ns_ = platform::monotonic_nanos();
  return {};
}

Result<std::vector<vector::SearchResult>> VectorStore::search(std::span<const float> query, size_t k) {
  if (query.size() != config_.dims) return fail(VornError::dimension_mismatch(config_.dims, low16(query.size())));
  if (!graph_in_use()) return search_brute_force(query, k);
  std::vector<vector::SearchResult> out;
  // Graph hits whose log value is gone or no longer a vector are skipped, so fewer than k results
  // may come back.
  for (auto& [full_key, dist] : index_->search(query, k)) {
    VORN_ASSIGN_OR_RETURN(std::optional<Atom> value, db_->get(full_key));
    if (!value || !value->is_vector()) continue;
    out.push_back({std::string(user_key(full_key)), std::move(value->as_vector().data), dist});
  }
  return out;
}

Result<std::vector<vector::SearchResult>> VectorStore::search_brute_force(std::span<const float> query, size_t k) {
  // Scores every listed key, sorts the positions with scored_before and moves out the first min(k,
  // count); k of 0 gives an empty list.
  const std::vector<std::string> listed = keys_;
  std::vector<vector::SearchResult> collected;
  std::vector<Scored> order;
  for (const std::string& full_key : listed) {
    VORN_ASSIGN_OR_RETURN(std::optional<Atom> value, db_->get(full_key));
    if (!value || !value->is_vector()) continue;
    const float score = distance(config_.metric, query, value->as_vector().data);
    order.push_back({score, collected.size()});
    collected.push_back({std::string(user_key(full_key)), std::move(value->as_vector().data), score});
  }
  std::sort(order.begin(), order.end(), scored_before);
  std::vector<vector::SearchResult> out;
  const size_t n = std::min(k, order.size());
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(std::move(collected[order[i].position]));
  return out;
}

Status VectorStore::checkpoint_index() {
  if (!dirty_) return {};
  if (index_ != nullptr) VORN_TRY(index_->save(hnsw_index_path(path_)));
  dirty_ = false;
  last_checkpoint_ns_ = platform::monotonic_nanos();
  return {};
}

}  // namespace vorn
