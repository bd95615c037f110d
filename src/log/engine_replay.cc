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

// written_header(h) || plausible_mark(h), without a branch: the test the replay makes of every
// entry it indexes.
inline bool written_or_mark(const EntryHeader& h) {
  const bool time = h.timestamp_us - kEarliestTimestamp <= kLatestTimestamp - kEarliestTimestamp;
  const bool key = (h.key_len != 0xFFFF) & ((h.key_len != 0) | ((h.flags & kFlagTombstone) != 0));
  return time & key & (h.val_len < kMaxValueLength) & (h.flags <= kKnownFlags);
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

Result<bool> VornDB::run_follows(Window& window, uint64_t at, uint64_t end, bool exact) {
  size_t whole = 0;    // entries and marks
  size_t entries = 0;  // entries alone
  while (whole < kRunCheck) {
    if (at == end) return whole > 0;
    // Too few bytes for a header at the end: a write in progress, or a dead piece. A run of
    // marks alone that ends so is not trusted (unless `end` is where a writer's own bytes
    // landed: then they are a dead piece after whatever came before).
    if (end - at < kHeaderSize) return exact ? whole > 0 : entries > 0;
    VORN_ASSIGN_OR_RETURN(std::span<const uint8_t> head, window.fetch(at, kHeaderSize, kReplayChunk));
    if (head.size() < kHeaderSize) return false;
    const EntryHeader h = decode_entry_header(head);
    const bool mark = plausible_mark(h);
    // Damage after two whole things, an entry among them: the run is real, and the damage is
    // met (and searched past) in its turn.
    const bool real_before_damage = !exact && whole >= 2 && entries > 0;
    if (!mark && !written_header(h)) return real_before_damage;
    const uint64_t size = kHeaderSize + uint64_t{h.key_len} + h.val_len;
    // An entry that runs past the end: being written, or cut short.
    if (size > end - at) return !mark && (exact || entries > 0);
    if (!mark) {
      VORN_ASSIGN_OR_RETURN(std::span<const uint8_t> with_key, window.fetch(at, kHeaderSize + h.key_len, kReplayChunk));
      if (with_key.size() < kHeaderSize + h.key_len) return false;
      if (!is_utf8(std::string_view(reinterpret_cast<const char*>(with_key.data()) + kHeaderSize, h.key_len))) {
        return real_before_damage;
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

Result<std::optional<uint64_t>> VornDB::cut_short_from(uint64_t from, uint64_t to, uint64_t settled_end) {
  ReadBuffer buf;
  Window window(file(), {}, buf, to);
  for (uint64_t at = from; at < to; ++at) {
    VORN_ASSIGN_OR_RETURN(std::span<const uint8_t> head, window.fetch(at, kHeaderSize, kReplayChunk));
    if (head.size() < kHeaderSize) {
      // A piece too short for a header: only where it begins, after entries or with a time.
      if (at == from && plausible_header(head, at == 0)) return std::optional<uint64_t>(at);
      break;
    }
    const EntryHeader h = decode_entry_header(head);
    const uint64_t claimed = kHeaderSize + uint64_t{h.key_len} + h.val_len;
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

uint64_t VornDB::index_run(std::span<const uint8_t> bytes, uint64_t offset, uint64_t end, ReplayCounts& counts,
                           uint64_t& reach) {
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
  // The last entry parsed is indexed only once the header after it is one this library writes
  // (or it ends where the file ends): else it may be the front of an entry cut short, whose
  // stated end falls among later entries, and the careful way decides.
  uint64_t unconfirmed = kNoChain;  // where that entry begins, until then
  auto settle_last = [&](bool sure) {
    if (unconfirmed == kNoChain) return;
    if (!sure) {
      --parsed;
      offset = unconfirmed;
    }
    unconfirmed = kNoChain;
  };
  size_t pos = 0;
  for (;;) {
    if (bytes.size() - pos < kHeaderSize) {
      settle_last(offset == end);
      break;
    }
    const EntryHeader h = decode_entry_header(bytes.subspan(pos, kHeaderSize));
    const bool written = written_or_mark(h);
    if (!written && unconfirmed != kNoChain) [[unlikely]] {
      settle_last(false);
      break;
    }
    unconfirmed = kNoChain;
    if (h.key_len == 0xFFFF || h.val_len >= kMaxValueLength || h.key_len > bytes.size() - pos - kHeaderSize) break;
    const std::string_view key(reinterpret_cast<const char*>(bytes.data()) + pos + kHeaderSize, h.key_len);
    const uint64_t size = kHeaderSize + uint64_t{h.key_len} + h.val_len;
    if (!(detail::is_ascii(key) || is_utf8(key)) || size > end - offset) break;
    if (reach == offset) [[likely]] {
      // A sure step: to a header this library writes.
      const bool sure = offset == chain_end_ || written;
      if (sure) chain_end_ = offset;
      reach = sure ? offset + size : kNoChain;
    }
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
    unconfirmed = offset;
    offset += size;
    // A value that runs to or past the end of the bytes at hand leaves the next entry elsewhere.
    if (size >= bytes.size() - pos) {
      settle_last(offset == end);
      break;
    }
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
  uint64_t intact_end = from;  // end of the last entry indexed
  bool clean_end = false;
  // Where the chain reached, subject to the header there: the walk advances chain_end_ over
  // each entry it steps to when that entry's header is one this library writes, and stops at
  // the first damage.
  uint64_t reach = from == chain_end_ ? from : kNoChain;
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
    const uint64_t run_end = index_run(at_hand, offset, end, counts, reach);
    if (run_end != offset) {
      offset = intact_end = run_end;
      continue;
    }
    VORN_ASSIGN_OR_RETURN(std::span<const uint8_t> head, window.fetch(offset, kHeaderSize, kReplayChunk));
    if (head.size() < kHeaderSize) break;  // a partial header ends the replay silently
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
      const uint64_t next = offset + key_end + h.val_len;
      if (with_key.size() < key_end) {
        std::fprintf(stderr, "Warning: Truncated key at offset %" PRIu64 "\n", offset);
        ++counts.skipped;
        scan_from = offset + 1;
      } else if (!is_utf8(std::string_view(reinterpret_cast<const char*>(with_key.data()) + kHeaderSize, h.key_len))) {
        std::fprintf(stderr, "Warning: Invalid UTF-8 key at offset %" PRIu64 "\n", offset);
        ++counts.skipped;
        // From the next byte, as for the other damage: the bytes may be a piece shorter than a
        // header, left by a writer cut short, with another writer's entry inside them.
        scan_from = offset + 1;
      } else if (next > end) {
        std::fprintf(stderr, "Warning: Truncated value at offset %" PRIu64 "\n", offset);
        ++counts.skipped;
        scan_from = offset + 1;
      } else {
        if (!is_dead_mark(h) && next != end) {
          // An entry followed by no header this library writes may be the front of one cut short
          // whose stated end falls among later entries: whole entries running from inside it to
          // the end of the file say so (see chain_start).
          bool written = false;
          if (end - next >= kHeaderSize) {
            // With the entry in one read where it fits one: this is where a read block ends, and
            // the replay goes on from here through the same block.
            const uint64_t span = next + kHeaderSize - offset;
            std::span<const uint8_t> after;
            if (span <= kReplayChunk) {
              VORN_ASSIGN_OR_RETURN(after, window.fetch(offset, static_cast<size_t>(span), kReplayChunk));
              after = after.size() == span ? after.last(kHeaderSize) : std::span<const uint8_t>();
            } else {
              VORN_ASSIGN_OR_RETURN(after, window.fetch(next, kHeaderSize, kReplayChunk));
            }
            if (after.size() == kHeaderSize) written = written_or_mark(decode_entry_header(after));
          }
          if (!written) {
            VORN_ASSIGN_OR_RETURN(std::optional<uint64_t> inside,
                                  chain_start(window, offset + 1, next, end, written_header(h) ? h.timestamp_us : 0, true));
            if (inside) {
              std::fprintf(stderr, "Warning: Truncated value at offset %" PRIu64 "\n", offset);
              ++counts.skipped;
              reach = kNoChain;
              offset = *inside;
              continue;
            }
          }
          // The key's bytes again: the checks above may have moved the window.
          VORN_ASSIGN_OR_RETURN(with_key, window.fetch(offset, key_end, kReplayChunk));
        }
        if (reach == offset) {
          const bool sure = offset == chain_end_ || written_header(h) || plausible_mark(h);
          if (sure) chain_end_ = offset;
          reach = sure ? next : kNoChain;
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
    reach = kNoChain;
    VORN_ASSIGN_OR_RETURN(std::optional<uint64_t> found, entries_after(window, scan_from));
    if (!found) break;
    // A piece shorter than a header before an entry: only a mark together with that entry
    // mends it, so this object's writes settle until one is made (see lands_chained).
    if (*found - offset < kHeaderSize) short_gap_ = true;
    offset = *found;
  }
  // A walk that ends where the file ends steps surely: the next write lands there.
  if (clean_end && reach == end) chain_end_ = end;
  keys_.settle();
  resume_at_ = clean_end ? end : intact_end;
  if (!clean_end) {
    // The bytes from intact_end on are no whole entries: a write still in progress (another
    // process's), or the remains of one cut short. They are left as they are. The next write
    // of this process tries to cut them (only while no other process has the file open, when
    // they can only be dead); failing that, the bytes before where that write lands are dead
    // and are marked (settle). Indexing resumes at intact_end until then, so an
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

Result<std::optional<uint64_t>> VornDB::chain_start(Window& window, uint64_t from, uint64_t to, uint64_t start,
                                                    uint64_t near, bool exact) {
  // Entries written after dead bytes were stamped after the dead write began, give or take the
  // time a writer waits between stamping an entry and writing it.
  constexpr uint64_t kEarlier = uint64_t{600} * 1'000'000;
  constexpr uint64_t kLater = uint64_t{86'400} * 1'000'000;
  for (uint64_t at = from; at < to && start - at >= kHeaderSize; ++at) {
    VORN_ASSIGN_OR_RETURN(std::span<const uint8_t> head, window.fetch(at, kHeaderSize, kReplayChunk));
    if (head.size() < kHeaderSize) break;
    const EntryHeader first = decode_entry_header(head);
    if (!written_header(first) && !plausible_mark(first)) continue;
    if (near != 0 && (first.timestamp_us + kEarlier < near || first.timestamp_us > near + kLater)) continue;
    VORN_ASSIGN_OR_RETURN(const bool run, run_follows(window, at, start, exact));
    if (run) return std::optional<uint64_t>(at);
  }
  return std::optional<uint64_t>();
}

Result<bool> VornDB::settle(uint64_t start, size_t own, size_t written) {
  written = std::max(written, own);
  // Writers mend one at a time, each after the marks of those before it.
  Mending mending;
  VORN_TRY(mending.hold(*this));
  shared_->set_contended();
  VORN_ASSIGN_OR_RETURN(uint64_t file_end, file().size());
  file_end = std::max(file_end, start + written);
  ReadBuffer buf;
  Window window(file(), {}, buf, file_end);
  // The header at `p` when its bytes lie in the file.
  auto header_at = [&](uint64_t p) -> Result<std::optional<EntryHeader>> {
    if (file_end - p < kHeaderSize) return std::optional<EntryHeader>();
    VORN_ASSIGN_OR_RETURN(std::span<const uint8_t> b, window.fetch(p, kHeaderSize, kReplayChunk));
    if (b.size() < kHeaderSize) return std::optional<EntryHeader>();
    return std::optional<EntryHeader>(decode_entry_header(b));
  };
  // A header this library writes at `p`: an entry stepped to there steps surely.
  auto sure_at = [&](uint64_t p) -> Result<bool> {
    VORN_ASSIGN_OR_RETURN(std::optional<EntryHeader> h, header_at(p));
    return h && (written_header(*h) || plausible_mark(*h));
  };
  // The time a dead header was stamped at, when it holds one (see chain_start).
  auto stamp_of = [](const EntryHeader& h) { return written_header(h) ? h.timestamp_us : 0; };
  last_mark_.reset();
  covered_to_ = start;
  bool covered = false;
  uint64_t at = std::min(chain_end_, start);
  if (chain_end_ > start) {
    covered = true;
    covered_to_ = std::max(covered_to_, chain_end_);
    at = start;
  }
  while (at < start) {
    VORN_ASSIGN_OR_RETURN(std::optional<EntryHeader> h, header_at(at));
    uint64_t dead_to = kNoChain;  // set when the bytes from `at` on are known dead up to there
    if (h && is_dead_mark(*h) && h->val_len < kMaxValueLength) {
      const uint64_t next = at + kHeaderSize + h->val_len;
      if (next <= start) {
        at = next;
        continue;
      }
      if (next <= file_end) {
        // A writer before this one found these bytes dead: the caller's among them.
        covered = true;
        covered_to_ = std::max(covered_to_, next);
        break;
      }
    } else if (h && h->key_len != 0 && h->key_len != 0xFFFF && h->val_len < kMaxValueLength && h->flags <= kKnownFlags &&
               kHeaderSize + uint64_t{h->key_len} + h->val_len <= file_end - at) {
      VORN_ASSIGN_OR_RETURN(std::span<const uint8_t> with_key, window.fetch(at, kHeaderSize + h->key_len, kReplayChunk));
      const bool whole =
          with_key.size() == kHeaderSize + h->key_len &&
          is_utf8(std::string_view(reinterpret_cast<const char*>(with_key.data()) + kHeaderSize, h->key_len));
      const uint64_t next = at + kHeaderSize + h->key_len + h->val_len;
      if (whole && next <= start) {
        // An entry before the caller's bytes. When the header it steps to is none this library
        // writes, or the caller's own (an unsettled entry of a writer killed before it settled
        // may end there too), it may be the front of an entry cut short whose stated end falls
        // among later entries: whole entries that run from inside it to `start` say so. Else it
        // is taken as whole (it may have been acknowledged).
        bool sure = false;
        if (next != start) {
          VORN_ASSIGN_OR_RETURN(sure, sure_at(next));
        }
        std::optional<uint64_t> inside;
        if (!sure) {
          VORN_ASSIGN_OR_RETURN(inside, chain_start(window, at + 1, next, start, stamp_of(*h), true));
        }
        if (!inside) {
          if (at >= resume_at_) {
            const std::string key(reinterpret_cast<const char*>(with_key.data()) + kHeaderSize, h->key_len);
            index_entry(key, at, (h->flags & kFlagTombstone) != 0);
            keys_.find(key)->has_last_float = false;
          }
          at = next;
          continue;
        }
        dead_to = *inside;
      } else if (whole && next > start + written && next <= file_end) {
        // An entry that runs over the caller's bytes, so cut short, unless an entry stands where
        // it states its end, past them: a writer after the caller's bytes may have stepped over
        // it already. Nothing is marked then; the caller's entries are off the chain. (Where it
        // states its end inside them or where they end, no writer relied on it: a mark keeps the
        // chain through that end.)
        VORN_ASSIGN_OR_RETURN(bool sure, sure_at(next));
        if (sure) {
          covered = true;
          covered_to_ = std::max(covered_to_, next);
          break;
        }
      }
    }
    if (dead_to == kNoChain) {
      // Entries written after the dead bytes are looked for first; then any (an entry of a
      // process alone on the file that left damage unmarked may have been written at any time).
      const uint64_t near = h ? stamp_of(*h) : 0;
      VORN_ASSIGN_OR_RETURN(std::optional<uint64_t> found, chain_start(window, at + 1, start, start, near, false));
      if (!found && near != 0) {
        VORN_ASSIGN_OR_RETURN(found, chain_start(window, at + 1, start, start, 0, false));
      }
      dead_to = found.value_or(start);
    }
    // [at, dead_to) is dead: no writer after it acknowledged anything, since the chain ends here.
    if (at == 0) {
      // Bytes at the start of the file that do not begin as this library's header are kept (a
      // file that is not a log); the chain goes on after them.
      VORN_ASSIGN_OR_RETURN(std::span<const uint8_t> front, window.fetch(0, kHeaderSize, kReplayChunk));
      if (!plausible_header(front.first(std::min<size_t>(front.size(), dead_to)), true)) {
        at = dead_to;
        continue;
      }
    }
    if (dead_to - at < kHeaderSize && dead_to < start) {
      // What begins there is to be marked together with the piece; when it is no whole entry
      // before the caller's bytes (a write cut short that the search took for a run's start),
      // it is dead too, up to them.
      VORN_ASSIGN_OR_RETURN(std::optional<EntryHeader> next, header_at(dead_to));
      if (!next || kHeaderSize + uint64_t{next->key_len} + next->val_len > start - dead_to) dead_to = start;
    }
    if (dead_to - at >= kHeaderSize) {
      VORN_TRY(mark_dead(at, dead_to));
      if (dead_to == start) last_mark_ = at;
      at = dead_to;
      continue;
    }
    if (dead_to < start) {
      // Too short for a mark of its own: marked together with the entry after it, which no one
      // acknowledged either, and the entries of its key right after that one (the rest of a
      // float batch). Readers may have found them (the search past damage does), so they are
      // written again after the caller's bytes, in order (see moved_); a writer still alive finds
      // them marked and writes them again itself.
      VORN_ASSIGN_OR_RETURN(std::optional<EntryHeader> next, header_at(dead_to));
      uint64_t to = dead_to + kHeaderSize + uint64_t{next->key_len} + next->val_len;  // whole, see above
      if (!is_dead_mark(*next)) {
        // Moved only when the search of a replay would find them (see entries_after).
        VORN_ASSIGN_OR_RETURN(const bool found, run_follows(window, dead_to, file_end));
        VORN_ASSIGN_OR_RETURN(std::span<const uint8_t> first, window.fetch(dead_to, kHeaderSize + next->key_len, kReplayChunk));
        if (first.size() != kHeaderSize + next->key_len) return fail(VornError::io("the log changed while it was mended"));
        const std::string key(reinterpret_cast<const char*>(first.data()) + kHeaderSize, next->key_len);
        std::vector<uint64_t> run{dead_to};
        for (;;) {
          VORN_ASSIGN_OR_RETURN(std::optional<EntryHeader> more, header_at(to));
          if (!more || is_dead_mark(*more) || more->key_len != key.size()) break;
          const uint64_t size = kHeaderSize + uint64_t{more->key_len} + more->val_len;
          if (size > start - to || !written_header(*more)) break;
          VORN_ASSIGN_OR_RETURN(std::span<const uint8_t> k, window.fetch(to, kHeaderSize + more->key_len, kReplayChunk));
          if (std::string_view(reinterpret_cast<const char*>(k.data()) + kHeaderSize, k.size() - kHeaderSize) != key) break;
          run.push_back(to);
          to += size;
        }
        // Where this object indexed them (its search past the damage found them), the offsets
        // go: they are a mark now, and moved entries are indexed again where they are written.
        if (KeyState* state = keys_.find(key); state != nullptr) {
          while (!state->offsets.empty() && std::find(run.begin(), run.end(), state->offsets.back()) != run.end()) {
            keys_.remove_last_offset(*state);
          }
        }
        for (size_t i = 0; found && i < run.size(); ++i) {
          const uint64_t end_of = i + 1 < run.size() ? run[i + 1] : to;
          VORN_ASSIGN_OR_RETURN(std::span<const uint8_t> bytes,
                                window.fetch(run[i], static_cast<size_t>(end_of - run[i]), kReplayChunk));
          if (bytes.size() != end_of - run[i]) return fail(VornError::io("the log changed while it was mended"));
          moved_.push_back({to, std::vector<uint8_t>(bytes.begin(), bytes.end())});
        }
      }
      VORN_TRY(mark_dead(at, to));
      at = to;
      continue;
    }
    if (own > 0) {
      // Too short for a mark of its own, right before the caller's bytes: one mark spans both.
      VORN_TRY(mark_dead(at, start + own));
      covered = true;
      covered_to_ = start + own;
      break;
    }
    break;  // left to the caller, whose failed bytes follow
  }
  // An entry to move goes only where no later entry of its key (up to the end of the caller's
  // whole entries) would be taken for older than it.
  if (!moved_.empty()) {
    const uint64_t until = covered ? start : start + own;
    std::vector<std::string> later;  // keys after the first moved entry, in file order
    uint64_t p = moved_.front().after;
    while (p < until) {
      VORN_ASSIGN_OR_RETURN(std::optional<EntryHeader> h, header_at(p));
      if (!h) break;
      const uint64_t size = kHeaderSize + uint64_t{h->key_len} + h->val_len;
      if (!is_dead_mark(*h)) {
        VORN_ASSIGN_OR_RETURN(std::span<const uint8_t> k, window.fetch(p, kHeaderSize + h->key_len, kReplayChunk));
        if (k.size() < kHeaderSize + h->key_len) break;
        later.emplace_back(reinterpret_cast<const char*>(k.data()) + kHeaderSize, h->key_len);
      }
      p += size;
    }
    if (p != until) {
      moved_.clear();  // the walk did not reach the end: nothing is moved
    } else {
      auto key_of = [](const Moved& m) {
        const EntryHeader h = decode_entry_header(std::span<const uint8_t>(m.bytes).first(kHeaderSize));
        return std::string_view(reinterpret_cast<const char*>(m.bytes.data()) + kHeaderSize, h.key_len);
      };
      std::vector<Moved> keep;
      for (size_t i = 0; i < moved_.size(); ++i) {
        const std::string_view key = key_of(moved_[i]);
        // A later moved entry of the key counts as later too, but not one moved with it.
        bool superseded = std::find(later.begin(), later.end(), key) != later.end();
        for (size_t j = i + 1; j < moved_.size() && !superseded; ++j) {
          superseded = moved_[j].after != moved_[i].after && key_of(moved_[j]) == key;
        }
        if (!superseded) keep.push_back(std::move(moved_[i]));
      }
      moved_ = std::move(keep);
    }
  }
  // What covers the caller's bytes, a mark or an entry stated to run over them, is a sure step.
  chain_end_ = covered ? covered_to_ : at;
  short_gap_ = false;
  // Bytes below `start` are final: a cut planned there is given up.
  shared_->grown(start);
  write_offset_ = resume_at_ = start;
  version_seen_ = shared_->version();
  return covered;
}

}  // namespace vorn
