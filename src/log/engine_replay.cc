// Replay of the log at open and after compaction, with its tolerance of damage.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "log/engine.h"
#include "util/utf8.h"

namespace vorn {

namespace {

// The replay reads the file sequentially in pieces of this size (one huge page).
constexpr size_t kReplayChunk = size_t{2} << 20;
// Plausible timestamps for the forward search: 0, or 2000-01-01 to 2100-01-01 (microseconds).
constexpr uint64_t kEarliestTimestamp = 946'684'800'000'000;
constexpr uint64_t kLatestTimestamp = 4'102'444'800'000'000;
constexpr uint8_t kKnownFlags = kFlagDelta | kFlagCompressed | kFlagTombstone;
// Entries parsed, and their key slots loaded, ahead of the one being indexed.
constexpr size_t kLead = 16;
// Key bytes per reserved key at most.
constexpr double kMaxReservedKeyBytes = 256;
// Logs shorter than this grow their index as they go; longer ones size it once.
constexpr uint64_t kSizingThreshold = uint64_t{4} << 20;
// The bytes of intact entries the sizing takes its key count from.
constexpr uint64_t kSizingSample = uint64_t{64} << 10;
// The most keys the index is sized for before the replay has seen them: 2^23 slots, 64 MiB.
constexpr size_t kMaxReservedKeys = (size_t{1} << 22) - 1;

// Every field but the extent as this library writes it.
bool plausible_fields(const EntryHeader& h) {
  if (h.key_len == 0 || h.key_len == 0xFFFF) return false;
  if (h.val_len >= kMaxValueLength) return false;
  if (h.timestamp_us != 0 && (h.timestamp_us < kEarliestTimestamp || h.timestamp_us > kLatestTimestamp)) return false;
  return h.flags <= kKnownFlags;
}

bool plausible(const EntryHeader& h, uint64_t offset, uint64_t end) {
  if (!plausible_fields(h)) return false;
  // offset + kHeaderSize <= end holds for every candidate.
  return static_cast<uint64_t>(h.key_len) + h.val_len <= end - offset - kHeaderSize;
}

// An entry this library's writers may have made: a key a caller can write (not empty), or a
// dead mark (the empty key with the tombstone flag), and known flags. The time plays no part.
bool library_entry(const EntryHeader& h) {
  return h.flags <= kKnownFlags && (h.key_len != 0 || (h.flags & kFlagTombstone) != 0);
}

// The front of a header (fewer than kHeaderSize bytes) whose fields, as far as they go, are as
// this library's writers make them.
bool library_front(std::span<const uint8_t> bytes) {
  if (bytes.size() >= 10) {
    const uint16_t key_len = static_cast<uint16_t>(bytes[8] | bytes[9] << 8);
    if (key_len == 0xFFFF) return false;
  }
  if (bytes.size() >= 14) {
    uint32_t val_len = 0;
    for (size_t i = 0; i < 4; ++i) val_len |= static_cast<uint32_t>(bytes[10 + i]) << (8 * i);
    if (val_len >= kMaxValueLength) return false;
  }
  return !bytes.empty();
}

}  // namespace

Result<std::optional<uint64_t>> VornDB::scan_in(Window& window, uint64_t start) {
  const uint64_t end = write_offset_;
  if (start >= end || end - start < kHeaderSize) return std::optional<uint64_t>();
  for (uint64_t candidate = start; end - candidate >= kHeaderSize; ++candidate) {
    VORN_ASSIGN_OR_RETURN(std::span<const uint8_t> head, window.fetch(candidate, kHeaderSize, kReplayChunk));
    if (head.size() < kHeaderSize) break;  // the file ended early
    if (plausible(decode_entry_header(head), candidate, end)) return std::optional<uint64_t>(candidate);
  }
  return std::optional<uint64_t>();
}

Result<std::optional<uint64_t>> VornDB::scan_for_next_valid_entry(uint64_t start) {
  VORN_TRY(usable());
  ReadBuffer buf;
  Window window(file(), {}, buf, write_offset_);
  return scan_in(window, start);
}

Result<ReplayCounts> VornDB::rebuild_index() {
  VORN_TRY(usable());
  return replay(0);
}

uint64_t VornDB::index_run(std::span<const uint8_t> bytes, uint64_t offset, uint64_t end, ReplayCounts& counts,
                           uint64_t& foreign_keys) {
  // A pipeline: an entry is parsed and its slot loaded kLead entries before it is indexed, so
  // that on a large log the index's cache misses overlap instead of adding up.
  struct Pending {
    std::string_view key;
    uint64_t offset;
    uint32_t hash;
    bool tombstone;
  };
  Pending ring[kLead];
  size_t parsed = 0;
  size_t indexed = 0;
  auto index_one = [&]() __attribute__((always_inline)) {
    const Pending& p = ring[indexed++ % kLead];
    KeyState& state = keys_.find_or_insert(p.key, p.hash);
    keys_.add_offset(state, p.offset);
    state.deleted = p.tombstone;
    // An entry this object did not append: its float base, if it had one, is no longer the
    // key's last value.
    state.has_last_float = false;
  };
  size_t pos = 0;
  while (bytes.size() - pos >= kHeaderSize) {
    const EntryHeader h = decode_entry_header(bytes.subspan(pos, kHeaderSize));
    // Anything but an intact entry wholly at hand is left to the careful way.
    if (h.key_len == 0xFFFF || h.val_len >= kMaxValueLength || h.key_len > bytes.size() - pos - kHeaderSize) break;
    const std::string_view key(reinterpret_cast<const char*>(bytes.data()) + pos + kHeaderSize, h.key_len);
    const uint64_t size = kHeaderSize + uint64_t{h.key_len} + h.val_len;
    if (!(detail::is_ascii(key) || is_utf8(key)) || size > end - offset) break;
    foreign_keys += library_entry(h) ? 0 : 1;
    const uint32_t hash = keys_.hash_of(key);
    keys_.prefetch_slot(hash);
    if (parsed - indexed == kLead) index_one();
    // Field by field: a whole temporary is built on the stack and read back wider than it was
    // written, which stalls every entry.
    Pending& next = ring[parsed++ % kLead];
    next.key = key;
    next.offset = offset;
    next.hash = hash;
    next.tombstone = (h.flags & kFlagTombstone) != 0;
    offset += size;
    // A value that runs to or past the end of the bytes at hand leaves the next entry elsewhere.
    if (size >= bytes.size() - pos) break;
    pos += static_cast<size_t>(size);
  }
  while (indexed < parsed) index_one();
  counts.recovered += parsed;
  return offset;
}

Result<ReplayCounts> VornDB::replay(uint64_t from) {
  // One sequential read of large blocks, not the mapping: a page fault per few pages of a large
  // log costs more than copying it.
  ReadBuffer buf;
  Window window(file(), {}, buf, write_offset_);
  const uint64_t end = write_offset_;
  // The system reads the log ahead of the indexing, a block at a time.
  if (end - from > kReplayChunk) window.read_sequentially(from, kReplayChunk);
  ReplayCounts counts;
  uint64_t offset = from;
  // What a first writer may cut (see SharedLog): the unfinished entry at the end, in a file
  // whose every other entry this library may have written and that held no other damage.
  uint64_t foreign_keys = 0;
  bool damaged = false;
  std::optional<uint64_t> unfinished;
  // An empty index is sized once from the keys of the front of a large log, so that the log is
  // not rehashed again and again as it is indexed.
  bool sized = keys_.size() != 0 || end - from < kSizingThreshold;
  for (;;) {
    if (offset >= end) break;
    if (!sized && offset - from >= kSizingSample) {
      sized = true;
      // Distinct keys (and their bytes) per byte of the front of the file, for the whole of it;
      // bounded. What the rest of the file leaves unused is given back at the end.
      const double scale = static_cast<double>(end - offset) / static_cast<double>(offset - from);
      const double keys = std::min(static_cast<double>(keys_.size()) * (1 + scale), double{kMaxReservedKeys});
      const double key_bytes = std::min(static_cast<double>(keys_.key_bytes()) * scale, keys * kMaxReservedKeyBytes);
      keys_.reserve(static_cast<size_t>(keys), static_cast<size_t>(key_bytes));
    }
    // Intact entries at hand take the quick way; the rest (an entry that crosses the end of the
    // buffer, damage) the careful one below. Until the index is sized, the quick way stops at
    // the end of the sample, so that the index does not grow step by step through a whole buffer.
    std::span<const uint8_t> at_hand = window.at_hand(offset);
    if (!sized) at_hand = at_hand.first(static_cast<size_t>(std::min<uint64_t>(at_hand.size(), from + kSizingSample - offset)));
    const uint64_t run_end = index_run(at_hand, offset, end, counts, foreign_keys);
    if (run_end != offset) {
      offset = run_end;
      continue;
    }
    VORN_ASSIGN_OR_RETURN(std::span<const uint8_t> head, window.fetch(offset, kHeaderSize, kReplayChunk));
    if (head.size() < kHeaderSize) {
      // A partial header ends the replay silently.
      if (library_front(head)) unfinished = offset;
      break;
    }
    const EntryHeader h = decode_entry_header(head);
    uint64_t scan_from;
    if (h.key_len == 0xFFFF || h.val_len >= kMaxValueLength) {
      std::fprintf(stderr, "Warning: Invalid header at offset %" PRIu64 ", attempting to find next valid entry\n",
                   offset);
      ++counts.skipped;
      damaged = true;
      scan_from = offset + 1;
    } else {
      const size_t key_end = kHeaderSize + h.key_len;
      VORN_ASSIGN_OR_RETURN(std::span<const uint8_t> with_key, window.fetch(offset, key_end, kReplayChunk));
      if (with_key.size() < key_end) {
        std::fprintf(stderr, "Warning: Truncated key at offset %" PRIu64 "\n", offset);
        ++counts.skipped;
        if (library_entry(h)) unfinished = offset;
        break;
      }
      const std::string_view key(reinterpret_cast<const char*>(with_key.data()) + kHeaderSize, h.key_len);
      if (!is_utf8(key)) {
        std::fprintf(stderr, "Warning: Invalid UTF-8 key at offset %" PRIu64 "\n", offset);
        ++counts.skipped;
        damaged = true;
        scan_from = offset + kHeaderSize;
      } else {
        const uint64_t next = offset + key_end + h.val_len;
        if (next > end) {
          std::fprintf(stderr, "Warning: Truncated value at offset %" PRIu64 "\n", offset);
          ++counts.skipped;
          if (library_entry(h)) unfinished = offset;
          break;
        }
        foreign_keys += library_entry(h) ? 0 : 1;
        index_entry(key, offset, (h.flags & kFlagTombstone) != 0);
        keys_.find(key)->has_last_float = false;  // as in index_run
        ++counts.recovered;
        offset = next;
        continue;
      }
    }
    VORN_ASSIGN_OR_RETURN(std::optional<uint64_t> found, scan_in(window, scan_from));
    if (!found) break;
    offset = *found;
  }
  keys_.settle();
  if (from == 0) {
    std::optional<SharedLog::Tail>& tail = shared_->cuttable_tail();
    tail.reset();
    if (unfinished && !damaged && foreign_keys == 0) tail = SharedLog::Tail{*unfinished, end};
  }
  if (counts.skipped > 0) {
    std::fprintf(stderr, "Recovery complete: %" PRIu64 " entries recovered, %" PRIu64 " entries skipped\n",
                 counts.recovered, counts.skipped);
  }
  return counts;
}

}  // namespace vorn
