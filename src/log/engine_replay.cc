// Replay of the log at open and after compaction, with its tolerance of damage.
#include <cinttypes>
#include <cstdio>

#include "log/engine.h"
#include "util/utf8.h"

namespace vorn {

namespace {

// The replay reads the file sequentially in pieces of this size.
constexpr size_t kReplayChunk = size_t{1} << 20;
// Plausible timestamps for the forward search: 0, or 2000-01-01 to 2100-01-01 (microseconds).
constexpr uint64_t kEarliestTimestamp = 946'684'800'000'000;
constexpr uint64_t kLatestTimestamp = 4'102'444'800'000'000;
constexpr uint8_t kKnownFlags = kFlagDelta | kFlagCompressed | kFlagTombstone;
// Entries whose key slots are loaded ahead of the one being indexed.
constexpr size_t kLookahead = 12;

bool plausible(const EntryHeader& h, uint64_t offset, uint64_t end) {
  if (h.key_len == 0 || h.key_len == 0xFFFF) return false;
  if (h.val_len >= kMaxValueLength) return false;
  if (h.timestamp_us != 0 && (h.timestamp_us < kEarliestTimestamp || h.timestamp_us > kLatestTimestamp)) return false;
  if (h.flags > kKnownFlags) return false;
  // offset + kHeaderSize <= end holds for every candidate.
  return static_cast<uint64_t>(h.key_len) + h.val_len <= end - offset - kHeaderSize;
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
  std::vector<uint8_t> buf;
  Window window(file(), mapped(), buf, write_offset_);
  return scan_in(window, start);
}

Result<ReplayCounts> VornDB::rebuild_index() {
  VORN_TRY(usable());
  return replay(0);
}

Result<ReplayCounts> VornDB::replay(uint64_t from) {
  // One sequential read of large blocks, not the mapping: a page fault per few pages of a large
  // log costs more than copying it.
  std::vector<uint8_t> buf;
  Window window(file(), {}, buf, write_offset_);
  const uint64_t end = write_offset_;
  ReplayCounts counts;
  uint64_t offset = from;
  uint64_t intact_end = from;  // end of the last entry indexed
  bool clean_end = false;
  // The key slots of the next few entries are loaded while this one is indexed: on a large log
  // the index's cache misses, not the reading, are what an open pays for. Advisory only: it
  // reads the bytes at hand and stops at anything unusual.
  uint64_t ahead = from;
  size_t lead = 0;
  auto run_ahead = [&] {
    if (ahead < offset) {
      ahead = offset;
      lead = 0;
    }
    while (lead < kLookahead) {
      const std::span<const uint8_t> bytes = window.at_hand(ahead);
      if (bytes.size() < kHeaderSize) break;
      const EntryHeader h = decode_entry_header(bytes);
      if (h.key_len == 0xFFFF || h.key_len > bytes.size() - kHeaderSize) break;
      keys_.prefetch({reinterpret_cast<const char*>(bytes.data()) + kHeaderSize, h.key_len});
      ahead += kHeaderSize + h.key_len + h.val_len;
      ++lead;
    }
  };
  for (;;) {
    if (offset >= end) {
      clean_end = true;
      break;
    }
    run_ahead();
    VORN_ASSIGN_OR_RETURN(std::span<const uint8_t> head, window.fetch(offset, kHeaderSize, kReplayChunk));
    if (head.size() < kHeaderSize) break;  // a partial header ends the replay silently
    const EntryHeader h = decode_entry_header(head);

    uint64_t scan_from;
    if (h.key_len == 0xFFFF || h.val_len >= kMaxValueLength) {
      std::fprintf(stderr, "Warning: Invalid header at offset %" PRIu64 ", attempting to find next valid entry\n",
                   offset);
      ++counts.skipped;
      scan_from = offset + 1;
    } else {
      const size_t key_end = kHeaderSize + h.key_len;
      VORN_ASSIGN_OR_RETURN(std::span<const uint8_t> with_key, window.fetch(offset, key_end, kReplayChunk));
      if (with_key.size() < key_end) {
        std::fprintf(stderr, "Warning: Truncated key at offset %" PRIu64 "\n", offset);
        ++counts.skipped;
        break;
      }
      const std::string_view key(reinterpret_cast<const char*>(with_key.data()) + kHeaderSize, h.key_len);
      if (!is_utf8(key)) {
        std::fprintf(stderr, "Warning: Invalid UTF-8 key at offset %" PRIu64 "\n", offset);
        ++counts.skipped;
        scan_from = offset + kHeaderSize;
      } else {
        const uint64_t next = offset + key_end + h.val_len;
        if (next > end) {
          std::fprintf(stderr, "Warning: Truncated value at offset %" PRIu64 "\n", offset);
          ++counts.skipped;
          break;
        }
        index_entry(key, offset, (h.flags & kFlagTombstone) != 0);
        if (lead > 0) --lead;
        ++counts.recovered;
        offset = next;
        intact_end = next;
        continue;
      }
    }
    VORN_ASSIGN_OR_RETURN(std::optional<uint64_t> found, scan_in(window, scan_from));
    if (!found) break;
    offset = *found;
  }
  resume_at_ = clean_end ? end : intact_end;
  if (!clean_end) {
    // The file is left as it is; the first write (by any object of this process on the file)
    // cuts the damaged tail, so that a new entry is never swallowed by the damaged bytes
    // before it at the next open.
    shared_->require_cut(intact_end);
    // No mapping until the cut is made: some systems refuse to shorten a file that any object
    // still maps past the new end.
    log_.unmap();
  }
  if (counts.skipped > 0) {
    std::fprintf(stderr, "Recovery complete: %" PRIu64 " entries recovered, %" PRIu64 " entries skipped\n",
                 counts.recovered, counts.skipped);
  }
  return counts;
}

}  // namespace vorn
