#include "vector/vector_store.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/path.h"
#include "util/top_k.h"

namespace vorn {
namespace {

constexpr uint64_t kNanosPerSecond = 1'000'000'000;

uint16_t low16(size_t n) { return static_cast<uint16_t>(n); }

static_assert(std::endian::native == std::endian::little, "stored floats are copied as they lie in the log");

template <class T>
T load_le(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Vectors scored together through distance_many, one per SIMD lane.
constexpr size_t kScanBlock = 16;

// The exact search's order: ascending score, every NaN after every number, ties (and NaNs among
// themselves) in list order. Comparing (score class, position) is a strict weak order.
struct Scored {
  float score;
  size_t position;
};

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
  // Taken now, so a later change of the current directory cannot point the scans elsewhere.
  if (Result<std::string> resolved = platform::canonical_path(path)) store->resolved_path_ = std::move(*resolved);
  store->keys_ = store->db_->keys();
  const std::string& prefix = store->config_.key_prefix;
  std::erase_if(store->keys_, [&](const std::string& k) { return !k.starts_with(prefix); });
  store->key_set_.reserve(store->keys_.size());
  store->offsets_.reserve(store->keys_.size());
  for (size_t i = 0; i < store->keys_.size(); ++i) {
    store->key_set_.emplace(store->keys_[i], i);
    store->offsets_.push_back(store->db_->latest_offset(store->keys_[i]).value_or(kNoOffset));
  }

  const std::string side = hnsw_index_path(path);
  if (platform::path_exists(side)) {
    Result<std::unique_ptr<HnswIndex>> loaded =
        HnswIndex::load_validated(side, store->config_.dims, store->config_.metric);
    // A side file that cannot be used costs a rebuild, never the open.
    if (loaded && (*loaded)->size() == store->key_set_.size()) store->index_ = std::move(*loaded);
  }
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
  return index_ == nullptr && config_.index_mode == 0 && config_.index_threshold != 0 &&
         key_set_.size() >= config_.index_threshold;
}

bool VectorStore::graph_in_use() const {
  return config_.index_mode == 0 && index_ != nullptr && config_.index_threshold != 0 &&
         key_set_.size() >= config_.index_threshold;
}

Status VectorStore::timed_checkpoint() {
  if (!dirty_ || config_.checkpoint_interval_secs == 0) return {};
  const uint64_t now = platform::monotonic_nanos();
  const uint64_t elapsed = now >= last_checkpoint_ns_ ? now - last_checkpoint_ns_ : 0;
  if (elapsed < checkpoint_interval_ns_) return {};
  return checkpoint_index();
}

Status VectorStore::insert(std::string_view key, std::span<const float> vector) {
  if (vector.size() != config_.dims) return fail(VornError::dimension_mismatch(config_.dims, low16(vector.size())));
  std::string full_key = config_.key_prefix;
  full_key += key;
  release_log_view();
  VORN_ASSIGN_OR_RETURN(
      uint64_t offset,
      db_->append(full_key, Atom::from_vector(std::vector<float>(vector.begin(), vector.end()), config_.dims)));

  if (!note_append(full_key, offset)) {
    // A present graph keeps the node with the old vector.
    if (index_ == nullptr && auto_build_due()) VORN_TRY(build_index());
    return timed_checkpoint();
  }
  if (index_ != nullptr) {
    index_->insert(full_key, vector);
    dirty_ = true;
  } else if (auto_build_due()) {
    VORN_TRY(build_index());
  }
  return timed_checkpoint();
}

bool VectorStore::note_append(const std::string& full_key, uint64_t offset) {
  auto [it, added] = key_set_.try_emplace(full_key, keys_.size());
  if (!added) {
    offsets_[it->second] = offset;
    return false;
  }
  keys_.push_back(full_key);
  offsets_.push_back(offset);
  return true;
}

Result<uint64_t> VectorStore::append_batch(const std::vector<std::string>& keys,
                                           const std::vector<std::vector<float>>& vectors) {
  if (keys.size() != vectors.size()) return fail(VornError::shape_mismatch(vectors.size(), keys.size()));
  uint64_t added = 0;
  std::string full_key;
  release_log_view();
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::vector<float>& v = vectors[i];
    if (v.size() != config_.dims) return fail(VornError::dimension_mismatch(config_.dims, low16(v.size())));
    full_key.assign(config_.key_prefix);
    full_key += keys[i];
    VORN_ASSIGN_OR_RETURN(uint64_t offset, db_->append(full_key, Atom::from_vector(v, config_.dims)));
    if (note_append(full_key, offset)) ++added;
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
  VORN_ASSIGN_OR_RETURN(uint64_t added, append_batch(keys, vectors));
  if (build && auto_build_due()) VORN_TRY(build_index());
  return added;
}

Status VectorStore::build_index() {
  auto graph = std::make_unique<HnswIndex>(config_.dims, config_.metric, HnswConfig{});
  std::vector<float> stored;
  for (const std::string& full_key : keys_) {
    VORN_ASSIGN_OR_RETURN(bool is_vector, read_vector(full_key, stored));
    if (is_vector) graph->insert_exact(full_key, stored);
  }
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
  for (auto& [full_key, dist] : index_->search(query, k)) {
    std::vector<float> stored;
    VORN_ASSIGN_OR_RETURN(bool is_vector, read_vector(full_key, stored));
    if (is_vector) out.push_back({std::string(user_key(full_key)), std::move(stored), dist});
  }
  return out;
}

Result<std::vector<vector::SearchResult>> VectorStore::search_brute_force(std::span<const float> query, size_t k) {
  std::vector<vector::SearchResult> out;
  if (k == 0 || keys_.empty()) return out;
  const size_t qn = query.size();
  const platform::MappedFile* view = log_view();

  TopK<Scored, decltype(&scored_before)> top(k, &scored_before, keys_.size());
  auto offer = [&](float score, size_t position) { top.offer(Scored{score, position}); };

  // Vectors of at least the query's length are copied into a block and scored kScanBlock at a
  // time; others (shorter, or read through get()) are scored one by one. Both give distance()'s bits.
  std::vector<float> block(kScanBlock * qn);
  const float* lanes[kScanBlock];
  size_t positions[kScanBlock];
  float scores[kScanBlock];
  size_t filled = 0;
  auto score_block = [&] {
    distance_many(config_.metric, query, qn, lanes, filled, scores);
    for (size_t j = 0; j < filled; ++j) offer(scores[j], positions[j]);
    filled = 0;
  };
  std::vector<float> single;
  for (size_t i = 0; i < keys_.size(); ++i) {
    const std::string& full_key = keys_[i];
    std::optional<PlainVector> plain;
    if (view != nullptr && offsets_[i] != kNoOffset) plain = plain_vector_at(*view, full_key, offsets_[i]);
    if (plain && qn > 0 && plain->count >= qn) {
      float* slot = block.data() + filled * qn;
      std::memcpy(slot, plain->floats, qn * sizeof(float));
      lanes[filled] = slot;
      positions[filled] = i;
      if (++filled == kScanBlock) score_block();
      continue;
    }
    if (plain) {
      single.resize(static_cast<size_t>(plain->count));
      if (!single.empty()) std::memcpy(single.data(), plain->floats, single.size() * sizeof(float));
    } else {
      VORN_ASSIGN_OR_RETURN(bool is_vector, read_vector(full_key, single));
      if (!is_vector) continue;
    }
    offer(distance(config_.metric, query, single), i);
  }
  if (filled > 0) score_block();

  const std::vector<Scored> best = top.take_sorted();
  out.reserve(best.size());
  for (const Scored& s : best) {
    const std::string& full_key = keys_[s.position];
    std::vector<float> stored;
    VORN_ASSIGN_OR_RETURN(bool is_vector, read_vector(full_key, stored));
    if (is_vector) out.push_back({std::string(user_key(full_key)), std::move(stored), s.score});
  }
  return out;
}

const platform::MappedFile* VectorStore::log_view() {
  const uint64_t written = db_->write_offset();
  if (log_map_.is_open() && log_map_.size() >= written) return &log_map_;
  release_log_view();
  if (resolved_path_.empty() || written == 0) return nullptr;
  Result<platform::MappedFile> mapped =
      platform::MappedFile::open(resolved_path_, platform::OpenMode::ReadOnly, platform::MapAccess::ReadOnly);
  if (!mapped || mapped->size() < written) return nullptr;
  log_map_ = std::move(*mapped);
  return &log_map_;
}

void VectorStore::release_log_view() noexcept { log_map_.close(); }

std::optional<VectorStore::PlainVector> VectorStore::plain_vector_at(const platform::MappedFile& view,
                                                                     std::string_view full_key, uint64_t offset) {
  // Entry: u64 timestamp, u16 key_len, u32 val_len, u8 flags, key, value. A Vector value:
  // u32 variant 5, u64 count, count floats, u16 dims.
  constexpr uint64_t kVectorOverhead = 4 + 8 + 2;
  const uint64_t size = view.size();
  if (view.data() == nullptr || offset > size || size - offset < kHeaderSize) return std::nullopt;
  const uint8_t* entry = view.data() + offset;
  const uint64_t key_len = load_le<uint16_t>(entry + 8);
  const uint64_t val_len = load_le<uint32_t>(entry + 10);
  const uint8_t flags = entry[14];
  const uint64_t rest = size - offset - kHeaderSize;
  if (flags != 0 || key_len != full_key.size() || key_len > rest || val_len > rest - key_len) return std::nullopt;
  if (std::memcmp(entry + kHeaderSize, full_key.data(), key_len) != 0) return std::nullopt;
  const uint8_t* value = entry + kHeaderSize + key_len;
  if (val_len < kVectorOverhead || load_le<uint32_t>(value) != static_cast<uint32_t>(Atom::Kind::Vector)) {
    return std::nullopt;
  }
  const uint64_t count = load_le<uint64_t>(value + 4);
  if (count != (val_len - kVectorOverhead) / 4 || count * 4 + kVectorOverhead != val_len) return std::nullopt;
  return PlainVector{value + 12, count};
}

Result<bool> VectorStore::read_vector(const std::string& full_key, std::vector<float>& out) {
  const std::optional<uint64_t> offset = db_->latest_offset(full_key);
  if (!offset) return false;
  if (const platform::MappedFile* view = log_view()) {
    if (std::optional<PlainVector> plain = plain_vector_at(*view, full_key, *offset)) {
      out.resize(static_cast<size_t>(plain->count));
      if (!out.empty()) std::memcpy(out.data(), plain->floats, out.size() * sizeof(float));
      return true;
    }
  }
  VORN_ASSIGN_OR_RETURN(std::optional<Atom> value, db_->get(full_key));
  if (!value || !value->is_vector()) return false;
  out = std::move(value->as_vector().data);
  return true;
}

Status VectorStore::checkpoint_index() {
  if (!dirty_) return {};
  if (index_ != nullptr) VORN_TRY(index_->save(hnsw_index_path(path_)));
  dirty_ = false;
  last_checkpoint_ns_ = platform::monotonic_nanos();
  return {};
}

}  // namespace vorn
