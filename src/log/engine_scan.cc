// Reading for scans: the keys of a prefix through an ordered view of the key index, the value of
// a key met while walking the index, and the mapping of entries appended since the last one.
#include "log/engine.h"

#include <algorithm>
#include <bit>
#include <cstring>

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
  if (h.key_len != indexed_key.size() ||
      !detail::same_bytes(reinterpret_cast<const char*>(entry + kHeaderSize), indexed_key.data(), h.key_len)) {
    return std::nullopt;
  }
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

// Eight bytes of `key` from `from` on as a big-endian number, zero past the key's end: two keys
// whose numbers differ are in the order of their numbers.
uint64_t head_at(std::string_view key, size_t from) {
  if (from < key.size() && key.size() - from >= 8) {
    uint64_t word;
    std::memcpy(&word, key.data() + from, 8);
    return std::endian::native == std::endian::little ? std::byteswap(word) : word;
  }
  uint64_t head = 0;
  for (size_t i = from; i < from + 8; ++i) head = head << 8 | (i < key.size() ? static_cast<uint8_t>(key[i]) : 0);
  return head;
}

// Sorts the indexes `ids` by the bytes of their keys, name(id). The front all the keys share is
// skipped, and the eight bytes after it compared as one number, so that most comparisons read
// no key.
template <class Name>
void sort_by_key(std::vector<uint32_t>& ids, Name name) {
  const auto less = [&](uint32_t a, uint32_t b) { return name(a) < name(b); };
  if (std::is_sorted(ids.begin(), ids.end(), less)) return;  // keys written in order, the usual case
  const std::string_view first = name(ids.front());
  size_t common = first.size();
  for (uint32_t id : ids) {
    const std::string_view key = name(id);
    if (key.size() >= common && std::memcmp(key.data(), first.data(), common) == 0) continue;
    common = std::mismatch(first.begin(), first.begin() + static_cast<ptrdiff_t>(std::min(common, key.size())), key.begin()).first -
             first.begin();
  }
  struct Item {
    uint64_t head;
    uint32_t id;
  };
  std::vector<Item> items;
  items.reserve(ids.size());
  for (uint32_t id : ids) items.push_back(Item{head_at(name(id), common), id});
  std::sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
    if (a.head != b.head) return a.head < b.head;
    return name(a.id) < name(b.id);
  });
  for (size_t i = 0; i < items.size(); ++i) ids[i] = items[i].id;
}

// Sorts numbers ascending: mostly already in order (keys written in key order), else by radix
// passes of 11 bits, in time linear in their count.
void sort_ascending(std::span<uint32_t> ids) {
  if (std::is_sorted(ids.begin(), ids.end())) return;
  if (ids.size() < 1024) {
    std::sort(ids.begin(), ids.end());
    return;
  }
  constexpr unsigned kBits = 11;
  constexpr size_t kBuckets = size_t{1} << kBits;
  const uint32_t top = *std::max_element(ids.begin(), ids.end());
  std::vector<uint32_t> buffer(ids.size());
  std::span<uint32_t> from = ids, to = buffer;
  for (unsigned shift = 0; shift < 32 && (top >> shift) != 0; shift += kBits) {
    std::vector<size_t> start(kBuckets + 1, 0);
    for (uint32_t v : from) ++start[((v >> shift) & (kBuckets - 1)) + 1];
    for (size_t b = 1; b <= kBuckets; ++b) start[b] += start[b - 1];
    for (uint32_t v : from) to[start[(v >> shift) & (kBuckets - 1)]++] = v;
    std::swap(from, to);
  }
  if (from.data() != ids.data()) std::copy(from.begin(), from.end(), ids.begin());
}

}  // namespace

bool KeyIndex::with_prefix(std::string_view prefix, std::vector<uint32_t>& out) {
  const auto name = [this](uint32_t id) { return at(id).name(); };
  if (order_.size() < size_) {
    // The keys inserted since the view was last brought up to date, sorted, then merged in:
    // each finds its place by a binary search, the view's runs between them are copied whole.
    std::vector<uint32_t> fresh(size_ - order_.size());
    for (size_t i = 0; i < fresh.size(); ++i) fresh[i] = static_cast<uint32_t>(order_.size() + i);
    sort_by_key(fresh, name);
    const auto less = [&](uint32_t a, uint32_t b) { return name(a) < name(b); };
    if (order_.empty() || less(order_.back(), fresh.front())) {
      order_.insert(order_.end(), fresh.begin(), fresh.end());
    } else {
      std::vector<uint32_t> merged;
      merged.reserve(size_);
      auto from = order_.begin();
      for (uint32_t id : fresh) {
        const auto place = std::upper_bound(from, order_.end(), id, less);
        merged.insert(merged.end(), from, place);
        merged.push_back(id);
        from = place;
      }
      merged.insert(merged.end(), from, order_.end());
      order_.swap(merged);
    }
  }
  // The keys that begin with the prefix lie together, from the first key not below it.
  const auto lo = std::partition_point(order_.begin(), order_.end(), [&](uint32_t id) { return name(id) < prefix; });
  const auto hi = std::partition_point(lo, order_.end(), [&](uint32_t id) { return name(id).starts_with(prefix); });
  if (static_cast<size_t>(hi - lo) > size_ / 4) return false;
  const size_t first = out.size();
  out.insert(out.end(), lo, hi);
  sort_ascending(std::span<uint32_t>(out).subspan(first));
  return true;
}

Result<std::optional<Atom>> VornDB::get(const LiveKey& key) {
  if (detached_) [[unlikely]] VORN_TRY(usable());
  const KeyState& state = *key.state_;
  if (state.deleted || state.offsets.empty()) return std::optional<Atom>();
  // A key written once is that entry's value, a float difference included (it has no base).
  if (state.offsets.size() == 1) {
    if (std::optional<Atom> value = decode_mapped(mapped(), state.offsets.back(), state.name())) return value;
  }
  return fold(state, nullptr);
}

void VornDB::map_for_scan() {
  if (detached_) return;
  const uint64_t mapped = log_.size();
  if (write_offset_ > mapped && write_offset_ - mapped >= kScanRemapSlack) (void)log_.remap();
}

}  // namespace vorn
