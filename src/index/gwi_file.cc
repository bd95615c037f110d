// The gravity-well index file: creation, opening, the header, the attractor area and entries.
//
// Layout, little-endian, floats IEEE 754 32-bit. D = dims, B = branching factor, L = levels,
// leaves = B^L, A = 1 + B + ... + B^L attractors:
//   0   4  magic "GWIX"
//   4   u32 version (1; not checked on open)
//   8   u16 dims
//   10  u16 branching_factor
//   12  u8  num_levels
//   13  u8  metric code (1 Euclidean, 2 DotProduct, anything else Cosine)
//   14  u16 reserved (0)
//   16  u64 entry_count
//   24  u64 write_offset: where the next entry goes
//   32  u64 attractor_offset: 64; non-zero marks the tree as present
//   40  u64 attractor_end: 64 + A * D * 4 (not read)
//   48  u64 data_start: attractor_end + 16 * leaves
//   56  u64 reserved (0)
//   64            attractors, level 0 (the root) to L; the children of node j of level k are
//                 nodes j*B .. j*B+B-1 of level k+1
//   attractor_end 16 reserved bytes per leaf, zeros
//   data_start    entries back to back up to write_offset, then zeros:
//                   u16 key length n, u16 leaf index, n key bytes, D floats
// A new file is sized for initial_capacity entries of (4 * D + 20) bytes; when an entry does not
// fit the file grows to max(2 * needed end, 2 * mapped length) and never shrinks.
#include <bit>
#include <cstring>
#include <optional>

#include "index/gwi.h"
#include "log/types.h"
#include "util/utf8.h"

namespace vorn {

namespace {

static_assert(std::endian::native == std::endian::little, "the mapped entries are read in place");

constexpr char kMagic[4] = {'G', 'W', 'I', 'X'};
constexpr uint32_t kVersion = 1;
constexpr uint64_t kLeafAreaBytes = 16;

// An I/O failure carried as InvalidPath with the system's own description.
VornError as_invalid_path(const VornError& e) {
  return VornError::invalid_path(e.kind() == ErrorKind::Io ? e.text() : e.message());
}

VornError no_map() { return VornError::invalid_path("mmap not initialized"); }

template <class T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The sizes a tree shape implies, or nothing when it has no leaf, more than kMaxLeaves, or a
// size overflows 64 bits.
struct Shape {
  uint64_t leaves = 0;
  uint64_t attractors = 0;
  uint64_t attractor_end = 0;  // 64 + A * D * 4
  uint64_t data_start = 0;     // attractor_end + 16 * leaves
};

std::optional<Shape> tree_shape(uint16_t b, uint8_t levels, uint16_t dims) {
  Shape s;
  uint64_t level_nodes = 1;
  s.attractors = 1;
  for (unsigned k = 1; k <= levels; ++k) {  // wider than `levels`: 255 levels end
    level_nodes *= b;  // stays small: checked against kMaxLeaves at every level
    if (level_nodes == 0 || level_nodes > GravityWellIndex::kMaxLeaves) return std::nullopt;
    s.attractors += level_nodes;
  }
  s.leaves = level_nodes;
  // A <= 256 * 65536, D <= 65535: the products fit in 64 bits.
  s.attractor_end = GravityWellIndex::kHeaderSize + s.attractors * dims * 4;
  s.data_start = s.attractor_end + kLeafAreaBytes * s.leaves;
  return s;
}

}  // namespace

uint64_t GravityWellIndex::leaf_count() const { return clusters_.size(); }

uint64_t GravityWellIndex::attractor_end() const {
  std::optional<Shape> s = tree_shape(config_.branching_factor, config_.num_levels, config_.dims);
  VORN_CHECK(s.has_value(), "gravity-well tree shape was validated");
  return s->attractor_end;
}

namespace {

// The length of a new file for `config`, or the error create() reports.
Result<uint64_t> new_file_length(const GwiConfig& config) {
  if (config.dims < GravityWellIndex::kMinDims || config.dims > GravityWellIndex::kMaxDims) {
    return fail(VornError::dimension_mismatch(GravityWellIndex::kMinDims, config.dims));
  }
  std::optional<Shape> shape = tree_shape(config.branching_factor, config.num_levels, config.dims);
  if (!shape) return fail(VornError::invalid_path("A gravity-well tree needs 1 to 65536 leaves"));
  uint64_t entries_bytes = 0;
  uint64_t length = 0;
  const uint64_t entry_bytes = 4ull * config.dims + 20;
  if (__builtin_mul_overflow(entry_bytes, config.initial_capacity, &entries_bytes) ||
      __builtin_add_overflow(shape->data_start, entries_bytes, &length)) {
    return fail(VornError::invalid_path("Gravity-well index file size overflows"));
  }
  return length;
}

}  // namespace

Status GravityWellIndex::check_config(const GwiConfig& config) {
  VORN_TRY(new_file_length(config));
  return {};
}

Result<std::unique_ptr<GravityWellIndex>> GravityWellIndex::create(const std::string& path, const GwiConfig& config) {
  VORN_ASSIGN_OR_RETURN(uint64_t length, new_file_length(config));
  const bool existed = platform::path_exists(path);
  Result<std::unique_ptr<GravityWellIndex>> index = create_file(path, config, length);
  // A file this call created and could not make into an index is removed again.
  if (!index && !existed) (void)platform::remove_file(path);
  return index;
}

Result<std::unique_ptr<GravityWellIndex>> GravityWellIndex::create_file(const std::string& path,
                                                                        const GwiConfig& config, uint64_t length) {
  const Shape shape = *tree_shape(config.branching_factor, config.num_levels, config.dims);
  auto file = platform::File::open(path, platform::OpenMode::ReadWriteTruncate);
  if (!file) return fail(as_invalid_path(file.error()));
  // Every byte of the file is allocated before anything is written through the map: a full disk
  // fails the create here instead of faulting a store later.
  if (Status st = platform::reserve_space(*file, length); !st) return fail(as_invalid_path(st.error()));
  auto identity = platform::file_identity(*file);
  if (!identity) return fail(as_invalid_path(identity.error()));

  std::unique_ptr<GravityWellIndex> index(new GravityWellIndex());
  index->path_ = path;
  index->config_ = config;
  index->data_start_ = shape.data_start;
  index->write_offset_ = shape.data_start;
  index->clusters_.resize(shape.leaves);
  index->identity_ = *identity;
  {
    auto mapped = platform::MappedFile::map(std::move(*file), platform::MapAccess::ReadWrite);
    if (!mapped) return fail(as_invalid_path(mapped.error()));
    index->map_ = std::move(*mapped);
  }
  if (Status st = index->write_header(); !st) return fail(as_invalid_path(st.error()));
  return index;
}

Result<std::unique_ptr<GravityWellIndex>> GravityWellIndex::open(const std::string& path) {
  auto file = platform::File::open(path, platform::OpenMode::ReadWrite);
  if (!file) return fail(as_invalid_path(file.error()));
  uint8_t h[kHeaderSize];
  if (Status st = file->read_exact_at(0, h, sizeof h); !st) return fail(as_invalid_path(st.error()));
  if (std::memcmp(h, kMagic, sizeof kMagic) != 0) return fail(VornError::invalid_path("Invalid GWI file format"));

  GwiConfig config;
  config.dims = load<uint16_t>(h + 8);
  config.branching_factor = load<uint16_t>(h + 10);
  config.num_levels = h[12];
  config.metric = h[13] == 1 ? DistanceMetric::Euclidean : h[13] == 2 ? DistanceMetric::DotProduct : DistanceMetric::Cosine;
  const uint64_t entry_count = load<uint64_t>(h + 16);
  const uint64_t write_offset = load<uint64_t>(h + 24);
  const uint64_t attractor_offset = load<uint64_t>(h + 32);
  const uint64_t data_start = load<uint64_t>(h + 48);

  // Nothing below reads or writes outside the file: every stored size is checked first.
  std::optional<Shape> shape = tree_shape(config.branching_factor, config.num_levels, config.dims);
  if (!shape) return fail(VornError::invalid_path("GWI header describes a tree of no or too many leaves"));
  auto size = file->size();
  if (!size) return fail(as_invalid_path(size.error()));
  auto identity = platform::file_identity(*file);
  if (!identity) return fail(as_invalid_path(identity.error()));
  if (shape->attractor_end > *size || data_start < shape->attractor_end || write_offset < data_start ||
      write_offset > *size) {
    return fail(VornError::invalid_path("GWI header offsets lie outside the file"));
  }
  // A file written sparse (by an older writer, or copied so) gets its holes allocated before
  // entries are stored into them through the map; its length and bytes stay as they are.
  if (Status st = platform::reserve_space(*file, *size); !st) return fail(as_invalid_path(st.error()));

  auto mapped = platform::MappedFile::map(std::move(*file), platform::MapAccess::ReadWrite);
  if (!mapped) return fail(as_invalid_path(mapped.error()));

  std::unique_ptr<GravityWellIndex> index(new GravityWellIndex());
  index->path_ = path;
  index->config_ = config;
  index->map_ = std::move(*mapped);
  index->identity_ = *identity;
  index->entry_count_ = entry_count;
  index->write_offset_ = write_offset;
  index->data_start_ = data_start;
  index->clusters_.resize(shape->leaves);
  index->attractors_initialized_ = attractor_offset != 0;
  Status loaded = index->attractors_initialized_ ? index->load_attractors() : Status{};
  if (loaded) loaded = index->rebuild_key_index();
  if (!loaded) {
    index->detach();  // a half-built index of a damaged file leaves the file as it was
    return fail(loaded.error());
  }
  return index;
}

GravityWellIndex::~GravityWellIndex() {
  if (detached_) return;
  (void)checkpoint();  // nothing to report to: close() is the way to learn of a failure
  map_.close();
}

Status GravityWellIndex::checkpoint() {
  if (map_.data() == nullptr) return fail(no_map());
  // The entries reach the disk first, then the header that makes them visible is written and
  // synced: a crash between the steps leaves a header that covers only entries already on disk.
  if (Status st = injected("flush") ? Status(fail(VornError::io("injected flush failure"))) : map_.flush(); !st) {
    return fail(as_invalid_path(st.error()));
  }
  VORN_TRY(write_header());
  if (Status st = injected("sync") ? Status(fail(VornError::io("injected sync failure"))) : map_.file().sync_data(); !st) {
    return fail(as_invalid_path(st.error()));
  }
  return {};
}

Status GravityWellIndex::close() {
  VORN_TRY(checkpoint());
  detach();
  return {};
}

void GravityWellIndex::detach() noexcept {
  detached_ = true;
  map_.close();
}

Status GravityWellIndex::write_header() {
  std::vector<uint8_t> bytes;
  bytes.reserve(kHeaderSize);
  Writer w(&bytes);
  w.raw(kMagic, sizeof kMagic);
  w.fixed<uint32_t>(kVersion);
  w.fixed<uint16_t>(config_.dims);
  w.fixed<uint16_t>(config_.branching_factor);
  w.u8(config_.num_levels);
  w.u8(metric_code());
  w.fixed<uint16_t>(0);
  w.fixed<uint64_t>(entry_count_);
  w.fixed<uint64_t>(write_offset_);
  w.fixed<uint64_t>(kHeaderSize);
  w.fixed<uint64_t>(attractor_end());
  w.fixed<uint64_t>(data_start_);
  w.fixed<uint64_t>(0);
  VORN_CHECK(bytes.size() == kHeaderSize, "gravity-well header is 64 bytes");
  if (!map_.is_open()) return fail(VornError::invalid_path("GWI file is closed"));
  Status st = injected("header") ? Status(fail(VornError::io("injected header write failure")))
                                 : map_.file().write_at(0, bytes.data(), bytes.size());
  if (!st) return fail(as_invalid_path(st.error()));
  return {};
}

Status GravityWellIndex::flush() { return checkpoint(); }

Status GravityWellIndex::load_attractors() {
  if (map_.data() == nullptr) return fail(no_map());
  const size_t dims = config_.dims;
  // open() checked that the whole area lies inside the map.
  VORN_CHECK(attractor_end() <= map_.size(), "attractor area inside the map");
  std::vector<std::vector<std::vector<float>>> tree(size_t{config_.num_levels} + 1);
  const uint8_t* p = map_.data() + kHeaderSize;
  uint64_t nodes = 1;
  for (auto& level : tree) {
    level.resize(nodes);
    for (auto& v : level) {
      v.resize(dims);
      if (dims != 0) std::memcpy(v.data(), p, dims * 4);
      p += dims * 4;
    }
    nodes *= config_.branching_factor;
  }
  attractors_ = std::move(tree);
  return {};
}

Status GravityWellIndex::write_attractors() {
  if (map_.data() == nullptr) return fail(no_map());
  VORN_CHECK(attractor_end() <= map_.size(), "attractor area inside the map");
  uint8_t* p = map_.data() + kHeaderSize;
  for (const auto& level : attractors_) {
    for (const auto& v : level) {
      VORN_CHECK(v.size() == config_.dims, "attractor of the index's dimension");
      if (!v.empty()) std::memcpy(p, v.data(), v.size() * 4);
      p += v.size() * 4;
    }
  }
  return {};
}

Status GravityWellIndex::rebuild_key_index() {
  key_index_.clear();
  for (auto& members : clusters_) members.clear();
  if (map_.data() == nullptr) return fail(no_map());
  const uint8_t* base = map_.data();
  const uint64_t vector_bytes = uint64_t{config_.dims} * 4;
  uint64_t p = data_start_;
  while (p < write_offset_) {
    // write_offset <= file size was checked, so p + 4 does not wrap.
    if (write_offset_ - p < 4) return fail(VornError::invalid_path("GWI entry runs past the written data"));
    const uint16_t n = load<uint16_t>(base + p);
    const uint16_t leaf = load<uint16_t>(base + p + 2);
    const uint64_t size = 4 + uint64_t{n} + vector_bytes;
    if (size > write_offset_ - p) return fail(VornError::invalid_path("GWI entry runs past the written data"));
    std::string key = utf8_lossy(std::string_view(reinterpret_cast<const char*>(base + p + 4), n));
    if (leaf < clusters_.size()) clusters_[leaf].push_back(key);
    key_index_.insert_or_assign(std::move(key), GwiSlot{leaf, p});
    p += size;
  }
  return {};
}

Result<GravityWellIndex::EntryView> GravityWellIndex::entry_view(uint64_t offset) const {
  if (map_.data() == nullptr) return fail(no_map());
  const uint8_t* base = map_.data();
  const uint64_t end = write_offset_ <= map_.size() ? write_offset_ : map_.size();
  if (offset > end || end - offset < 4) return fail(VornError::invalid_path("GWI entry lies outside the data"));
  const uint16_t n = load<uint16_t>(base + offset);
  const uint64_t vector_bytes = uint64_t{config_.dims} * 4;
  if (4 + uint64_t{n} + vector_bytes > end - offset) return fail(VornError::invalid_path("GWI entry lies outside the data"));
  return EntryView{std::string_view(reinterpret_cast<const char*>(base + offset + 4), n), base + offset + 4 + n};
}

Result<GravityWellIndex::Entry> GravityWellIndex::read_entry_at(uint64_t offset) const {
  VORN_ASSIGN_OR_RETURN(EntryView view, entry_view(offset));
  Entry e;
  e.key = utf8_lossy(view.key);
  e.vector.resize(config_.dims);
  if (config_.dims != 0) std::memcpy(e.vector.data(), view.floats, e.vector.size() * 4);
  return e;
}

Status GravityWellIndex::grow(uint64_t needed_end) {
  const uint64_t old = map_.size();
  uint64_t a = 0;
  uint64_t b = 0;
  if (__builtin_mul_overflow(needed_end, 2, &a) || __builtin_mul_overflow(old, 2, &b)) {
    return fail(VornError::invalid_path("Gravity-well index file size overflows"));
  }
  // A failure (no space, no address space) leaves the old map, and every entry in it, in use.
  if (Status st = map_.grow(a > b ? a : b); !st) return fail(as_invalid_path(st.error()));
  return {};
}

}  // namespace vorn
