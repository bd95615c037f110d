// The HNSW index file: one self-contained file per graph, written and read in one pass.
//
// Layout, little-endian, no padding, no checksum, no end marker:
//   0   4  magic "HNSW"
//   4   u16 version (1)
//   6   u16 dims
//   8   u8  metric code (0 Cosine, 1 Euclidean, 2 DotProduct)
//   9   u64 max_neighbors_layer0, u64 max_neighbors_upper, u64 ef_construction, u64 ef_search,
//       f64 level_multiplier
//   49  u64 node count N, then N node records in id order:
//         u64 key length, key bytes (UTF-8)
//         u64 element count, that many f32
//         u64 layer count (level + 1), then per layer from 0 up:
//           u64 pair count, then pairs of u64 node id and f32 distance (12 bytes each)
//       entry point: u8 tag (0 none, 1 present), then the u64 id when present
//       u64 max_level
//       u64 rng_state
// Bytes after rng_state are ignored. Ids are not checked against N when reading.
#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "vector/hnsw.h"
#include "log/types.h"
#include "util/buffered_file.h"
#include "util/utf8.h"

namespace vorn {

namespace {

constexpr char kMagic[4] = {'H', 'N', 'S', 'W'};
constexpr uint16_t kVersion = 1;
// No single reservation driven by a count read from the file exceeds this many bytes; longer
// lists grow as their elements are actually read.
constexpr size_t kMaxReserveBytes = size_t{1} << 20;
// Keys, vectors and link lists are read in pieces of at most this many bytes.
constexpr size_t kReadPiece = size_t{1} << 16;

uint64_t load_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

uint32_t load_u32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}

// Reads of the body: every failure is a Serialization error with the reader's text.
class BodyReader {
 public:
  explicit BodyReader(BufferedReader& in) : in_(in), scratch_(kReadPiece) {}

  // A buffer of kReadPiece bytes for pieces of lists.
  uint8_t* scratch() { return scratch_.data(); }

  Status read(void* out, size_t n) {
    Status s = in_.read(out, n);
    if (!s) return fail(VornError::serialization(s.error().text()));
    return {};
  }
  Result<uint64_t> u64() {
    uint8_t b[8];
    VORN_TRY(read(b, 8));
    return load_u64(b);
  }
  Result<uint8_t> u8() {
    uint8_t b;
    VORN_TRY(read(&b, 1));
    return b;
  }

 private:
  BufferedReader& in_;
  std::vector<uint8_t> scratch_;
};

}  // namespace

// Reads and writes the private state of HnswIndex.
class HnswFileCodec {
 public:
  static Status save(const HnswIndex& index, platform::File& file);
  static Result<std::unique_ptr<HnswIndex>> load(const std::string& path, uint16_t expected_dims,
                                                 DistanceMetric expected_metric);

 private:
  static Status read_node(BodyReader& in, HnswIndex& index);
};

Status HnswFileCodec::save(const HnswIndex& index, platform::File& file) {
  BufferedWriter out(std::move(file));

  std::vector<uint8_t> bytes;
  Writer w(&bytes);
  w.raw(kMagic, sizeof kMagic);
  w.fixed<uint16_t>(kVersion);
  w.fixed<uint16_t>(index.dims_);
  w.u8(static_cast<uint8_t>(index.metric_));
  w.fixed<uint64_t>(index.config_.max_neighbors_layer0);
  w.fixed<uint64_t>(index.config_.max_neighbors_upper);
  w.fixed<uint64_t>(index.config_.ef_construction);
  w.fixed<uint64_t>(index.config_.ef_search);
  w.fixed<double>(index.config_.level_multiplier);
  w.count(index.nodes_.size());

  // Buffer-sized pieces of the body; a failing write is a Serialization error.
  auto emit = [&]() -> Status {
    Status s = out.write(bytes.data(), bytes.size());
    bytes.clear();
    if (!s) return fail(VornError::serialization(s.error().text()));
    return {};
  };
  std::vector<Candidate> list;
  for (uint64_t id = 0; id < index.nodes_.size(); ++id) {
    const HnswIndex::Node& node = index.nodes_[id];
    w.text(index.keys_[id]);
    w.f32_list(index.node_vector(id));
    w.count(node.layer_count);
    for (uint64_t layer = 0; layer < node.layer_count; ++layer) {
      if (layer == 0) {
        index.copy_l0(id, list);
      } else {
        list = node.upper[layer - 1];
      }
      w.count(list.size());
      for (const Candidate& c : list) {
        w.fixed<uint64_t>(c.id);
        w.fixed<float>(c.distance);
      }
    }
    if (bytes.size() >= kFileBufferSize) VORN_TRY(emit());
  }
  if (index.entry_point_) {
    w.u8(1);
    w.fixed<uint64_t>(*index.entry_point_);
  } else {
    w.u8(0);
  }
  w.fixed<uint64_t>(index.max_level_);
  w.fixed<uint64_t>(index.rng_state_);
  VORN_TRY(emit());
  VORN_TRY(out.flush());
  file = std::move(out.file());
  return {};
}

Status HnswFileCodec::read_node(BodyReader& in, HnswIndex& index) {
  VORN_ASSIGN_OR_RETURN(uint64_t key_length, in.u64());
  std::string key;
  while (key.size() < key_length) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(key_length - key.size(), kReadPiece));
    const size_t at = key.size();
    key.resize(at + piece);
    VORN_TRY(in.read(key.data() + at, piece));
  }
  if (!is_utf8(key)) return fail(VornError::serialization("key is not valid UTF-8"));

  // The vector grows in the arena as its elements arrive; the node is added once it is whole.
  VORN_ASSIGN_OR_RETURN(uint64_t elements, in.u64());
  const uint64_t vector_offset = index.arena_.size();
  uint8_t* raw = in.scratch();
  for (uint64_t done = 0; done < elements;) {
    const size_t count = static_cast<size_t>(std::min<uint64_t>(elements - done, kReadPiece / 4));
    VORN_TRY(in.read(raw, count * 4));
    for (size_t j = 0; j < count; ++j) index.arena_.push_back(std::bit_cast<float>(load_u32(raw + 4 * j)));
    done += count;
  }
  const std::span<const float> vector(index.arena_.data() + vector_offset, elements);
  const std::vector<float> copy(vector.begin(), vector.end());
  index.arena_.resize(vector_offset);
  const uint64_t id = index.append_node(key, copy, 0);
  HnswIndex::Node& node = index.nodes_[id];

  VORN_ASSIGN_OR_RETURN(uint64_t layers, in.u64());
  constexpr size_t kPairsPerPiece = kReadPiece / 12;
  std::vector<Candidate> list;
  for (uint64_t layer = 0; layer < layers; ++layer) {
    VORN_ASSIGN_OR_RETURN(uint64_t pairs, in.u64());
    list.clear();
    list.reserve(static_cast<size_t>(std::min<uint64_t>(pairs, kMaxReserveBytes / sizeof(Candidate))));
    for (uint64_t done = 0; done < pairs;) {
      const size_t count = static_cast<size_t>(std::min<uint64_t>(pairs - done, kPairsPerPiece));
      VORN_TRY(in.read(raw, count * 12));
      for (size_t j = 0; j < count; ++j) {
        list.push_back({load_u64(raw + 12 * j), std::bit_cast<float>(load_u32(raw + 12 * j + 8))});
      }
      done += count;
    }
    if (layer == 0) {
      --index.nodes_without_lists_;
      index.set_list(id, 0, list);
    } else {
      node.upper.push_back(list);
    }
    node.layer_count = layer + 1;
  }
  return {};
}

Result<std::unique_ptr<HnswIndex>> HnswFileCodec::load(const std::string& path, uint16_t expected_dims,
                                                       DistanceMetric expected_metric) {
  VORN_ASSIGN_OR_RETURN(platform::File file, platform::File::open(path, platform::OpenMode::ReadOnly));
  BufferedReader reader(std::move(file));

  uint8_t header[9];
  VORN_TRY(reader.read(header, 4));
  if (std::memcmp(header, kMagic, 4) != 0) {
    return fail(VornError::corrupted_index("Invalid magic bytes - not an HNSW index file"));
  }
  VORN_TRY(reader.read(header + 4, 2));
  const uint16_t version = static_cast<uint16_t>(header[4] | header[5] << 8);
  if (version != kVersion) {
    return fail(VornError::corrupted_index("Unsupported version: " + std::to_string(version) + " (expected " + std::to_string(kVersion) + ")"));
  }
  VORN_TRY(reader.read(header + 6, 3));
  const uint16_t dims = static_cast<uint16_t>(header[6] | header[7] << 8);
  const std::optional<DistanceMetric> metric = metric_from_code(header[8]);
  if (!metric) return fail(VornError::corrupted_index("Invalid metric byte: " + std::to_string(header[8])));

  BodyReader in(reader);
  HnswConfig config;
  VORN_ASSIGN_OR_RETURN(config.max_neighbors_layer0, in.u64());
  VORN_ASSIGN_OR_RETURN(config.max_neighbors_upper, in.u64());
  VORN_ASSIGN_OR_RETURN(config.ef_construction, in.u64());
  VORN_ASSIGN_OR_RETURN(config.ef_search, in.u64());
  VORN_ASSIGN_OR_RETURN(uint64_t multiplier_bits, in.u64());
  config.level_multiplier = std::bit_cast<double>(multiplier_bits);

  auto index = std::make_unique<HnswIndex>(dims, *metric, config, uint64_t{0});
  VORN_ASSIGN_OR_RETURN(uint64_t node_count, in.u64());
  index->nodes_.reserve(static_cast<size_t>(std::min<uint64_t>(node_count, kMaxReserveBytes / sizeof(HnswIndex::Node))));
  for (uint64_t id = 0; id < node_count; ++id) VORN_TRY(read_node(in, *index));

  VORN_ASSIGN_OR_RETURN(uint8_t tag, in.u8());
  if (tag > 1) return fail(VornError::serialization("invalid optional tag"));
  if (tag == 1) {
    VORN_ASSIGN_OR_RETURN(uint64_t entry, in.u64());
    index->entry_point_ = entry;
  }
  VORN_ASSIGN_OR_RETURN(index->max_level_, in.u64());
  VORN_ASSIGN_OR_RETURN(index->rng_state_, in.u64());

  for (uint64_t id = 0; id < index->keys_.size(); ++id) index->key_to_id_.insert_or_assign(index->keys_[id], id);

  if (dims != expected_dims) return fail(VornError::dimension_mismatch(expected_dims, dims));
  if (*metric != expected_metric) {
    return fail(VornError::corrupted_index("Metric mismatch: expected " + std::string(metric_name(expected_metric)) +
                                                       ", got " + std::string(metric_name(*metric))));
  }
  return index;
}

Status HnswIndex::save(const std::string& path, const std::string& like) const {
  drop_scan_blocks();
  return platform::replace_chosen_file(path, like,
                                       [&](platform::File& file) { return HnswFileCodec::save(*this, file); });
}

Result<std::unique_ptr<HnswIndex>> HnswIndex::load_validated(const std::string& path, uint16_t expected_dims,
                                                             DistanceMetric expected_metric) {
  return HnswFileCodec::load(path, expected_dims, expected_metric);
}

}  // namespace vorn
