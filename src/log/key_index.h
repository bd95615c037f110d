// The key index of a log database: per key, where its entries are in the file, in few large
// blocks of memory. The engine (log/engine.h) fills it while replaying and appending.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "log/types.h"
#include "util/error.h"
#include "util/keyed_hash.h"

namespace vorn {

// Byte helpers of the index.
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

}  // namespace detail

// Memory for the index and the replay's read buffers: `bytes` bytes, uninitialised. From 2 MiB
// on, whole 2 MiB units (large_size(bytes) tells how many bytes) straight from the system
// (platform::map_pages): zero-filled, and huge pages where the system has them, so that filling
// a block costs one page fault per 2 MiB rather than one per 4 KiB, and it never lands in pages
// the general heap already faulted in small. Throws std::bad_alloc when none is left.
// Released with free_large(p, bytes) for the same `bytes`.
size_t large_size(size_t bytes);
void* allocate_large(size_t bytes);
void free_large(void* p, size_t bytes) noexcept;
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
  explicit KeyIndex(bool float_bases) : seed_(process_hash_key()), inline_keys_(!float_bases) {}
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
  // The key of hash_of(): the process's one (util/keyed_hash.h).
  const uint64_t seed_;
  const bool inline_keys_;
};

// The index's lookups and inserts, inline for the replay's and the append's loops.

inline KeyIndex::Spot KeyIndex::locate(std::string_view key, uint32_t h) {
  if ((size_ + 1) * 2 > slot_count_) rehash(slot_count_ == 0 ? 16 : slot_count_ * 2);
  return probe(key, h);
}

inline KeyIndex::Spot KeyIndex::probe(std::string_view key, uint32_t h) const {
  const auto mask = static_cast<uint32_t>(slot_count_ - 1);
  for (uint32_t i = h & mask;; i = (i + 1) & mask) {
    const uint32_t slot = slots_[i];
    if (slot == 0) return {nullptr, i};
    if (((slot ^ h) & ~mask) != 0) continue;
    KeyState& state = at((slot & mask) - 1);
    if (state.key_len == key.size() && detail::same_bytes(state.key(), key.data(), key.size())) return {&state, i};
  }
}

inline KeyState& KeyIndex::insert_at(const Spot& spot, std::string_view key, uint32_t h) {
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

inline KeyState& KeyIndex::find_or_insert(std::string_view key, uint32_t h) {
  const Spot spot = locate(key, h);
  return spot.state != nullptr ? *spot.state : insert_at(spot, key, h);
}

inline uint32_t KeyIndex::hash_of(std::string_view key) const {
  const uint64_t out = keyed_hash(key, seed_);
  return static_cast<uint32_t>(out ^ (out >> 32));
}

inline const char* KeyIndex::store_key(std::string_view key) {
  if (key.size() > arena_left_) grow_arena(key.size());
  char* out = arena_next_;
  detail::copy_bytes(out, key.data(), key.size());
  arena_next_ += key.size();
  arena_left_ -= key.size();
  key_bytes_ += key.size();
  return out;
}

}  // namespace vorn
