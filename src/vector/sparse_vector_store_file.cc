// The sparse store file. All integers little-endian, floats IEEE 754 binary32, no padding:
//
//   offset  width  field
//   0       4      magic "SVS\0" (53 56 53 00)
//   4       4      version, u32 = 1
//   8       8      next_id, u64
//   16      4      K, u32: key records follow, each
//                    u32 L | L bytes of UTF-8 key | u64 document id
//   ..      4      D, u32: document records follow, each
//                    u64 document id | u32 B | B bytes: the vector's byte form (4 + 8n)
//
// Records come in no fixed order. Posting lists are not stored; loading rebuilds them.
#include <algorithm>
#include <cstring>
#include <limits>
#include <map>

#include "platform/file.h"
#include "vector/sparse_vector_store.h"
#include "util/buffered_file.h"
#include "util/utf8.h"

namespace vorn {

namespace {

constexpr uint8_t kMagic[4] = {0x53, 0x56, 0x53, 0x00};
constexpr uint32_t kVersion = 1;

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Where `bytes` stops being UTF-8: the offset of the first sequence that is not a whole,
// well-formed code point.
std::string utf8_fault(std::string_view bytes) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t len = 1;
    while (len <= 4 && pos + len <= bytes.size() && !is_utf8(bytes.substr(pos, len))) ++len;
    if (len > 4 || pos + len > bytes.size()) break;
    pos += len;
  }
  return "key is not valid UTF-8: invalid byte sequence at offset " + std::to_string(pos);
}

// Reads fixed-width fields and length-checked byte strings through the buffered reader.
class FileReader {
 public:
  FileReader(platform::File file, uint64_t size) : in_(std::move(file)), size_(size) {}

  Result<uint32_t> u32() {
    uint8_t b[4];
    VORN_TRY(in_.read(b, 4));
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
           static_cast<uint32_t>(b[3]) << 24;
  }
  Result<uint64_t> u64() {
    VORN_ASSIGN_OR_RETURN(uint64_t lo, u32());
    VORN_ASSIGN_OR_RETURN(uint64_t hi, u32());
    return lo | hi << 32;
  }
  Status raw(void* out, size_t n) { return in_.read(out, n); }
  // `n` bytes; a length beyond the end of the file fails before anything is allocated.
  Result<std::string> bytes(uint32_t n) {
    const uint64_t pos = in_.position();
    if (pos > size_ || n > size_ - pos) return fail(VornError::io("unexpected end of file"));
    std::string out(n, '\0');
    VORN_TRY(in_.read(out.data(), n));
    return out;
  }

 private:
  BufferedReader in_;
  uint64_t size_;
};

uint64_t id_after(uint64_t id) { return id == std::numeric_limits<uint64_t>::max() ? id : id + 1; }

}  // namespace

// The byte length B of a document record holding `weights` weights. Stores take documents of
// any size, but B is a 32-bit field: a larger vector cannot be saved faithfully.
uint32_t svs_document_length(size_t weights) {
  VORN_CHECK(weights <= (std::numeric_limits<uint32_t>::max() - 4) / 8, "sparse vector too large for an SVS file");
  return static_cast<uint32_t>(4 + 8 * weights);
}

Status SparseVectorStore::save(const std::string& path) const {
  if (key_to_id_.size() > std::numeric_limits<uint32_t>::max() || docs_.size() > std::numeric_limits<uint32_t>::max()) {
    return fail(VornError::io_message("Too many records for an SVS file"));
  }
  return platform::replace_file(path, [&](platform::File& file) -> Status {
    BufferedWriter out(std::move(file));
    std::vector<uint8_t> bytes;
    bytes.insert(bytes.end(), kMagic, kMagic + sizeof kMagic);
    put_u32(bytes, kVersion);
    put_u64(bytes, next_id_);
    put_u32(bytes, static_cast<uint32_t>(key_to_id_.size()));
    for (const auto& [key, id] : key_to_id_) {
      if (key.size() > std::numeric_limits<uint32_t>::max()) {
        return fail(VornError::io_message("Key too long for an SVS file"));
      }
      put_u32(bytes, static_cast<uint32_t>(key.size()));
      bytes.insert(bytes.end(), key.begin(), key.end());
      put_u64(bytes, id);
      if (bytes.size() >= kFileBufferSize) {
        VORN_TRY(out.write(bytes.data(), bytes.size()));
        bytes.clear();
      }
    }
    put_u32(bytes, static_cast<uint32_t>(docs_.size()));
    for (const auto& [id, vector] : docs_) {
      put_u64(bytes, id);
      put_u32(bytes, svs_document_length(vector.size()));
      vector.append_bytes(bytes);
      if (bytes.size() >= kFileBufferSize) {
        VORN_TRY(out.write(bytes.data(), bytes.size()));
        bytes.clear();
      }
    }
    VORN_TRY(out.write(bytes.data(), bytes.size()));
    VORN_TRY(out.flush());
    file = std::move(out.file());
    return {};
  });
}

Result<std::unique_ptr<SparseVectorStore>> SparseVectorStore::load(const std::string& path) {
  VORN_ASSIGN_OR_RETURN(platform::File file, platform::File::open(path, platform::OpenMode::ReadOnly));
  VORN_ASSIGN_OR_RETURN(uint64_t size, file.size());
  FileReader in(std::move(file), size);

  uint8_t magic[4];
  VORN_TRY(in.raw(magic, 4));
  if (std::memcmp(magic, kMagic, 4) != 0) return fail(VornError::io_message("Invalid SVS file magic"));
  VORN_ASSIGN_OR_RETURN(uint32_t version, in.u32());
  if (version != kVersion) return fail(VornError::io_message("Unsupported SVS version: " + std::to_string(version)));

  auto store = std::make_unique<SparseVectorStore>();
  VORN_ASSIGN_OR_RETURN(uint64_t next_id, in.u64());
  // Counts are not trusted: nothing is reserved from them, and each record is read (and its
  // lengths checked against the file) before it takes memory.
  VORN_ASSIGN_OR_RETURN(uint32_t key_count, in.u32());
  for (uint32_t i = 0; i < key_count; ++i) {
    VORN_ASSIGN_OR_RETURN(uint32_t len, in.u32());
    VORN_ASSIGN_OR_RETURN(std::string key, in.bytes(len));
    if (!is_utf8(key)) return fail(VornError::io_message(utf8_fault(key)));
    VORN_ASSIGN_OR_RETURN(uint64_t id, in.u64());
    next_id = std::max(next_id, id_after(id));
    // A damaged file may bind one key or one id twice: the later record wins, the maps stay inverse.
    store->bind_key(std::move(key), id);
  }

  // A repeated document id keeps its last record. Postings are built afterwards in id order,
  // the order in which the documents were indexed.
  std::map<uint64_t, SparseVector> docs;
  VORN_ASSIGN_OR_RETURN(uint32_t doc_count, in.u32());
  for (uint32_t i = 0; i < doc_count; ++i) {
    VORN_ASSIGN_OR_RETURN(uint64_t id, in.u64());
    VORN_ASSIGN_OR_RETURN(uint32_t len, in.u32());
    VORN_ASSIGN_OR_RETURN(std::string form, in.bytes(len));
    std::optional<SparseVector> vector =
        SparseVector::from_bytes({reinterpret_cast<const uint8_t*>(form.data()), form.size()});
    if (!vector) return fail(VornError::io_message("Failed to deserialize vector"));
    next_id = std::max(next_id, id_after(id));
    docs.insert_or_assign(id, std::move(*vector));
  }
  for (auto& [id, vector] : docs) {
    store->add_postings(id, vector);
    store->docs_.emplace(id, std::move(vector));
  }
  store->next_id_ = next_id;
  return store;
}

}  // namespace vorn
