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

// The header of a dead mark (see VornDB::is_dead_mark) as this library writes it.
bool plausible_mark(const EntryHeader& h) {
  if (h.key_len != 0 || (h.flags & kFlagTombstone) == 0 || h.flags > kKnownFlags) return false;
  if (h.val_len >= kMaxValueLength) return false;
  return h.timestamp_us >= kEarliestTimestamp && h.timestamp_us <= kLatestTimestamp;
}

// A header written by this library at a real time: the test for entries found after damage. A
// zero time passes the forward search, but zeros are common in values (eight zero bytes and a
// small count look like a header), and no writer of this library stamps one in practice.
bool written_header(const EntryHeader& h) {
  return plausible_fields(h) && h.timestamp_us != 0;
}

bool plausible(const EntryHeader& h, uint64_t offset, uint64_t end) {
  if (!plausible_fields(h)) return false;
  // offset + kHeaderSize <= end holds for every candidate.
  return static_cast<uint64_t>(h.key_len) + h.val_len <= end - offset - kHeaderSize;
}

// A search for entries after damage checks at most this many entries of a candidate's run; a run
// that long is taken as real.
constexpr size_t kRunCheck = 4096;

}  // namespace

bool VornDB::plausible_header(std::span<const uint8_t> bytes, bool at_start) {
  // The fields that are there, as this library writes them.
  if (bytes.size() >= kHeaderSize) return plausible_fields(decode_entry_header(bytes.first(kHeaderSize)));
  if (bytes.size() < 8) return !at_start;  // too little to tell; a piece after entries is theirs
  uint64_t ts = 0;
  for (size_t i = 0; i < 8; ++i) ts |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  if (ts != 0 && (ts < kEarliestTimestamp || ts > kLatestTimestamp)) return false;
  if (bytes.size() >= 10) {
    const uint16_t key_len = static_cast<uint16_t>(bytes[8] | bytes[9] << 8);
    if (key_len == 0 || key_len == 0xFFFF) return false;
  }
  return true;
}

bool VornDB::is_dead_mark(const EntryHeader& h) { return h.key_len == 0 && (h.flags & kFlagTombstone) != 0; }

Result<bool> VornDB::run_follows(Window& window, uint64_t at, uint64_t end) {
  size_t whole = 0;    // entries and marks
  size_t entries = 0;  // entries alone
  while (whole < kRunCheck) {
    if (at == end) return whole > 0;
    // Too few bytes for a header at the end: a write in progress, or a dead piece. A run of
    // marks alone that ends so is not trusted.
    if (end - at < kHeaderSize) return entries > 0;
    VORN_ASSIGN_OR_RETURN(std::span<const uint8_t> head, window.fetch(at, kHeaderSize, kReplayChunk));
    if (head.size() < kHeaderSize) return false;
    const EntryHeader h = decode_entry_header(head);
    const bool mark = plausible_mark(h);
    // Damage after two whole things, an entry among them: the run is real, and the damage is
    // met (and searched past) in its turn.
    if (!mark && !written_header(h)) return whole >= 2 && entries > 0;
    const uint64_t size = kHeaderSize + uint64_t{h.key_len} + h.val_len;
    // An entry that runs past the end: being written, or cut short.
    if (size > end - at) return !mark && entries > 0;
    if (!mark) {
      VORN_ASSIGN_OR_RETURN(std::span<const uint8_t> with_key, window.fetch(at, kHeaderSize + h.key_len, kReplayChunk));
      if (with_key.size() < kHeaderSize + h.key_len) return false;
      if (!is_utf8(std::string_view(reinterpret_cast<const char*>(with_key.data()) + kHeaderSize, h.key_len))) {
        return whole >= 2 && entries > 0;
      }
      ++entries;
    }
    ++whole;
    at += size;
  }
  return true;
}

Result<std::optional<uint64_t>> VornDB::entries_after(Window& window, uint64_t from) {
  for (;;) {
    VORN_ASSIGN_OR_RETURN(std::optional<uint64_t> found, scan_in(window, from));
    if (!found) return found;
    VORN_ASSIGN_OR_RETURN(bool run, run_follows(window, *found, write_offset_));
    if (run) return found;
    from = *found + 1;
  }
}

Result<std::optional<uint64_t>> VornDB::cut_short_from(uint64_t from, uint64_t to, uint64_t settled_end, bool whole) {
  ReadBuffer buf;
  Window window(file(), {}, buf, to);
  if (whole) {
    VORN_ASSIGN_OR_RETURN(std::span<const uint8_t> head, window.fetch(from, kHeaderSize, kReplayChunk));
    if (head.size() == kHeaderSize) {
      const EntryHeader h = decode_entry_header(head);
      if (plausible_mark(h) && kHeaderSize + uint64_t{h.val_len} >= to - from) return std::optional<uint64_t>();
    }
    return std::optional<uint64_t>(from);
  }
  for (uint64_t at = from; at < to; ++at) {
    VORN_ASSIGN_OR_RETURN(std::span<const uint8_t> head, window.fetch(at, kHeaderSize, kReplayChunk));
    if (head.size() < kHeaderSize) {
      // A piece too short for a header: only where it begins, after entries or with a time.
      if (at == from && plausible_header(head, at == 0)) return std::optional<uint64_t>(at);
      break;
    }
    const EntryHeader h = decode_entry_header(head);
    const uint64_t claimed = kHeaderSize + uint64_t{h.key_len} + h.val_len;
    if (at == from && plausible_mark(h)) {
      // Another process marked the front of this piece from where its own bytes landed, before
      // this one's: the mark is made to span the whole piece, unless it does already.
      return claimed < to - from ? std::optional<uint64_t>(at) : std::optional<uint64_t>();
    }
    if (!plausible_header(head, false)) continue;
    if (claimed > settled_end - at) return std::optional<uint64_t>(at);
  }
  return std::optional<uint64_t>();
}

Status VornDB::absorb_foreign(uint64_t end) {
  shared_->grown(end);
  return catch_up_locked();
}

Result<std::optional<uint64_t>> VornDB::scan_in(Window& window, uint64_t start) {
  const uint64_t end = write_offset_;
  if (start >= end || end - start < kHeaderSize) return std::optional<uint64_t>();
  for (uint64_t candidate = start; end - candidate >= kHeaderSize; ++candidate) {
    VORN_ASSIGN_OR_RETURN(std::span<const uint8_t> head, window.fetch(candidate, kHeaderSize, kReplayChunk));
    if (head.size() < kHeaderSize) break;  // the file ended early
    const EntryHeader h = decode_entry_header(head);
    if (plausible(h, candidate, end)) return std::optional<uint64_t>(candidate);
    // A dead mark is a place to go on from too: the search never looks inside what it spans.
    if (plausible_mark(h) && h.val_len <= end - candidate - kHeaderSize) [[unlikely]] {
      return std::optional<uint64_t>(candidate);
    }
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

uint64_t VornDB::index_run(std::span<const uint8_t> bytes, uint64_t offset, uint64_t end, ReplayCounts& counts) {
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
  for (;;) {
    if (bytes.size() - pos < kHeaderSize) break;
    const EntryHeader h = decode_entry_header(bytes.subspan(pos, kHeaderSize));
    if (h.key_len == 0xFFFF || h.val_len >= kMaxValueLength || h.key_len > bytes.size() - pos - kHeaderSize) break;
    const std::string_view key(reinterpret_cast<const char*>(bytes.data()) + pos + kHeaderSize, h.key_len);
    const uint64_t size = kHeaderSize + uint64_t{h.key_len} + h.val_len;
    if (!(detail::is_ascii(key) || is_utf8(key)) || size > end - offset) break;
    if (is_dead_mark(h)) [[unlikely]] {
      // Bytes a writer found dead and marked: walked past, not indexed.
      offset += size;
      if (size >= bytes.size() - pos) break;
      pos += static_cast<size_t>(size);
      continue;
    }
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

Result<ReplayCounts> VornDB::replay(uint64_t from, bool settled) {
  dead_pieces_.clear();
  // One sequential read of large blocks, not the mapping: a page fault per few pages of a large
  // log costs more than copying it.
  ReadBuffer buf;
  Window window(file(), {}, buf, write_offset_);
  const uint64_t end = write_offset_;
  // The system reads the log ahead of the indexing, a block at a time.
  if (end - from > kReplayChunk) window.read_sequentially(from, kReplayChunk);
  ReplayCounts counts;
  uint64_t offset = from;
  uint64_t intact_end = from;  // end of the last entry indexed
  bool clean_end = false;
  // An empty index is sized once from the keys of the front of a large log, so that the log is
  // not rehashed again and again as it is indexed.
  bool sized = keys_.size() != 0 || end - from < kSizingThreshold;
  for (;;) {
    if (offset >= end) {
      clean_end = true;
      break;
    }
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
    // A settled replay checks what follows each entry (see below): the careful way only.
    const uint64_t run_end = settled ? offset : index_run(at_hand, offset, end, counts);
    if (run_end != offset) {
      offset = intact_end = run_end;
      continue;
    }
    VORN_ASSIGN_OR_RETURN(std::span<const uint8_t> head, window.fetch(offset, kHeaderSize, kReplayChunk));
    if (head.size() < kHeaderSize) {
      if (settled) dead_pieces_.push_back({offset, end, offset == intact_end && offset > 0});
      break;  // a partial header ends the replay silently
    }
    const EntryHeader h = decode_entry_header(head);

    // Where to search on from after damage at `offset`. What the search finds must have whole
    // entries stamped at a real time running from it (run_follows): dead bytes, a value of small
    // numbers above all, hold many runs of bytes that pass for one header, and an entry that runs
    // past the end may be a write in progress, or cut short, which whole entries after it tell
    // from damage in the middle.
    uint64_t scan_from;
    if (h.key_len == 0xFFFF || h.val_len >= kMaxValueLength) {
      std::fprintf(stderr, "Warning: Invalid header at offset %" PRIu64 ", attempting to find next valid entry\n",
                   offset);
      ++counts.skipped;
      scan_from = offset + 1;
    } else {
      const size_t key_end = kHeaderSize + h.key_len;
      std::span<const uint8_t> with_key;
      VORN_ASSIGN_OR_RETURN(with_key, window.fetch(offset, key_end, kReplayChunk));
      const std::string_view checked_key(reinterpret_cast<const char*>(with_key.data()) + kHeaderSize,
                                         with_key.size() < key_end ? 0 : h.key_len);
      const uint64_t next = offset + key_end + h.val_len;
      if (with_key.size() < key_end) {
        std::fprintf(stderr, "Warning: Truncated key at offset %" PRIu64 "\n", offset);
        ++counts.skipped;
        scan_from = offset + 1;
      } else if (!is_utf8(checked_key)) {
        std::fprintf(stderr, "Warning: Invalid UTF-8 key at offset %" PRIu64 "\n", offset);
        ++counts.skipped;
        scan_from = offset + kHeaderSize;
      } else if (next > end) {
        std::fprintf(stderr, "Warning: Truncated value at offset %" PRIu64 "\n", offset);
        ++counts.skipped;
        scan_from = offset + 1;
      } else {
        if (settled && next != end) {
          // Where every write has returned, an entry of another writer that was cut short
          // looks whole until someone marks it, once the file has grown past the end it
          // states: its bytes then run into the entries after it. Such an entry is followed
          // by no header (or by too few bytes for one); when whole entries run from a header
          // inside it to the end, it is taken as cut short there.
          bool header_follows = false;
          if (end - next >= kHeaderSize) {
            VORN_ASSIGN_OR_RETURN(std::span<const uint8_t> after, window.fetch(next, kHeaderSize, kReplayChunk));
            // A file shorter than it was measured gives fewer bytes: no header follows then.
            if (after.size() == kHeaderSize) {
              const EntryHeader a = decode_entry_header(after);
              header_follows = written_header(a) || plausible_mark(a);
            }
          }
          if (!header_follows) {
            VORN_ASSIGN_OR_RETURN(std::optional<uint64_t> inside, entries_after(window, offset + 1));
            if (inside && *inside < next) {
              dead_pieces_.push_back({offset, *inside, offset == intact_end && offset > 0});
              offset = *inside;
              continue;
            }
          }
          // The key's bytes again: the checks above may have moved the window.
          VORN_ASSIGN_OR_RETURN(with_key, window.fetch(offset, key_end, kReplayChunk));
        }
        const std::string_view key(reinterpret_cast<const char*>(with_key.data()) + kHeaderSize, h.key_len);
        // A dead mark is walked past; anything else is indexed.
        if (!is_dead_mark(h)) {
          index_entry(key, offset, (h.flags & kFlagTombstone) != 0);
          keys_.find(key)->has_last_float = false;  // as in index_run
          ++counts.recovered;
        }
        offset = next;
        intact_end = next;
        continue;
      }
    }
    VORN_ASSIGN_OR_RETURN(std::optional<uint64_t> found, entries_after(window, scan_from));
    // Where every write before the end has returned, the damage is dead bytes: the caller marks them.
    if (settled) {
      const bool after_entries = offset == intact_end && offset > 0;
      if (found && after_entries && *found - offset < kHeaderSize) {
        // Too short for a mark of its own, before another writer's entry. That writer landed
        // right after it and spans both with one mark before it answers (then writes its entry
        // again), or died first, its entry never acknowledged: the same mark is made here, and
        // the entry is not indexed.
        VORN_ASSIGN_OR_RETURN(std::span<const uint8_t> next_head, window.fetch(*found, kHeaderSize, kReplayChunk));
        if (next_head.size() == kHeaderSize) {
          const EntryHeader n = decode_entry_header(next_head);
          const uint64_t size = kHeaderSize + uint64_t{n.key_len} + n.val_len;
          if (size <= end - *found) {
            dead_pieces_.push_back({offset, *found + size, true});
            offset = intact_end = *found + size;
            continue;
          }
        }
      }
      dead_pieces_.push_back({offset, found.value_or(end), after_entries});
    }
    if (!found) break;
    offset = *found;
  }
  keys_.settle();
  resume_at_ = clean_end ? end : intact_end;
  if (!clean_end) {
    // The bytes from intact_end on are no whole entries: a write still in progress (another
    // process's), or the remains of one cut short. They are left as they are. The next write
    // of this process tries to cut them (only while no other process has the file open, when
    // they can only be dead); failing that, the bytes before where that write lands are dead
    // and are marked (absorb_before_own). Indexing resumes at intact_end until then, so an
    // entry that was being written is indexed once it is whole.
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
