// Reading for scans: the value of a key met while walking the key index, and the mapping of
// entries appended since the last one.
#include "log/engine.h"


namespace vorn {

namespace {

// A scan maps the file again once this many bytes lie beyond the mapping; fewer are read with
// one positioned read per entry, which costs less than a new mapping.
constexpr uint64_t kScanRemapSlack = uint64_t{4} << 10;

uint64_t load_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// The value of a well-formed, uncompressed entry held whole by `mapped`, or nothing for any
// other entry (the caller then reads it the ordinary way, which also reports what is wrong).
std::optional<Atom> decode_mapped(std::span<const uint8_t> mapped, uint64_t offset, std::string_view indexed_key) {
  if (offset >= mapped.size() || mapped.size() - offset < kHeaderSize) return std::nullopt;
  const uint8_t* entry = mapped.data() + offset;
  const EntryHeader h = decode_entry_header({entry, kHeaderSize});
  if (h.key_len == 0xFFFF || h.val_len >= kMaxValueLength || (h.flags & kFlagCompressed) != 0) return std::nullopt;
  if (mapped.size() - offset - kHeaderSize < uint64_t{h.key_len} + h.val_len) return std::nullopt;
  // The key the index holds for this entry was checked as UTF-8 when it was indexed.
  const std::string_view key(reinterpret_cast<const char*>(entry + kHeaderSize), h.key_len);
  if (key != indexed_key) return std::nullopt;
  const uint8_t* value = entry + kHeaderSize + h.key_len;
  // Numbers, the common case, without the general decoder: a u32 variant index and 8 bytes.
  if (h.val_len >= 12 && value[1] == 0 && value[2] == 0 && value[3] == 0) {
    if (value[0] == static_cast<uint8_t>(Atom::Kind::Float)) return Atom::from_float(std::bit_cast<double>(load_u64(value + 4)));
    if (value[0] == static_cast<uint8_t>(Atom::Kind::Int)) return Atom::from_int(static_cast<int64_t>(load_u64(value + 4)));
  }
  Result<Atom> decoded = decode_atom({value, h.val_len});
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace

Result<std::optional<Atom>> VornDB::get(const LiveKey& key) {
  VORN_TRY(usable());
  const KeyState& state = *key.state_;
  if (state.deleted || state.offsets.empty()) return std::optional<Atom>();
  // A key written once is that entry's value, a float difference included (it has no base).
  if (state.offsets.size() == 1) {
    if (std::optional<Atom> value = decode_mapped(mapped(), state.offsets.back(), state.name())) return value;
  }
  return fold(state, nullptr);
}

void VornDB::map_for_scan() {
  if (detached_ || cut_before_write_) return;  // a tail the next write cuts stays unmapped
  const uint64_t mapped = log_.size();
  if (write_offset_ > mapped && write_offset_ - mapped >= kScanRemapSlack) (void)log_.remap();
}

}  // namespace vorn
