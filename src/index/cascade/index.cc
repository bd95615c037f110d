/*
 * Ties the hash tables, the splitting buckets and the proximity graph into one persistent index,
 * and reads and writes its file. An insert hashes the vector in every table, gathers graph
 * candidates from the leaves it reaches, adds the graph node, then files the new id in each
 * table's bucket; that id is the vector's position in the vector list and in the graph alike. A
 * search probes several hashes per table, collects ids from the leaves it reaches and their
 * far-side neighbours, pads them with a strided sample, and walks the graph from them. A load
 * rebuilds the graph by re-inserting every stored record, and once create or load has finished the
 * index saves itself on destruction.
 */
#include "index/cascade/index.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "platform/file.h"
#include "log/types.h"
#include "util/buffered_file.h"
#include "util/utf8.h"

namespace vorn::cascade {

namespace {

// I/O failures of this file are reported with their text only.
VornError io_error(const VornError& e) { return VornError::io_message(e.text().empty() ? e.message() : e.text()); }

VornError ended_early() { return VornError::io_message("unexpected end of file"); }

// Codes 1 and 2 pick Euclidean and dot product; every other code, including any unknown code read
// from a file, means cosine.
DistanceMetric metric_of(uint8_t code) {
  switch (code) {
    case 1:
      return DistanceMetric::Euclidean;
    case 2:
      return DistanceMetric::DotProduct;
    default:
      return DistanceMetric::Cosine;
  }
}

// Ids in the order they were first added, each once.
class IdSet {
 public:
  // Returns false for a repeat and leaves the order unchanged.
  bool add(uint64_t id) {
    if (!seen_.insert(id).second) return false;
    order_.push_back(id);
    return true;
  }
  size_t size() const { return order_.size(); }
  const std::vector<uint64_t>& ids() const { return order_; }

 private:
  std::unordered_set<uint64_t> seen_;
  std::vector<uint64_t> order_;
};

// Doubles x, saturating at the largest uint64_t instead of wrapping.
uint64_t saturating_double(uint64_t x) {
  return x > std::numeric_limits<uint64_t>::max() / 2 ? std::numeric_limits<uint64_t>::max() : 2 * x;
}

// Reads the file front to back, knowing how many bytes are left so that no stored length is
// trusted beyond them.
class RecordReader {
 public:
  RecordReader(platform::File file, uint64_t size) : reader_(std::move(file)), size_(size) {}

  // Clamped, so a position past the recorded size reads as zero remaining rather than wrapping
  // around.
  uint64_t remaining() const { return size_ - std::min(size_, reader_.position()); }

  // A request past the end fails as an early end of file before the underlying reader is called.
  Status read(void* out, size_t n) {
    if (n > remaining()) return fail(ended_early());
    Status s = reader_.read(out, n);
    if (!s) return fail(io_error(s.error()));
    return {};
  }
  template <class T>
  Result<T> fixed() {
    uint8_t b[sizeof(T)];
    VORN_TRY(read(b, sizeof(T)));
    Reader r(std::span<const uint8_t>(b, sizeof(T)));
    auto v = r.fixed<T>();
    VORN_CHECK(v.has_value(), "fixed-width read of a full buffer");
    return *v;
  }
  Result<std::vector<uint8_t>> bytes(uint64_t n) {
    // The length is checked against the bytes left before anything is allocated, so a corrupt
    // length cannot request a buffer larger than the file.
    if (n > remaining()) return fail(ended_early());
    std::vector<uint8_t> out(n);
    VORN_TRY(read(out.data(), out.size()));
    return out;
  }
  // Skips through a 4096-byte scratch buffer in chunks, so memory does not grow with the stored
  // length; skipping 10000 bytes takes reads of 4096, 4096 and 1808.
  Status skip(uint64_t n) {
    if (n > remaining()) return fail(ended_early());
    uint8_t scratch[4096];
    while (n > 0) {
      const size_t step = static_cast<size_t>(std::min<uint64_t>(n, sizeof(scratch)));
      VORN_TRY(read(scratch, step));
      n -= step;
    }
    return {};
  }

 private:
  BufferedReader reader_;
  uint64_t size_;
};

}  // namespace

// The bucket minimum is fixed at 10 rather than taken from the config.
CascadeIndex::CascadeIndex(std::string path, CascadeConfig config, HyperplaneLSH lsh)
    : lsh_(std::move(lsh)),
      buckets_(config.num_tables, BucketSettings{config.max_bucket_size, config.max_depth, 10}),
      graph_(config.max_neighbors, config.max_reverse_neighbors, metric_of(config.metric), config.bidirectional),
      path_(std::move(path)),
      config_(config) {}

CascadeIndex::~CascadeIndex() {
  // Any save error is discarded here.
  if (save_on_drop_) (void)save(path_);
}

Result<std::unique_ptr<CascadeIndex>> CascadeIndex::create(std::string_view path, CascadeConfig config) {
  const std::string text = utf8_lossy(path);
  // Only a missing file starts an empty index: one that merely could not be inspected would be
  // written over by the first save.
  auto exists = platform::file_exists(text);
  if (!exists) return fail(io_error(exists.error()));
  // An existing file is loaded instead, and its stored settings take the place of the config
  // passed in.
  if (*exists) return load(text);
  HyperplaneLSH lsh(config.num_bits, config.num_tables, config.dims);
  std::unique_ptr<CascadeIndex> index(new CascadeIndex(text, config, std::move(lsh)));
  // Only a finished index is marked to save on drop.
  index->save_on_drop_ = true;
  return index;
}

Result<std::unique_ptr<CascadeIndex>> CascadeIndex::load(std::string_view path) {
  const std::string text = utf8_lossy(path);
  auto opened = platform::File::open(text, platform::OpenMode::ReadOnly);
  if (!opened) return fail(io_error(opened.error()));
  auto size = opened->size();
  if (!size) return fail(io_error(size.error()));
  RecordReader in(std::move(*opened), *size);

  char magic[4];
  VORN_TRY(in.read(magic, 4));
  if (std::memcmp(magic, kCascadeMagic, 4) != 0) return fail(VornError::invalid_input("Invalid Cascade Index file"));
  VORN_ASSIGN_OR_RETURN(uint32_t version, in.fixed<uint32_t>());
  (void)version;  // every version reads alike
  CascadeConfig config;
  VORN_ASSIGN_OR_RETURN(config.dims, in.fixed<uint16_t>());
  VORN_ASSIGN_OR_RETURN(config.metric, in.fixed<uint8_t>());
  // Seven 32-bit settings follow in this fixed order, each widened into its 64-bit field; the
  // order must match the list that save writes.
  uint64_t* const settings[] = {&config.num_bits,      &config.num_tables,           &config.max_bucket_size,
                                &config.max_neighbors, &config.max_reverse_neighbors, &config.num_probes,
                                &config.ef_search};
  for (uint64_t* s : settings) {
    VORN_ASSIGN_OR_RETURN(*s, in.fixed<uint32_t>());
  }
  // The stored neighbour caps are checked before any node is built, because they bound every link
  // list and the size of the insert sample.
  if (config.max_neighbors > kMaxLoadedNeighbors || config.max_reverse_neighbors > kMaxLoadedReverseNeighbors) {
    return fail(VornError::invalid_input("Invalid Cascade Index file"));
  }
  // Neither depth nor link direction is stored, so a loaded index always uses the fixed depth and
  // mirrored links.
  config.max_depth = kLoadedMaxDepth;
  config.bidirectional = true;
  // Passing the stored code through metric_of replaces an unknown code with cosine's enum value.
  config.metric = static_cast<uint8_t>(metric_of(config.metric));

  VORN_ASSIGN_OR_RETURN(uint64_t lsh_len, in.fixed<uint64_t>());
  // bytes() rejects a length beyond the end of the file before allocating.
  VORN_ASSIGN_OR_RETURN(std::vector<uint8_t> lsh_bytes, in.bytes(lsh_len));
  std::optional<HyperplaneLSH> lsh = HyperplaneLSH::from_bytes(lsh_bytes);
  // The hash tables must be the ones the header describes, within what an index can use.
  if (!lsh || lsh->num_bits() != config.num_bits || lsh->num_tables() != config.num_tables ||
      lsh->dims() != config.dims || config.num_tables > kMaxLoadedTables || config.num_bits > kMaxLoadedBits) {
    return fail(VornError::invalid_input("Invalid LSH data"));
  }

  std::unique_ptr<CascadeIndex> index(new CascadeIndex(text, config, std::move(*lsh)));
  VORN_ASSIGN_OR_RETURN(uint64_t count, in.fixed<uint64_t>());
  // One buffer of dims floats is reused, and each record overwrites all of it.
  std::vector<float> vector(config.dims);
  for (uint64_t i = 0; i < count; ++i) {
    VORN_ASSIGN_OR_RETURN(uint32_t key_len, in.fixed<uint32_t>());
    VORN_ASSIGN_OR_RETURN(std::vector<uint8_t> key_bytes, in.bytes(key_len));
    const std::string_view key(reinterpret_cast<const char*>(key_bytes.data()), key_bytes.size());
    if (!is_utf8(key)) return fail(VornError::invalid_input("invalid utf-8 sequence in key"));
    for (float& x : vector) {
      VORN_ASSIGN_OR_RETURN(x, in.fixed<float>());
    }
    // Re-inserting rebuilds the buckets and links from scratch; a key repeated in the file is
    // skipped by insert without error.
    VORN_TRY(index->insert(key, vector));
    VORN_ASSIGN_OR_RETURN(uint32_t links, in.fixed<uint32_t>());
    // The stored links, each an 8-byte id plus a 4-byte distance, are skipped rather than
    // restored; widening before the multiply keeps 2^32 - 1 links from wrapping.
    VORN_TRY(in.skip(uint64_t{links} * 12));
  }
  // Set only after every record has loaded, so a failed load drops the partial index without
  // writing it over the file.
  index->save_on_drop_ = true;
  return index;
}

Status CascadeIndex::insert(std::string_view key, std::span<const float> v) {
  if (v.size() != config_.dims) return fail(VornError::length_mismatch(config_.dims, v.size()));
  // A repeated key succeeds without change, before any hashing is done or any id is taken.
  if (graph_.key_to_id().contains(std::string(key))) return {};
  // The id is the next vector-list position, which equals the graph's next node position because
  // both lists grow by one on every insert that gets past the key check.
  const uint64_t id = vectors_.size();
  std::vector<uint64_t> hashes(lsh_.num_tables());
  for (uint64_t t = 0; t < hashes.size(); ++t) hashes[t] = lsh_.compute_hash(v, t);

  IdSet candidates;
  // Takes up to 50 ids per table and 200 in all, in first-seen order, as graph candidates; once
  // 200 are held no further table is read.
  for (uint64_t t = 0; t < hashes.size() && candidates.size() < 200; ++t) {
    const BucketNode* bucket = buckets_.find(t, hashes[t]);
    if (bucket == nullptr) continue;
    const std::span<const uint64_t> ids = bucket->leaf_ids(v);  // a leaf may hold every id
    for (size_t i = 0; i < ids.size() && i < 50 && candidates.size() < 200; ++i) candidates.add(ids[i]);
  }
  // The graph insert comes before the bucket inserts, so the new id can never be among its own
  // candidates.
  graph_.insert(std::string(key), std::vector<float>(v.begin(), v.end()), candidates.ids());
  // The vector must be in vectors_ before the bucket inserts, because a split reads it by id.
  vectors_.emplace_back(v.begin(), v.end());
  for (uint64_t t = 0; t < hashes.size(); ++t) buckets_.insert(t, hashes[t], id, v, vectors_);
  return {};
}

Result<std::vector<index::SearchResult>> CascadeIndex::search_with_params(std::span<const float> q, uint64_t k,
                                                                          uint64_t num_probes, uint64_t ef) const {
  if (q.size() != config_.dims) return fail(VornError::length_mismatch(config_.dims, q.size()));
  if (vectors_.empty()) return std::vector<index::SearchResult>{};

  // k comes from the caller: the arithmetic saturates instead of wrapping.
  const uint64_t target = std::max<uint64_t>(20, saturating_double(k));
  // Example: a k of 5 gives a target of max(20, 10) = 20 and wanted 40; a k of 30 gives 60 and
  // 120.
  const uint64_t wanted = saturating_double(target);
  // The walk seeds from the first ef candidates only, and the sample below is added only to
  // fewer than `target`: ids past both bounds change nothing, so collecting stops there.
  const uint64_t enough = std::max(ef, target);
  // Each probed bucket contributes the leaf the query reaches plus one far-side leaf per split,
  // without repeats, until enough ids are held.
  IdSet candidates;
  for (uint64_t t = 0; t < lsh_.num_tables() && candidates.size() < enough; ++t) {
    for (uint64_t hash : lsh_.get_probe_sequence(q, t, num_probes)) {
      const BucketNode* bucket = buckets_.find(t, hash);
      if (bucket == nullptr) continue;
      for (uint64_t id : bucket->query_with_neighbors(q)) {
        if (candidates.size() >= enough) break;
        candidates.add(id);
      }
      if (candidates.size() >= enough) break;
    }
  }
  if (candidates.size() < target) {
    const uint64_t n = vectors_.size();
    // Example: 1000 vectors with wanted 40 give a stride of 25 and add ids 0, 25, 50 and so on
    // until 40 candidates are held; with fewer vectors than wanted the stride is 1.
    const uint64_t stride = std::max<uint64_t>(1, n / std::min(wanted, n));
    for (uint64_t id = 0; id < n && candidates.size() < wanted; id += stride) candidates.add(id);
  }

  std::vector<index::SearchResult> out;
  // The candidates become the graph's entry ids, so only the first ef of them seed the walk.
  for (const auto& [id, distance] : graph_.search(q, candidates.ids(), k, ef)) {
    if (id >= graph_.nodes().size()) continue;
    const CascadeNode& node = graph_.nodes()[id];
    out.push_back(index::SearchResult{node.key, node.vector, distance});
  }
  return out;
}

Status CascadeIndex::save(const std::string& path) const {
  // The whole file is written inside replace_file's callback, and an error from the callback or
  // from the replacement reaches the caller as an I/O error.
  Status saved = platform::replace_file(path, [&](platform::File& file) -> Status {
    BufferedWriter out(std::move(file));
    auto put = [&](const std::vector<uint8_t>& bytes) { return out.write(bytes.data(), bytes.size()); };

    std::vector<uint8_t> buf;
    // w appends into buf, which is written out and cleared for each section and each record, so
    // memory stays at about one record.
    Writer w(&buf);
    w.raw(kCascadeMagic, 4);
    w.fixed<uint32_t>(kCascadeVersion);
    w.fixed<uint16_t>(config_.dims);
    w.u8(config_.metric);
    // Same order as load reads them, each narrowed to 32 bits.
    for (uint64_t s : {config_.num_bits, config_.num_tables, config_.max_bucket_size, config_.max_neighbors,
                       config_.max_reverse_neighbors, config_.num_probes, config_.ef_search}) {
      w.fixed<uint32_t>(static_cast<uint32_t>(s));
    }
    const std::vector<uint8_t> lsh_bytes = lsh_.to_bytes();
    w.fixed<uint64_t>(lsh_bytes.size());
    VORN_TRY(put(buf));
    VORN_TRY(put(lsh_bytes));

    const auto& nodes = graph_.nodes();
    // Counts only nodes with keys, matching the records written below, because load reads exactly
    // this many.
    const uint64_t count =
        std::count_if(nodes.begin(), nodes.end(), [](const CascadeNode& n) { return !n.key.empty(); });
    buf.clear();
    w.fixed<uint64_t>(count);
    VORN_TRY(put(buf));
    for (const CascadeNode& node : nodes) {
      if (node.key.empty()) continue;
      VORN_CHECK(node.key.size() <= UINT32_MAX && node.neighbors.size() <= UINT32_MAX, "cascade record too large");
      buf.clear();
      w.fixed<uint32_t>(static_cast<uint32_t>(node.key.size()));
      w.raw(node.key.data(), node.key.size());
      for (float x : node.vector) w.fixed<float>(x);
      // Links are written as an 8-byte id and a 4-byte distance, 12 bytes each, the width load
      // skips them by.
      w.fixed<uint32_t>(static_cast<uint32_t>(node.neighbors.size()));
      for (const auto& [id, d] : node.neighbors) {
        w.fixed<uint64_t>(id);
        w.fixed<float>(d);
      }
      VORN_TRY(put(buf));
    }
    VORN_TRY(out.flush());
    // The flushed file is moved back into the reference the callback was given.
    file = std::move(out.file());
    return {};
  });
  if (!saved) return fail(io_error(saved.error()));
  return {};
}

}  // namespace vorn::cascade
