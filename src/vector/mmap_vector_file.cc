// The backing file of MmapVectorStore: pre-sizing, header, entry scan, appends and growth.
#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "vector/mmap_vector.h"
#include "platform/file.h"
#include "util/utf8.h"

namespace vorn {
namespace {

static_assert(std::endian::native == std::endian::little, "entries are copied as they lie in the mapping");

template <class T>
T load_le(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
void store_le(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// initial_capacity * (4 * dims + 258) + 64, or nothing when it does not fit 64 bits.
std::optional<uint64_t> presized_length(uint16_t dims, uint64_t initial_capacity) {
  const uint64_t per_vector = 4 * uint64_t{dims} + kMmapVectorKeyRoom;
  if (initial_capacity > (UINT64_MAX - kMmapVectorHeaderSize) / per_vector) return std::nullopt;
  return initial_capacity * per_vector + kMmapVectorHeaderSize;
}

// The header checks that need nothing but its first 32 bytes, in the order they are reported.
Status check_header(const uint8_t* header, uint64_t available, uint16_t dims) {
  if (available < 4 || load_le<uint32_t>(header) != kMmapVectorMagic) {
    return fail(VornError::corrupted_index("Invalid mmap vector file magic"));
  }
  if (available < 8) return fail(VornError::corrupted_index("Unsupported mmap vector file version: 0"));
  const uint32_t version = load_le<uint32_t>(header + 4);
  if (version != kMmapVectorVersion) {
    return fail(VornError::corrupted_index("Unsupported mmap vector file version: " + std::to_string(version)));
  }
  const uint16_t stored_dims = available >= 10 ? load_le<uint16_t>(header + 8) : 0;
  if (stored_dims != dims) return fail(VornError::dimension_mismatch(dims, stored_dims));
  if (available < kMmapVectorHeaderSize) {
    return fail(VornError::corrupted_index("Truncated mmap vector file header"));
  }
  return {};
}

// A write_offset below 64 (never written by this format) would let an append overwrite the
// header; one past the end of the file would let the scan read past the mapping.
Status check_write_offset(uint64_t write_offset, uint64_t file_length) {
  if (write_offset < kMmapVectorHeaderSize || write_offset > file_length) {
    return fail(VornError::corrupted_index("Invalid mmap vector file write offset: " + std::to_string(write_offset)));
  }
  return {};
}

// What stands at a path, links followed.
enum class Standing {
  Nothing,
  RegularFile,  // or what cannot be examined: the open then reports why
  Other,        // a directory, FIFO, socket or device
};

Standing standing_at(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::file_status status;
  try {
    // From UTF-8: a narrow path would go through the Windows code page.
    status = fs::status(fs::path(std::u8string(path.begin(), path.end())), ec);
  } catch (const std::exception&) {
    return platform::path_exists(path) ? Standing::RegularFile : Standing::Nothing;
  }
  switch (status.type()) {
    case fs::file_type::not_found:
      return Standing::Nothing;
    case fs::file_type::none:  // not examined (ec says why)
      return platform::path_exists(path) ? Standing::RegularFile : Standing::Nothing;
    case fs::file_type::regular:
      return Standing::RegularFile;
    default:
      return Standing::Other;
  }
}

}  // namespace

Result<MmapVectorFile> MmapVectorFile::open(const std::string& path, uint16_t dims, DistanceMetric metric,
                                            uint64_t initial_capacity, Listing* listing) {
  const std::optional<uint64_t> required = presized_length(dims, initial_capacity);
  if (!required) return fail(VornError::io("initial capacity too large for a file"));
  // Only a regular file is opened: a FIFO, socket or device there is the caller's and stays as
  // it is (opening one may block, or act on the device).
  const Standing standing = standing_at(path);
  if (standing == Standing::Other) return fail(VornError::io(path + " is not a regular file"));
  bool created = false;
  if (standing == Standing::Nothing) {
    // The new file is whole (header written, its space reserved, synced) before it appears at
    // `path`: a create that fails or is killed leaves nothing at `path`.
    auto build = [&](platform::File& file) -> Status {
      uint8_t header[kMmapVectorHeaderSize] = {};
      store_le<uint32_t>(header, kMmapVectorMagic);
      store_le<uint32_t>(header + 4, kMmapVectorVersion);
      store_le<uint16_t>(header + 8, dims);
      header[10] = static_cast<uint8_t>(metric);
      store_le<uint64_t>(header + 16, 0);
      store_le<uint64_t>(header + 24, kMmapVectorHeaderSize);
      VORN_TRY(file.write_at(0, header, sizeof header));
      // Every byte the mapping may receive is allocated now: a full disk fails here, never as a
      // fault on a store into the mapping.
      return platform::reserve_space(file, *required);
    };
    // Another creator may put a file there first: that one is opened as it stands.
    VORN_ASSIGN_OR_RETURN(created, platform::create_new_file(path, build));
  }
  VORN_ASSIGN_OR_RETURN(MmapVectorFile out, open_file(path, *required, dims, listing));
  out.created_ = created;
  return out;
}

Result<MmapVectorFile> MmapVectorFile::open_file(const std::string& path, uint64_t required, uint16_t dims,
                                                 Listing* listing) {
  VORN_ASSIGN_OR_RETURN(platform::File file, platform::File::open(path, platform::OpenMode::ReadWrite));
  VORN_ASSIGN_OR_RETURN(uint64_t length, file.size());

  // Checked before the file is sized or mapped, so a file that is not ours is never touched.
  uint8_t header[kMmapVectorHeaderSize] = {};
  VORN_ASSIGN_OR_RETURN(size_t got, file.read_at(0, header, sizeof header));
  VORN_TRY(check_header(header, got, dims));
  VORN_TRY(check_write_offset(load_le<uint64_t>(header + 24), length));
  // Every byte the mapping may receive is allocated now: a full disk fails here, never as a
  // fault on a store into the mapping.
  VORN_TRY(platform::reserve_space(file, std::max(length, required)));

  MmapVectorFile out;
  out.dims_ = dims;
  VORN_ASSIGN_OR_RETURN(out.identity_, platform::file_identity(file));
  VORN_ASSIGN_OR_RETURN(out.map_, platform::MappedFile::map(std::move(file), platform::MapAccess::ReadWrite));
  uint8_t* base = out.map_.data();
  const uint64_t size = out.map_.size();
  if (base == nullptr || size < kMmapVectorHeaderSize) return fail(VornError::io("mapping shorter than the header"));

  // The header may have changed since it was read; check it again where it is used.
  VORN_TRY(check_header(base, size, dims));
  Listing found;
  found.vector_count = load_le<uint64_t>(base + 16);
  found.write_offset = load_le<uint64_t>(base + 24);
  VORN_TRY(check_write_offset(found.write_offset, size));
  const uint64_t vector_bytes = 4 * uint64_t{dims};
  uint64_t offset = kMmapVectorHeaderSize;
  while (offset < found.write_offset) {
    const uint64_t left = found.write_offset - offset;
    if (left < 2) return fail(VornError::corrupted_index("Truncated mmap vector file entry"));
    const uint64_t key_length = load_le<uint16_t>(base + offset);
    if (key_length > left - 2 || vector_bytes > left - 2 - key_length) {
      return fail(VornError::corrupted_index("Truncated mmap vector file entry"));
    }
    const std::string_view key(reinterpret_cast<const char*>(base + offset + 2), static_cast<size_t>(key_length));
    if (!is_utf8(key)) return fail(VornError::corrupted_index("Invalid UTF-8 key"));
    found.entries.push_back({std::string(key), offset});
    offset += 2 + key_length + vector_bytes;
  }
  if (listing != nullptr) *listing = std::move(found);
  return out;
}

Status MmapVectorFile::append(uint64_t offset, std::string_view key, std::span<const float> vector) {
  VORN_CHECK(vector.size() == dims_, "mmap vector entry of another dimension");
  VORN_CHECK(offset >= kMmapVectorHeaderSize, "mmap vector entry over the header");
  if (key.size() > kMmapVectorMaxKeyLength) return fail(VornError::key_too_long(key.size()));
  const uint64_t need = entry_size(key.size());
  if (offset > map_.size() || need > map_.size() - offset) VORN_TRY(grow(offset, need));
  VORN_CHECK(offset <= map_.size() && need <= map_.size() - offset, "mmap vector growth left no room");
  uint8_t* p = map_.data() + offset;
  store_le<uint16_t>(p, static_cast<uint16_t>(key.size()));
  if (!key.empty()) std::memcpy(p + 2, key.data(), key.size());
  std::memcpy(p + 2 + key.size(), vector.data(), vector.size() * sizeof(float));
  return {};
}

const uint8_t* MmapVectorFile::vector_bytes(uint64_t offset) const {
  const uint64_t size = map_.size();
  if (map_.data() == nullptr || offset > size || size - offset < 2) return nullptr;
  const uint8_t* p = map_.data() + offset;
  const uint64_t key_length = load_le<uint16_t>(p);
  if (entry_size(key_length) > size - offset) return nullptr;
  return p + 2 + key_length;
}

std::string_view MmapVectorFile::key_at(uint64_t offset) const {
  const uint8_t* floats = vector_bytes(offset);
  if (floats == nullptr) return {};
  const uint8_t* key = map_.data() + offset + 2;
  return {reinterpret_cast<const char*>(key), static_cast<size_t>(floats - key)};
}

bool MmapVectorFile::read_vector(uint64_t offset, float* out) const {
  const uint8_t* floats = vector_bytes(offset);
  if (floats == nullptr) return false;
  std::memcpy(out, floats, 4 * uint64_t{dims_});
  return true;
}

Status MmapVectorFile::write_counters(uint64_t vector_count, uint64_t write_offset) {
  if (map_.data() == nullptr || map_.size() < kMmapVectorHeaderSize) {
    return fail(VornError::io("mmap vector file is not mapped"));
  }
  store_le<uint64_t>(map_.data() + 16, vector_count);
  store_le<uint64_t>(map_.data() + 24, write_offset);
  return map_.flush();
}

Status MmapVectorFile::grow(uint64_t write_offset, uint64_t need) {
  const uint64_t current = map_.size();
  if (map_.data() != nullptr) VORN_TRY(map_.flush());
  if (write_offset > UINT64_MAX - kMmapVectorGrowthFloor || need > UINT64_MAX - kMmapVectorGrowthFloor - write_offset) {
    return fail(VornError::io("mmap vector file too large"));
  }
  const uint64_t doubled = current > UINT64_MAX / 2 ? UINT64_MAX : 2 * current;
  const uint64_t length = std::max(doubled, write_offset + need + kMmapVectorGrowthFloor);
  // A failure leaves the old mapping, and every entry in it, in use.
  return map_.grow(length);
}

}  // namespace vorn
