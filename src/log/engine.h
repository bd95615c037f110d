// VornDB: one open log database, an append-only file of entries plus in-memory key maps.
//
// Entry layout (little-endian, entries back to back from offset 0, no file header):
//   0   u64 timestamp_us   microseconds since the Unix epoch at write time
//   8   u16 key_len        0xFFFF is never valid
//   10  u32 val_len        below 1,000,000,000
//   14  u8  flags          kFlagDelta | kFlagCompressed | kFlagTombstone
//   15  key bytes (UTF-8), then the stored value (an encoded Atom, LZ4 form when compressed)
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "platform/file.h"
#include "platform/mmap_file.h"
#include "log/shared_log.h"
#include "log/types.h"

namespace vorn {

inline constexpr size_t kHeaderSize = 15;
inline constexpr uint8_t kFlagDelta = 1;
inline constexpr uint8_t kFlagCompressed = 2;
inline constexpr uint8_t kFlagTombstone = 4;
// Keys of this many bytes or more are refused by writers; readers reject key_len 0xFFFF.
inline constexpr size_t kMaxKeyLength = 65535;
// Stored values (after compression) of this many bytes or more are refused by writers and readers.
inline constexpr uint64_t kMaxValueLength = 1'000'000'000;
// Encoded values longer than this are compressed when compression is enabled.
inline constexpr size_t kCompressThreshold = 64;

// The fixed header at the front of every entry, as read from the file.
struct EntryHeader {
  uint64_t timestamp_us = 0;
  uint16_t key_len = 0;
  uint32_t val_len = 0;
  uint8_t flags = 0;
};

// Byte helpers of the index and the entry codec.
namespace detail {

// Whether `n` bytes at `a` and `b` are the same; short keys without a library call.
inline bool same_bytes(const char* a, const char* b, size_t n) {
  if (n >= 8 && n <= 16) {
    uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a, 8);
    std::memcpy(&b0, b, 8);
    std::memcpy(&a1, a + n - 8, 8);
    std::memcpy(&b1, b + n - 8, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  return n == 0 || std::memcmp(a, b, n) == 0;
}

// Copies `n` bytes; short keys without a library call.
inline void copy_bytes(void* to, const void* from, size_t n) {
  if (n >= 8 && n <= 16) {
    // Two overlapping words.
    uint64_t a;
    uint64_t b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, static_cast<const char*>(from) + n - 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(static_cast<char*>(to) + n - 8, &b, 8);
  } else if (n != 0) {
    std::memcpy(to, from, n);
  }
}

// Plain ASCII, the common key, checked without a call.
inline bool is_ascii(std::string_view key) {
  uint64_t any = 0;
  size_t i = 0;
  for (; i + 8 <= key.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, key.data() + i, 8);
    any |= w;
  }
  for (; i < key.size(); ++i) any |= static_cast<uint8_t>(key[i]);
  return (any & 0x8080808080808080ull) == 0;
}

}  // namespace detail

// Decodes the header from its kHeaderSize bytes (little-endian).
inline EntryHeader decode_entry_header(std::span<const uint8_t> b) {
  EntryHeader h;
  for (size_t i = 0; i < 8; ++i) h.timestamp_us |= static_cast<uint64_t>(b[i]) << (8 * i);
  h.key_len = static_cast<uint16_t>(b[8] | b[9] << 8);
  for (size_t i = 0; i < 4; ++i) h.val_len |= static_cast<uint32_t>(b[10 + i]) << (8 * i);
  h.flags = b[14];
  return h;
}

struct DbConfig {
  bool enable_compression = false;
  bool enable_delta = false;
  bool sync_on_write = false;
};

struct LogEntry {
  std::string key;
  Atom value;
  uint8_t flags = 0;
};

struct ReplayCounts {
  uint64_t recovered = 0;
  uint64_t skipped = 0;
};

// The temporary file compaction writes beside the log at `path`: the final file name with its
// extension (the part after the last dot, unless that dot begins the name) replaced by
// "compact.tmp", or with ".compact.tmp" appended when it has none. data.db -> data.compact.tmp,
// a.b.c -> a.b.compact.tmp, .hidden -> .hidden.compact.tmp.
std::string compaction_temp_path(const std::string& path);

class VornDB {
 public:
  // Opens (creating when missing, never truncating) the log at `path` and replays it.
  // `path` is kept exactly as given. Errors: Io.
  [[nodiscard]] static Result<std::unique_ptr<VornDB>> with_config(const std::string& path, DbConfig config);
  [[nodiscard]] static Result<std::unique_ptr<VornDB>> with_config(const std::filesystem::path& path,
                                                                   DbConfig config);
  ~VornDB();
  VornDB(const VornDB&) = delete;
  VornDB& operator=(const VornDB&) = delete;

  // Appends `value` under `key` and returns the new entry's file offset.
  // Errors: EmptyKey, KeyTooLong (65,535 bytes or more), Serialization (key not UTF-8, stored
  // value of kMaxValueLength bytes or more), Io. Takes the file's lock.
  [[nodiscard]] Result<uint64_t> append(std::string_view key, const Atom& value);
  // Appends each value as a Float entry under one lock and at most one sync; returns the count.
  // On a failure part-way the values already written stay written and indexed; there is no sync.
  [[nodiscard]] Result<uint64_t> append_floats_batch(std::string_view key, const std::vector<double>& values);
  // Appends a tombstone for `key` (also when the key was never written). Errors as append.
  [[nodiscard]] Status delete_key(std::string_view key);

  // The key's current value, folded over its history; nullopt when absent or deleted.
  // The first read or decode error of any entry of the history is returned.
  [[nodiscard]] Result<std::optional<Atom>> get(std::string_view key);
  // Every value the key has had, in file order, float differences applied, tombstones skipped.
  [[nodiscard]] Result<std::vector<Atom>> get_history(std::string_view key);
  // exists(), keys() and latest_offset() answer from the maps as the last operation or
  // refresh() left them: call refresh() first to include what other objects of this process
  // wrote to the file since.
  bool exists(std::string_view key) const;
  // Copies of the live keys, in the iteration order of the key map.
  std::vector<std::string> keys() const;
  // A live key met by for_each_live_key; valid until the next write, delete or compaction.
  class LiveKey;
  // Calls f(const LiveKey&) for every live key, in the order keys() lists them, copying nothing.
  // f must not write to the database.
  template <class F>
  void for_each_live_key(F&& f) const;
  // for_each_live_key for the keys that begin with `prefix`, in the same order, without walking
  // the others when they are few (see KeyIndex::with_prefix). f must not write to the database.
  template <class F>
  void for_each_live_key_with_prefix(std::string_view prefix, F&& f);
  // get(key.name()) without looking the key up again.
  [[nodiscard]] Result<std::optional<Atom>> get(const LiveKey& key);
  // Before a scan that reads many values: maps what appends of this object wrote beyond the
  // mapping, so that the scan reads those entries as it reads the others, not one system call
  // each. Best effort: when mapping fails, reads take their ordinary path.
  void map_for_scan();
  // The file offset of the key's newest entry; nullopt when the key is absent or deleted. For
  // readers that decode a plain entry in place (the vector store's scans) and use get() for
  // every other entry.
  std::optional<uint64_t> latest_offset(std::string_view key) const {
    const KeyState* state = keys_.find(key);
    if (state == nullptr || state->deleted || state->offsets.empty()) return std::nullopt;
    return state->offsets.back();
  }

  // Reads one entry at `offset`. Errors: Io, CorruptedEntry, DecompressionFailed, Serialization.
  [[nodiscard]] Result<LogEntry> read_entry_at(uint64_t offset);

  // Rewrites the file with one absolute entry per live key and rebuilds the maps. Works on the
  // absolute, link-resolved path taken at open, so neither the current directory nor a link in
  // the path matters. Holds the file's lock, shared with every object of this process on the
  // same file, for its whole run: it first indexes what they appended, and nothing reaches the
  // old file while it is copied; they reopen the new file before their next operation. The log
  // is closed for the rename (some systems refuse to replace an open file) and opened again
  // after it; when the rename fails the old file is opened again and the database stays as it
  // was. A failure before the rename removes the temporary file. When the file cannot be
  // reopened, every later operation fails with Io until the database is opened again.
  [[nodiscard]] Status compact();

  // Brings the maps up to date with the file: after a compaction by any object of this process
  // on this file, reopens the path taken at open and replays what it names now; otherwise
  // indexes the entries other objects of this process appended since. One atomic load when
  // nothing changed. Errors: Io (the file cannot be reopened: the object then refuses every
  // operation), or a replay error.
  [[nodiscard]] Status refresh() {
    if (!detached_ && shared_->version() == version_seen_) [[likely]] return {};
    return refresh_slow();
  }
  // refresh(), then the entries other processes appended past the end this process knows of
  // (one fstat when there are none). For callers that must not miss another process's write,
  // such as a registry about to number a new version.
  [[nodiscard]] Status refresh_to_file_end() { return refresh(); }
  // Changes whenever this object reopened its file because a compaction (by this object or any
  // other of this process) replaced it: file offsets taken before are meaningless after.
  uint64_t file_generation() const { return file_generation_; }

  // Adds the file's entries to the maps; prints the recovery warnings on standard error.
  // Never changes the file.
  [[nodiscard]] Result<ReplayCounts> rebuild_index();
  // The first plausible header at or after `start`, or nullopt.
  [[nodiscard]] Result<std::optional<uint64_t>> scan_for_next_valid_entry(uint64_t start);

  // Full sync of the file (data and metadata); used by the registry's close.
  [[nodiscard]] Status sync_all();

  const std::string& path() const { return path_; }
  const DbConfig& config() const { return config_; }
  uint64_t write_offset() const { return write_offset_; }

  // Test seam: `hook(point)` is asked at "write", "sync", "compact_write", "compact_rename" and
  // "compact_reopen";
  // when it returns true that step fails with Io (a failed "write" first writes half of its bytes).
  void set_failure_injection_for_testing(std::function<bool(std::string_view)> hook) {
    fail_point_ = std::move(hook);
  }

 private:
  // Memory for the index and the replay's read buffers: `bytes` bytes, uninitialised. From 2 MiB
  // on, whole 2 MiB units (large_size(bytes) tells how many bytes) straight from the system
  // (platform::map_pages): zero-filled, and huge pages where the system has them, so that filling
  // a block costs one page fault per 2 MiB rather than one per 4 KiB, and it never lands in pages
  // the general heap already faulted in small. Throws std::bad_alloc when none is left.
  // Released with free_large(p, bytes) for the same `bytes`.
  static size_t large_size(size_t bytes);
  static void* allocate_large(size_t bytes);
  static void free_large(void* p, size_t bytes) noexcept;
  template <class T>
  struct LargeAllocator {
    using value_type = T;
    LargeAllocator() = default;
    template <class U>
    LargeAllocator(const LargeAllocator<U>&) noexcept {}
    T* allocate(size_t n) {
      VORN_CHECK(n <= std::numeric_limits<size_t>::max() / sizeof(T), "allocation too large");
      return static_cast<T*>(allocate_large(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) noexcept { free_large(p, n * sizeof(T)); }
    // Elements made without arguments are left uninitialised: a read buffer is written by the
    // read before anything looks at it.
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
      if constexpr (sizeof...(Args) == 0) {
        ::new (static_cast<void*>(p)) U;
      } else {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
      }
    }
    template <class U>
    bool operator==(const LargeAllocator<U>&) const noexcept { return true; }
  };
  using ReadBuffer = std::vector<uint8_t, LargeAllocator<uint8_t>>;
  // A block of allocate_large memory, owned. First touches of fresh memory are much of what
  // indexing a large log costs: the index takes its memory in few such blocks.
  class IndexBlock {
   public:
    IndexBlock() = default;
    // At least `bytes` bytes; size() tells how many (a huge-page block is rounded up to whole pages).
    explicit IndexBlock(size_t bytes);
    IndexBlock(IndexBlock&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
    IndexBlock& operator=(IndexBlock&& o) noexcept {
      std::swap(data_, o.data_);
      std::swap(size_, o.size_);
      return *this;
    }
    ~IndexBlock();
    void* data() const { return data_; }
    size_t size() const { return size_; }

   private:
    void* data_ = nullptr;
    size_t size_ = 0;
  };
  // The arrays of offsets of keys with more than one entry. Capacities are powers of two; those
  // up to kMaxPooled are carved from a few large blocks and recycled through one free list per
  // capacity, so that histories growing while a log is indexed allocate nothing per key. Larger
  // arrays (keys with thousands of entries) come from the heap and go back to it.
  class OffsetPool {
   public:
    static constexpr uint32_t kMinCapacity = 4;
    static constexpr uint32_t kMaxPooled = 4096;
    OffsetPool() = default;
    OffsetPool(const OffsetPool&) = delete;
    OffsetPool& operator=(const OffsetPool&) = delete;
    ~OffsetPool() = default;
    // An array of `capacity` offsets (a power of two, at least kMinCapacity); never null.
    uint64_t* allocate(uint32_t capacity);
    void release(uint64_t* array, uint32_t capacity) noexcept;
    // Arrays taken from the heap and not yet released.
    size_t heap_arrays() const { return heap_arrays_; }
    // Drops every pooled array at once; heap arrays must have been released first.
    void clear() noexcept;

   private:
    static constexpr size_t kClasses = std::countr_zero(kMaxPooled) - std::countr_zero(kMinCapacity) + 1;
    static size_t class_of(uint32_t capacity) {
      return static_cast<size_t>(std::countr_zero(capacity) - std::countr_zero(kMinCapacity));
    }
    std::array<uint64_t*, kClasses> free_{};  // a released array's first word links to the next
    std::vector<IndexBlock> blocks_;
    uint64_t* next_ = nullptr;
    size_t left_ = 0;  // offsets free at next_
    size_t heap_arrays_ = 0;
  };
  // The offsets of one key in file order. Most keys are written once: a single offset is kept
  // inline, more go to an array of the index's OffsetPool, which owns it. The array's capacity
  // follows from the count (kMinCapacity, then doubling), so the list holds only the two.
  class OffsetList {
   public:
    OffsetList() = default;
    OffsetList(const OffsetList&) = delete;
    OffsetList& operator=(const OffsetList&) = delete;
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // 0 or 1: inline; more: the size of the pool's array.
    uint32_t capacity() const { return size_ <= 1 ? size_ : capacity_for(size_); }
    const uint64_t* begin() const { return size_ > 1 ? u_.heap : &u_.one; }
    const uint64_t* end() const { return begin() + size_; }
    uint64_t back() const { return begin()[size_ - 1]; }
    void push_back(uint64_t offset, OffsetPool& pool) {
      if (!has_room()) grow(pool);
      push_in_place(offset);
    }
    // Whether push_back() needs no new array: the inline place is free, or the array has room.
    bool has_room() const { return size_ == 0 || (size_ > 1 && !(size_ >= OffsetPool::kMinCapacity && is_pow2(size_))); }
    // push_back() when has_room().
    void push_in_place(uint64_t offset) {
      (size_ == 0 ? u_.one : u_.heap[size_]) = offset;
      ++size_;
    }
    // Starts loading the word push_in_place() writes next.
    void prefetch_next() const { __builtin_prefetch(size_ > 1 ? u_.heap + size_ : &u_.one, 1); }
    // Undoes the last push_back(), when that found room (has_room()) or moved the list from its
    // inline place to its first array, which goes back to `pool`.
    void pop_back(OffsetPool& pool) {
      if (size_ == 2) {
        const uint64_t first = u_.heap[0];
        pool.release(u_.heap, OffsetPool::kMinCapacity);
        u_.one = first;
      }
      --size_;
    }
    // Gives the array back to `pool`; the list is empty afterwards.
    void release(OffsetPool& pool) noexcept {
      if (size_ > 1) pool.release(u_.heap, capacity());
      size_ = 0;
    }

   private:
    // Without std::has_single_bit, which is a library call on the baseline instruction set.
    static bool is_pow2(uint32_t n) { return (n & (n - 1)) == 0; }
    static uint32_t capacity_for(uint32_t size) { return std::max(OffsetPool::kMinCapacity, std::bit_ceil(size)); }
    // Called when the list is full: moves it to an array twice as large (kMinCapacity at first).
    void grow(OffsetPool& pool) {
      VORN_CHECK(size_ < (uint32_t{1} << 31), "too many entries for one key");
      const uint32_t old_capacity = capacity();
      const uint32_t capacity = size_ == 1 ? OffsetPool::kMinCapacity : size_ * 2;
      uint64_t* heap = pool.allocate(capacity);
      std::copy(begin(), end(), heap);
      if (old_capacity > 1) pool.release(u_.heap, old_capacity);
      u_.heap = heap;
    }
    union {
      uint64_t one;
      uint64_t* heap;
    } u_{};
    uint32_t size_ = 0;
  };
  // What the index keeps per key: 32 bytes, and a long key's bytes in the index's arena.
  struct KeyState {
    // Keys of at most this many bytes are kept in the state itself by an index that keeps no
    // float bases (see KeyIndex): no arena bytes, and a lookup compares them without another load.
    static constexpr size_t kInlineKey = 16;
    // Offsets of every entry of the key in file order, tombstones included; back() is the newest.
    // The fields below fill the room the list leaves at its end.
    [[no_unique_address]] OffsetList offsets;
    uint16_t key_len = 0;
    bool deleted : 1 = false;  // the newest entry is a tombstone
    bool has_last_float : 1 = false;
    bool inline_key : 1 = false;  // the key's bytes are in place.bytes, and there is no float base
    union Place {
      struct Arena {
        const char* key;  // key_len bytes in the arena
        // Base of float differences when has_last_float: the key's last appended value, when
        // that was a Float (nothing when another kind came last, or nothing was appended since
        // open or compaction). Never a copy of any other value.
        double last_float;
      } arena;
      char bytes[kInlineKey];
    } place{.arena = {nullptr, 0}};

    const char* key() const { return inline_key ? place.bytes : place.arena.key; }
    std::string_view name() const { return {key(), key_len}; }
    std::optional<double> float_base() const {
      return has_last_float && !inline_key ? std::optional<double>(place.arena.last_float) : std::nullopt;
    }
    void set_float_base(const Atom& value) {
      if (inline_key) return;
      has_last_float = value.is_float();
      place.arena.last_float = has_last_float ? value.as_float() : 0;
    }
    // Starts loading the key's bytes and the place of its next offset.
    void prefetch_parts() const {
      if (!inline_key) __builtin_prefetch(place.arena.key);
      offsets.prefetch_next();
    }
    // What an append changes besides the offsets, to put back when its write fails.
    struct Marks {
      bool deleted;
      bool has_last_float;
      double last_float;
    };
    Marks marks() const { return {deleted, has_last_float, inline_key ? 0 : place.arena.last_float}; }
    void restore(const Marks& m) {
      deleted = m.deleted;
      has_last_float = m.has_last_float;
      if (!inline_key) place.arena.last_float = m.last_float;
    }
  };
  // The keys of the log: open addressing over 4-byte slots, the per-key states in segments that
  // never move (each twice the size of the one before), the bytes of long keys in an arena (and
  // of all keys when float bases are kept), the offset arrays in a pool; all of it in few large
  // blocks. Far smaller than a node per key, which is what an open of a large log mostly pays
  // for. Keys are only ever added (or all cleared); iteration follows insertion order.
  class KeyIndex {
   public:
    // `float_bases`: whether states keep the float base (a database that writes differences);
    // without them, keys of up to KeyState::kInlineKey bytes are kept in their states.
    explicit KeyIndex(bool float_bases) : seed_(hash_seed()), inline_keys_(!float_bases) {}
    KeyIndex(const KeyIndex&) = delete;
    KeyIndex& operator=(const KeyIndex&) = delete;
    ~KeyIndex() { clear(); }
    KeyState* find(std::string_view key) { return const_cast<KeyState*>(std::as_const(*this).find(key)); }
    const KeyState* find(std::string_view key) const;
    KeyState& find_or_insert(std::string_view key) { return find_or_insert(key, hash_of(key)); }
    // The same with the key's hash_of() already at hand.
    KeyState& find_or_insert(std::string_view key, uint32_t hash);
    // Where a key is: its state, or (state null) the free slot it goes to. The table already has
    // room for it, so the spot stays valid until the next insert or clear().
    struct Spot {
      KeyState* state = nullptr;
      uint32_t slot = 0;
    };
    Spot locate(std::string_view key, uint32_t hash);
    // The first state on the probe of `hash` whose slot carries the hash's own bits: mostly the
    // key's state when it is there. For loading it ahead of locate(); no key is compared.
    const KeyState* candidate(uint32_t h) const {
      if (slot_count_ == 0) return nullptr;
      const auto mask = static_cast<uint32_t>(slot_count_ - 1);
      for (uint32_t i = h & mask;; i = (i + 1) & mask) {  // never full: ends at a free slot
        const uint32_t slot = slots_[i];
        if (slot == 0) return nullptr;
        if (((slot ^ h) & ~mask) == 0) return &at((slot & mask) - 1);
      }
    }
    // Inserts the key locate() did not find, at the spot it returned.
    KeyState& insert_at(const Spot& spot, std::string_view key, uint32_t hash);
    // Undoes insert_at(spot, ...), the last insert, with whatever offsets the key was given since.
    void erase_last(const Spot& spot);
    // Appends `offset` to the key's offsets.
    void add_offset(KeyState& state, uint64_t offset) { state.offsets.push_back(offset, offsets_); }
    // Undoes add_offset() as OffsetList::pop_back() can.
    void remove_last_offset(KeyState& state) { state.offsets.pop_back(offsets_); }
    // Makes room for `keys` keys in all, `key_bytes` more bytes of them, at once: a large log
    // is then indexed without rehashing and into few large blocks.
    void reserve(size_t keys, size_t key_bytes);
    // Gives back what reserve() reserved and the keys since left unused: slots of a table four
    // or more times too large, the memory behind room for states and key bytes.
    void settle();
    // A hash keyed by a random number drawn once per process, so that callers cannot choose
    // keys that collide. Inline: the append and the replay take it once per entry.
    uint32_t hash_of(std::string_view key) const;
    // Starts loading the slot `key` hashes to, so that a lookup after other work finds it cached.
    void prefetch(std::string_view key) const { prefetch_slot(hash_of(key)); }
    void prefetch_slot(uint32_t hash) const {
      if (slot_count_ != 0) __builtin_prefetch(&slots_[hash & (slot_count_ - 1)], 1);
    }
    size_t size() const { return size_; }
    // The bytes of the keys in the arena.
    size_t key_bytes() const { return key_bytes_; }
    void clear() noexcept;
    template <class F>
    void for_each(F&& f) const {
      for (size_t s = 0, i = 0; i < size_; ++s) {
        const KeyState* segment = segments_[s];
        const size_t n = std::min(segment_capacity(s), size_ - i);
        for (size_t k = 0; k < n; ++k) f(segment[k]);
        i += n;
      }
    }
    const KeyState& entry(size_t i) const { return at(i); }
    // Appends to `out` the indexes (for entry()) of the keys that begin with `prefix`, in
    // insertion order; false, with nothing appended, when they are more than a quarter of all
    // keys (a walk is then as fast, and holds nothing). The first call orders the keys by their
    // bytes (4 bytes a key, kept until clear()); later calls merge in the keys inserted since.
    // Inserting never touches it.
    bool with_prefix(std::string_view prefix, std::vector<uint32_t>& out);

   private:
    // Segment s holds the states [(2^s - 1) * 2^kFirstSegmentBits, (2^(s+1) - 1) * 2^kFirstSegmentBits).
    static constexpr size_t kFirstSegmentBits = 6;
    static constexpr size_t kFirstArenaBlock = size_t{4} << 10;
    static constexpr size_t kLastArenaBlock = size_t{32} << 20;
    // The slot count that keeps `keys` keys at most half full.
    static size_t slots_for(size_t keys) { return std::bit_ceil(std::max<size_t>(16, 2 * (keys + 1))); }
    static size_t segment_capacity(size_t s) { return size_t{1} << (s + kFirstSegmentBits); }
    // The states the first `segments` segments hold; also the index of segment `segments`'s first.
    static size_t capacity_of(size_t segments) { return ((size_t{1} << segments) - 1) << kFirstSegmentBits; }
    KeyState& at(size_t i) const {
      const size_t s = static_cast<size_t>(std::bit_width((i >> kFirstSegmentBits) + 1)) - 1;
      return segments_[s][i - capacity_of(s)];
    }
    // locate() without making room; the table must have slots.
    Spot probe(std::string_view key, uint32_t h) const;
    // Moves every key to a table of `count` slots (a power of two, more than twice size_).
    void rehash(size_t count);
    // Adds segments up to `count` segments in all, in one block.
    void add_segments(size_t count);
    // Starts a new arena block of at least `bytes` bytes.
    void add_arena_block(size_t bytes);
    const char* store_key(std::string_view key);
    // Starts an arena block with room for at least `bytes` more bytes.
    void grow_arena(size_t bytes);

    // A power of two of slots, at most half full. Per slot, 0 when free: the entry's index + 1 in
    // the bits the slot's position takes from the hash (the mask, slot_count_ - 1), the hash's
    // own bits above them, so that a probe mostly tells keys apart without touching the entry.
    // At most 2^32 slots, so at most 2^31 - 1 keys.
    IndexBlock slot_block_;
    uint32_t* slots_ = nullptr;
    size_t slot_count_ = 0;
    // The room reserve() made: the states from reserved_states_ on (segment block
    // `reserved_segments_`) and the arena block `reserved_arena_`.
    size_t reserved_segments_ = 0;  // index + 1 in segment_blocks_, 0 for none
    size_t reserved_states_ = 0;
    size_t reserved_arena_ = 0;     // index + 1 in arena_, 0 for none
    std::vector<KeyState*> segments_;   // segment s holds segment_capacity(s) states
    std::vector<IndexBlock> segment_blocks_;  // their memory; one block may hold several
    std::vector<IndexBlock> arena_;
    size_t arena_left_ = 0;
    char* arena_next_ = nullptr;
    OffsetPool offsets_;
    size_t size_ = 0;
    size_t key_bytes_ = 0;
    std::vector<uint32_t> order_;  // the indexes 0 .. order_.size() - 1, by key bytes
    // The key of hash_of(): the process's one, drawn at first use (not while the library
    // loads, when some systems forbid what drawing it takes).
    static uint64_t hash_seed();
    const uint64_t seed_;
    const bool inline_keys_;
  };
  // One entry as read from the file; the spans point into read_buf_ until the next read.
  struct RawEntry {
    uint8_t flags = 0;
    std::span<const uint8_t> key;
    std::span<const uint8_t> value;
  };
  // Reads through the mapped front of the file where it reaches, else through a read-ahead
  // buffer. fetch(offset, n, readahead) returns the bytes [offset, offset + n), fewer when the
  // file or `limit` ends first; a refill reads at least `readahead` bytes. A request beyond the
  // buffer is sized by the file's real length, never by `n` alone. Spans stay valid until the
  // next fetch.
  class Window {
   public:
    Window(const platform::File& file, std::span<const uint8_t> mapped, ReadBuffer& buf, uint64_t limit);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
    Result<std::span<const uint8_t>> fetch(uint64_t offset, size_t n, size_t readahead);
    // From now on the window is read front to back from `from`: the system is told so, and each
    // refill asks it to read the next `block` bytes into its cache while the caller works
    // through these.
    void read_sequentially(uint64_t from, size_t block);
    // The bytes from `offset` on that are at hand (mapped or buffered) without a read; may be empty.
    std::span<const uint8_t> at_hand(uint64_t offset) const {
      if (offset < mapped_.size()) return mapped_.subspan(static_cast<size_t>(offset));
      if (offset >= start_ && offset - start_ < len_) {
        return {buf_.data() + (offset - start_), static_cast<size_t>(len_ - (offset - start_))};
      }
      return {};
    }

   private:
    const platform::File& file_;
    std::span<const uint8_t> mapped_;
    ReadBuffer& buf_;
    uint64_t limit_;
    uint64_t start_ = 0;
    size_t len_ = 0;
    size_t ahead_ = 0;  // bytes the system is asked to read ahead of each refill; 0 for none
  };

  VornDB(std::string path, std::string resolved_path, platform::MappedFile log, DbConfig config, uint64_t length);

  // The file's shared lock, held. The state stays alive while it is held: only compaction
  // moves the object to another state under it, and it keeps the old one.
  using FileLock = std::unique_lock<std::mutex>;
  // Takes the file's shared lock with the maps brought up to date (see refresh()).
  Result<FileLock> lock_file() {
    if (!detached_) [[likely]] {
      FileLock lock(shared_->lock());
      if (shared_->version() == version_seen_) [[likely]] return lock;
    }
    return lock_file_slow();
  }
  Result<FileLock> lock_file_slow();
  Status refresh_slow();
  // With the lock held and no compaction since: indexes [resume_at_, shared end).
  Status catch_up_locked();
  // After a compaction replaced the file at some path: opens resolved_path_ again; when it names
  // another file, takes that file's shared state and replays it.
  Status reopen_after_compaction();
  // resolved_path_ opened, with the shared state of the file it names, locked (unless it is
  // `held`, whose lock the caller has). The path is opened again under the lock and must name
  // the same file, so no compaction replaced it in between.
  struct CurrentFile {
    platform::MappedFile log;
    std::shared_ptr<SharedLog> state;
    FileLock lock;
  };
  Result<CurrentFile> open_current(const SharedLog* held);
  // Makes `log` (opened at resolved_path_) with `shared` the object's file, empties the maps and
  // replays it. Called with shared's lock held.
  Status adopt_file(platform::MappedFile log, std::shared_ptr<SharedLog> shared);
  // Indexes the entries in [from, write_offset_); prints the recovery warnings.
  Result<ReplayCounts> replay(uint64_t from);
  // Indexes the run of intact entries at the front of `bytes` (the file's bytes from `offset`;
  // entries must end by `end`) and returns where the run stops: at the first entry whose header
  // or key is not wholly in `bytes` or that is damaged in any way, which the caller then reads
  // the careful way.
  uint64_t index_run(std::span<const uint8_t> bytes, uint64_t offset, uint64_t end, ReplayCounts& counts);
  // Records this object's own entries [write_offset_, end) as the file's end for all objects.
  void published(uint64_t end) {
    write_offset_ = resume_at_ = end;
    shared_->advance(end);
    version_seen_ = shared_->version();
  }

  platform::File& file() { return log_.file(); }
  // The mapped bytes that hold entries: never past write_offset_, so a cut tail is never read.
  std::span<const uint8_t> mapped() const {
    return {log_.data(), static_cast<size_t>(std::min<uint64_t>(log_.size(), write_offset_))};
  }
  // Maps the file again once enough was appended after the mapping, or enough reads (the one
  // at `reading_at` among them) went past it; reads of the newer bytes use positioned reads
  // until then.
  void refresh_mapping(uint64_t reading_at);
  // Sets the file's length; the mapping is released first (some systems refuse otherwise).
  Status set_file_length(uint64_t length);

  Status usable() const;
  Status check_key(std::string_view key) const {
    // A plain ASCII key of an allowed length inline; everything else by the full check.
    if (!key.empty() && key.size() < kMaxKeyLength && detail::is_ascii(key)) [[likely]] return {};
    return check_key_fully(key);
  }
  Status check_key_fully(std::string_view key) const;
  // Cuts the file back when a damaged tail or a failed write left bytes after the last intact
  // entry. Called with the file's lock held.
  Status prepare_write() {
    if (!shared_->pending_cut()) [[likely]] return {};
    return make_pending_cut();
  }
  Status make_pending_cut();
  // Writes `n` bytes at write_offset_ and, when `sync` is set, syncs the data. On failure the
  // file is cut back to write_offset_ (now, or before the next write when that fails too).
  Status write_at_end(const uint8_t* bytes, size_t n, bool sync) {
    // Inline for the common case, so that an append is one call deep around its system call.
    if (!sync && !fail_point_) [[likely]] {
      Status st = file().write_at(write_offset_, bytes, n);
      if (st) [[likely]] return st;
      return unwritten(std::move(st));
    }
    return write_at_end_checked(bytes, n, sync);
  }
  // The same with the sync and the injected failures.
  Status write_at_end_checked(const uint8_t* bytes, size_t n, bool sync);
  // After a failed write: cuts what may have reached the file, now or before the next write.
  // Returns `failed`.
  Status unwritten(Status failed);
  bool injected(std::string_view point) const { return fail_point_ && fail_point_(point); }
  // Appends one entry (header, key, stored value) to `out`, compressing the encoded value as the
  // configuration says (adding kFlagCompressed). Errors: Serialization for a value too large to store.
  Status encode_entry(std::string_view key, const Atom& stored, uint8_t flags, std::vector<uint8_t>& out) const;
  void index_entry(std::string_view key, uint64_t offset, bool tombstone);
  // The first plausible header in [start, write_offset_) read through `window`.
  Result<std::optional<uint64_t>> scan_in(Window& window, uint64_t start);
  void detach() noexcept;
  Result<RawEntry> read_raw(Window& window, uint64_t offset, size_t readahead);
  Result<Atom> decode_value(const RawEntry& entry) const;
  // Folds the key's history as get() does; `history` receives every emitted value when given.
  Result<std::optional<Atom>> fold(const KeyState& state, std::vector<Atom>* history);

  std::string path_;           // as the opener passed it
  std::string resolved_path_;  // absolute and link-resolved, taken at open; compaction works on it
  platform::MappedFile log_;  // the open log and a read-only mapping of (a prefix of) it
  DbConfig config_;
  uint64_t write_offset_ = 0;  // the end of the file as this object last saw it
  // Where indexing of later entries resumes: write_offset_, or the end of the last intact entry
  // when the replay stopped at a damaged tail (the first write cuts the file back to it; until
  // then the tail stays unmapped).
  uint64_t resume_at_ = 0;
  // What the objects of this process on this file share (the write lock among it), and the
  // version and generation of it this object's maps reflect.
  std::shared_ptr<SharedLog> shared_;
  uint64_t version_seen_ = 0;
  uint64_t generation_seen_ = 0;
  uint64_t file_generation_ = 0;
  // Compaction replaced the file but could not reopen it: every operation fails with Io.
  bool detached_ = false;
  uint32_t tail_reads_ = 0;  // reads past the mapping since it was last made
  KeyIndex keys_;
  std::vector<uint8_t> write_buf_;  // under the file's lock
  ReadBuffer read_buf_;             // reads run while the caller holds the database exclusively
  std::function<bool(std::string_view)> fail_point_;
};

class VornDB::LiveKey {
 public:
  std::string_view name() const { return state_->name(); }

 private:
  friend class VornDB;
  explicit LiveKey(const KeyState& state) : state_(&state) {}
  const KeyState* state_;
};

template <class F>
void VornDB::for_each_live_key(F&& f) const {
  keys_.for_each([&](const KeyState& state) {
    if (!state.deleted) f(LiveKey(state));
  });
}

template <class F>
void VornDB::for_each_live_key_with_prefix(std::string_view prefix, F&& f) {
  std::vector<uint32_t> ids;
  // The empty prefix is every key: the walk is the cheaper way, and needs no view.
  if (prefix.empty() || !keys_.with_prefix(prefix, ids)) {
    for_each_live_key([&](const LiveKey& key) {
      if (key.name().starts_with(prefix)) f(key);
    });
    return;
  }
  for (uint32_t id : ids) {
    const KeyState& state = keys_.entry(id);
    if (!state.deleted) f(LiveKey(state));
  }
}

// The index's lookups and inserts, inline for the replay's and the append's loops.

inline VornDB::KeyIndex::Spot VornDB::KeyIndex::locate(std::string_view key, uint32_t h) {
  if ((size_ + 1) * 2 > slot_count_) rehash(slot_count_ == 0 ? 16 : slot_count_ * 2);
  return probe(key, h);
}

inline VornDB::KeyIndex::Spot VornDB::KeyIndex::probe(std::string_view key, uint32_t h) const {
  const auto mask = static_cast<uint32_t>(slot_count_ - 1);
  for (uint32_t i = h & mask;; i = (i + 1) & mask) {
    const uint32_t slot = slots_[i];
    if (slot == 0) return {nullptr, i};
    if (((slot ^ h) & ~mask) != 0) continue;
    KeyState& state = at((slot & mask) - 1);
    if (state.key_len == key.size() && detail::same_bytes(state.key(), key.data(), key.size())) return {&state, i};
  }
}

inline VornDB::KeyState& VornDB::KeyIndex::insert_at(const Spot& spot, std::string_view key, uint32_t h) {
  if (size_ == capacity_of(segments_.size())) add_segments(segments_.size() + 1);
  KeyState& state = *new (&at(size_)) KeyState();
  if (inline_keys_ && key.size() <= KeyState::kInlineKey) {
    state.inline_key = true;
    detail::copy_bytes(state.place.bytes, key.data(), key.size());
  } else {
    state.place.arena.key = store_key(key);
  }
  state.key_len = static_cast<uint16_t>(key.size());
  // locate() made room: size_ + 1 <= slot_count_ / 2, so the index fits below the mask.
  slots_[spot.slot] = (h & ~static_cast<uint32_t>(slot_count_ - 1)) | static_cast<uint32_t>(++size_);
  return state;
}

inline VornDB::KeyState& VornDB::KeyIndex::find_or_insert(std::string_view key, uint32_t h) {
  const Spot spot = locate(key, h);
  return spot.state != nullptr ? *spot.state : insert_at(spot, key, h);
}

namespace detail {

inline uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline uint64_t load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The high and low halves of the 128-bit product, folded.
inline uint64_t mix(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

}  // namespace detail

inline uint32_t VornDB::KeyIndex::hash_of(std::string_view key) const {
  constexpr uint64_t kMul0 = 0xa0761d6478bd642full;
  constexpr uint64_t kMul1 = 0xe7037ed1a0b428dbull;
  const char* p = key.data();
  size_t n = key.size();
  uint64_t h = seed_ ^ kMul0;
  uint64_t a = 0;
  uint64_t b = 0;
  if (n <= 16) {
    if (n >= 8) {
      a = detail::load64(p);
      b = detail::load64(p + n - 8);
    } else if (n >= 4) {
      a = detail::load32(p);
      b = detail::load32(p + n - 4);
    } else if (n > 0) {
      a = (static_cast<uint64_t>(static_cast<uint8_t>(p[0])) << 16) |
          (static_cast<uint64_t>(static_cast<uint8_t>(p[n >> 1])) << 8) | static_cast<uint8_t>(p[n - 1]);
    }
  } else {
    while (n > 16) {
      h = detail::mix(detail::load64(p) ^ kMul1, detail::load64(p + 8) ^ h);
      p += 16;
      n -= 16;
    }
    a = detail::load64(p + n - 16);
    b = detail::load64(p + n - 8);
  }
  const uint64_t out = detail::mix(kMul1 ^ key.size(), detail::mix(a ^ kMul1, b ^ h));
  return static_cast<uint32_t>(out ^ (out >> 32));
}

inline const char* VornDB::KeyIndex::store_key(std::string_view key) {
  if (key.size() > arena_left_) grow_arena(key.size());
  char* out = arena_next_;
  detail::copy_bytes(out, key.data(), key.size());
  arena_next_ += key.size();
  arena_left_ -= key.size();
  key_bytes_ += key.size();
  return out;
}

}  // namespace vorn
