#include "vector/mmap_vector.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/clock.h"
#include "platform/file.h"
#include "util/top_k.h"

namespace vorn {
namespace {

constexpr uint64_t kNanosPerSecond = 1'000'000'000;

uint16_t low16(size_t n) { return static_cast<uint16_t>(n); }

// Vectors scored together through distance_many_unaligned, one per SIMD lane. Wider batches
// measured slower here: each lane is a separate stream of reads through the mapping.
constexpr size_t kScanBlock = 16;
// How far past a block the exact scan asks for bytes ahead of use: about one block of entries of
// 128 floats, so that a block's bytes arrive while the block before it is scored (measured
// best among 4, 8 and 16 KiB).
constexpr size_t kPrefetchDistance = 8192;

// The exact search's order: ascending score in the IEEE 754 total order (-0.0 before +0.0),
// every NaN after every number, ties (and NaNs among themselves) in scan order.
struct Scored {
  int32_t order;  // total-order key of a number; unused for a NaN
  bool nan;
  size_t position;
  float score;
};

Scored scored(float score, size_t position) {
  int32_t bits = std::bit_cast<int32_t>(score);
  // Negative floats order backwards by their bits: flip all but the sign bit.
  bits ^= static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
  return {bits, std::isnan(score), position, score};
}

// A type, not a function pointer, so that the heap's comparisons inline.
struct ScoredBefore {
  bool operator()(const Scored& a, const Scored& b) const {
    if (a.nan != b.nan) return b.nan;
    if (!a.nan && a.order != b.order) return a.order < b.order;
    return a.position < b.position;
  }
};

}  // namespace

MmapVectorStore::MmapVectorStore(std::string path, MmapVectorConfig config, MmapVectorFile file)
    : path_(std::move(path)), config_(std::move(config)), file_(std::move(file)) {
  last_checkpoint_ns_ = platform::monotonic_nanos();
  checkpoint_interval_ns_ = config_.checkpoint_interval_secs > UINT64_MAX / kNanosPerSecond
                                ? UINT64_MAX
                                : config_.checkpoint_interval_secs * kNanosPerSecond;
}

Result<std::unique_ptr<MmapVectorStore>> MmapVectorStore::create(const std::string& path, MmapVectorConfig config) {
  if (config.dims < 64 || config.dims > 8192) return fail(VornError::invalid_dimensions(config.dims));
  MmapVectorFile::Listing listing;
  VORN_ASSIGN_OR_RETURN(MmapVectorFile file,
                        MmapVectorFile::open(path, config.dims, config.metric, config.initial_capacity, &listing));
  std::unique_ptr<MmapVectorStore> store(new MmapVectorStore(path, std::move(config), std::move(file)));
  store->key_offsets_.reserve(listing.entries.size());
  // A repeated key (never written by the store) keeps its later entry.
  for (MmapVectorFile::Entry& e : listing.entries) store->key_offsets_.insert_or_assign(std::move(e.key), e.offset);
  store->scan_offsets_.reserve(store->key_offsets_.size());
  for (const auto& [key, offset] : store->key_offsets_) store->scan_offsets_.push_back(offset);
  std::sort(store->scan_offsets_.begin(), store->scan_offsets_.end());
  store->write_offset_.store(listing.write_offset);
  store->vector_count_.store(listing.vector_count);
  store->try_load_hnsw_index();
  store->dirty_ = false;
  store->last_checkpoint_ns_ = platform::monotonic_nanos();
  return store;
}

MmapVectorStore::~MmapVectorStore() {
  try {
    Status saved = checkpoint();
    if (!saved) {
      std::fprintf(stderr, "Warning: Failed to checkpoint MmapVectorStore on drop: %s\n",
                   saved.error().message().c_str());
    }
  } catch (...) {
    // A destructor never throws; an internal failure was reported where it was raised.
  }
  file_.close();
}

void MmapVectorStore::try_load_hnsw_index() {
  const std::string side = hnsw_index_path();
  if (!platform::path_exists(side)) return;
  Result<std::unique_ptr<HnswIndex>> loaded = HnswIndex::load_validated(side, config_.dims, config_.metric);
  // A side file that cannot be used costs a rebuild, never the open.
  if (loaded && (*loaded)->size() == key_offsets_.size()) index_ = std::move(*loaded);
}

bool MmapVectorStore::graph_in_use() const {
  return index_ != nullptr && key_offsets_.size() >= config_.index_threshold;
}

Status MmapVectorStore::timed_checkpoint() {
  if (!dirty_ || config_.checkpoint_interval_secs == 0) return {};
  const uint64_t now = platform::monotonic_nanos();
  const uint64_t elapsed = now >= last_checkpoint_ns_ ? now - last_checkpoint_ns_ : 0;
  if (elapsed < checkpoint_interval_ns_) return {};
  return checkpoint();
}

Status MmapVectorStore::append_new(std::string_view key, std::span<const float> vector) {
  const uint64_t offset = write_offset_.load();
  VORN_TRY(file_.append(offset, key, vector));
  write_offset_.fetch_add(file_.entry_size(key.size()));
  vector_count_.fetch_add(1);
  key_offsets_.emplace(std::string(key), offset);
  scan_offsets_.push_back(offset);  // above every earlier offset
  return {};
}

Status MmapVectorStore::insert(std::string_view key, std::span<const float> vector) {
  if (vector.size() != config_.dims) return fail(VornError::dimension_mismatch(config_.dims, low16(vector.size())));
  if (key_offsets_.find(key) != key_offsets_.end()) return {};
  VORN_TRY(append_new(key, vector));
  if (index_ == nullptr) {
    if (config_.index_threshold != 0 && key_offsets_.size() >= config_.index_threshold) return build_index();
    return {};
  }
  index_->insert(key, vector);
  dirty_ = true;
  return timed_checkpoint();
}

Result<uint64_t> MmapVectorStore::insert_batch(std::span<const std::string> keys,
                                               std::span<const std::span<const float>> vectors) {
  if (keys.size() != vectors.size()) return fail(VornError::shape_mismatch(vectors.size(), keys.size()));
  uint64_t added = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (vectors[i].size() != config_.dims) {
      return fail(VornError::dimension_mismatch(config_.dims, low16(vectors[i].size())));
    }
    if (key_offsets_.find(keys[i]) != key_offsets_.end()) continue;
    VORN_TRY(append_new(keys[i], vectors[i]));
    ++added;
  }
  return added;
}

std::optional<std::vector<float>> MmapVectorStore::get_slice(std::string_view key) const {
  auto it = key_offsets_.find(key);
  if (it == key_offsets_.end()) return std::nullopt;
  std::vector<float> out(config_.dims);
  if (!file_.read_vector(it->second, out.data())) return std::nullopt;
  return out;
}

Status MmapVectorStore::build_index() {
  VORN_TRY(check_mapped());
  auto graph = std::make_unique<HnswIndex>(config_.dims, config_.metric, config_.hnsw_config);
  std::vector<float> stored(config_.dims);
  for (const auto& [key, offset] : key_offsets_) {
    if (!file_.read_vector(offset, stored.data())) return fail(unreadable_entry(offset));
    graph->insert_exact(key, stored);
  }
  VORN_TRY(graph->save(hnsw_index_path(), path_));
  index_ = std::move(graph);
  dirty_ = false;
  last_checkpoint_ns_ = platform::monotonic_nanos();
  return {};
}

Status MmapVectorStore::checkpoint() {
  VORN_TRY(file_.write_counters(vector_count_.load(), write_offset_.load()));
  if (dirty_) {
    if (index_ != nullptr) VORN_TRY(index_->save(hnsw_index_path(), path_));
    dirty_ = false;
  }
  last_checkpoint_ns_ = platform::monotonic_nanos();
  return {};
}

Result<std::vector<MmapSearchResult>> MmapVectorStore::search(std::span<const float> query, size_t k) {
  if (query.size() != config_.dims) return fail(VornError::dimension_mismatch(config_.dims, low16(query.size())));
  VORN_TRY(check_mapped());
  if (!graph_in_use()) return exact_search(query, k);
  std::vector<MmapSearchResult> out;
  for (auto& [key, dist] : index_->search(query, k)) {
    std::optional<std::vector<float>> stored = get_slice(key);
    if (stored) out.push_back({std::move(key), std::move(*stored), dist});
  }
  return out;
}

Status MmapVectorStore::check_mapped() const {
  if (!file_.mapped()) return fail(VornError::io("mmap vector file is not mapped"));
  return {};
}

VornError MmapVectorStore::unreadable_entry(uint64_t offset) {
  return VornError::io("mmap vector entry at " + std::to_string(offset) + " lies outside the mapping");
}

Result<std::vector<MmapSearchResult>> MmapVectorStore::exact_search(std::span<const float> query, size_t k) const {
  std::vector<MmapSearchResult> out;
  if (k == 0 || scan_offsets_.empty()) return out;
  const size_t n = config_.dims;

  TopK<Scored, ScoredBefore> top(k, ScoredBefore{}, scan_offsets_.size());

  // Stored vectors are scored where they lie in the mapping, unaligned, kScanBlock at a time
  // (with distance()'s bits); only the k returned are copied out. A block reads kScanBlock
  // entries side by side, streams the processor does not fetch ahead by itself, so before each
  // block is scored the scan asks for the bytes up to kPrefetchDistance past it (prefetches:
  // hints that read nothing), never past the end of the last entry. Entries lie in the file in
  // scan order.
  const size_t vector_size = 4 * n;
  const uint8_t* const first_floats = file_.vector_bytes(scan_offsets_.front());
  const uint8_t* const last_floats = file_.vector_bytes(scan_offsets_.back());
  // Bytes from first_floats on that may be asked for (none when an entry is unreadable: the
  // scan fails there), and those asked for so far.
  const size_t span = first_floats != nullptr && last_floats != nullptr
                          ? static_cast<size_t>(last_floats + vector_size - first_floats)
                          : 0;
  size_t requested = 0;
  const uint8_t* lanes[kScanBlock];
  float scores[kScanBlock];
  size_t first = 0;  // scan position of lanes[0]
  size_t filled = 0;
  auto score_block = [&] {
    const size_t block_end = static_cast<size_t>(lanes[filled - 1] - first_floats) + vector_size;
    const size_t wanted = std::min(span, block_end + kPrefetchDistance);
    for (; requested + 256 <= wanted; requested += 256) {
      for (size_t line = 0; line < 256; line += 64) __builtin_prefetch(first_floats + requested + line, 0, 3);
    }
    distance_many_unaligned(config_.metric, query, n, lanes, filled, scores);
    for (size_t j = 0; j < filled; ++j) top.offer(scored(scores[j], first + j));
    first += filled;
    filled = 0;
  };
  for (const uint64_t offset : scan_offsets_) {
    const uint8_t* floats = file_.vector_bytes(offset);
    if (floats == nullptr) return fail(unreadable_entry(offset));
    lanes[filled] = floats;
    if (++filled == kScanBlock) score_block();
  }
  if (filled > 0) score_block();

  const std::vector<Scored> best = top.take_sorted();
  out.reserve(best.size());
  for (const Scored& s : best) {
    const uint64_t offset = scan_offsets_[s.position];
    std::vector<float> stored(n);
    if (!file_.read_vector(offset, stored.data())) return fail(unreadable_entry(offset));
    out.push_back({std::string(file_.key_at(offset)), std::move(stored), s.score});
  }
  return out;
}

}  // namespace vorn
