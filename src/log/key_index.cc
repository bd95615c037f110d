#include "log/key_index.h"

#include <algorithm>
#include <bit>
#include <type_traits>

#include "platform/memory.h"

namespace vorn {

// ---------------------------------------------------------------------------------------------
// The key index

const KeyState* KeyIndex::find(std::string_view key) const {
  return slot_count_ == 0 ? nullptr : probe(key, hash_of(key)).state;
}

void KeyIndex::reserve(size_t keys, size_t key_bytes) {
  VORN_CHECK(keys < (size_t{1} << 40), "key index reservation out of range");
  settle();
  // The new blocks are faulted in as the indexing fills them, on the caller's thread: faulting
  // them in ahead of it costs the same zeroing and more when the count was overestimated.
  const size_t count = slots_for(keys);
  if (count > slot_count_) rehash(count);
  if (keys > capacity_of(segments_.size())) {
    reserved_states_ = capacity_of(segments_.size());
    add_segments(static_cast<size_t>(std::bit_width(((keys - 1) >> kFirstSegmentBits) + 1)));
    reserved_segments_ = segment_blocks_.size();
  }
  if (key_bytes > arena_left_) {
    add_arena_block(key_bytes);
    reserved_arena_ = arena_.size();
  }
}

void KeyIndex::settle() {
  // Growing doubles the table; only a table four times larger than needed is worth a rehash.
  const size_t count = slots_for(size_);
  if (slot_count_ > 4 * count) rehash(count);
  // Room reserved beyond what came is given back, whole huge pages past the last one in use.
  auto discard_after = [](const IndexBlock& block, size_t used) {
    const size_t keep = std::min(block.size(), (used + platform::kLargePage - 1) / platform::kLargePage * platform::kLargePage);
    if (block.size() >= platform::kLargePage && keep < block.size()) {
      platform::discard_pages(static_cast<char*>(block.data()) + keep, block.size() - keep);
    }
  };
  if (reserved_segments_ != 0) {
    const size_t used = size_ > reserved_states_ ? size_ - reserved_states_ : 0;
    discard_after(segment_blocks_[reserved_segments_ - 1], used * sizeof(KeyState));
    reserved_segments_ = 0;
  }
  if (reserved_arena_ != 0) {
    const IndexBlock& block = arena_[reserved_arena_ - 1];
    const size_t used = reserved_arena_ == arena_.size() ? block.size() - arena_left_ : block.size();
    discard_after(block, used);
    reserved_arena_ = 0;
  }
}

void KeyIndex::add_segments(size_t count) {
  // Consecutive segments are consecutive states, so one block serves them all.
  const size_t first = capacity_of(segments_.size());
  const size_t states = capacity_of(count) - first;
  VORN_CHECK(states <= std::numeric_limits<size_t>::max() / sizeof(KeyState), "key index too large");
  segment_blocks_.emplace_back(states * sizeof(KeyState));
  auto* next = static_cast<KeyState*>(segment_blocks_.back().data());
  while (segments_.size() < count) {
    segments_.push_back(next);
    next += segment_capacity(segments_.size() - 1);
  }
}

void KeyIndex::rehash(size_t count) {
  // Half full at most, and every index below the mask.
  VORN_CHECK(count <= (size_t{1} << 32), "too many keys");
  IndexBlock block(count * sizeof(uint32_t));
  auto* slots = static_cast<uint32_t*>(block.data());
  // Large blocks come from the system zero-filled.
  if (block.size() < platform::kLargePage) std::fill_n(slots, count, uint32_t{0});
  const auto mask = static_cast<uint32_t>(count - 1);
  // The slots keep only part of each hash: the keys are hashed again, walking the states in
  // order.
  uint32_t index = 0;
  for_each([&](const KeyState& state) {
    const uint32_t h = hash_of(state.name());
    uint32_t i = h & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = (h & ~mask) | ++index;
  });
  slot_block_ = std::move(block);
  slots_ = slots;
  slot_count_ = count;
}

void KeyIndex::erase_last(const Spot& spot) {
  KeyState& state = at(size_ - 1);
  state.offsets.release(offsets_);
  if (!state.inline_key) {
    // The key's bytes were the last stored, in the current block.
    arena_next_ -= state.key_len;
    arena_left_ += state.key_len;
    key_bytes_ -= state.key_len;
  }
  // The slot was free when the key took it, so no probe passes through it.
  slots_[spot.slot] = 0;
  --size_;
}

void KeyIndex::grow_arena(size_t bytes) {
  // Each block twice the one before, up to a bound: a small log keeps a small arena.
  const size_t grown = arena_.empty() ? kFirstArenaBlock : std::min(arena_.back().size() * 2, kLastArenaBlock);
  add_arena_block(std::max(grown, bytes));
}

void KeyIndex::add_arena_block(size_t bytes) {
  arena_.emplace_back(bytes);
  arena_next_ = static_cast<char*>(arena_.back().data());
  arena_left_ = arena_.back().size();
}

void KeyIndex::clear() noexcept {
  reserved_segments_ = reserved_arena_ = 0;
  // Key states are trivially destructible; only offset arrays taken from the heap need
  // handing back, and most indexes have none.
  static_assert(std::is_trivially_destructible_v<KeyState>);
  static_assert(sizeof(KeyState) <= 32, "the per-key state grew");
  if (offsets_.heap_arrays() > 0) {
    for_each([&](const KeyState& state) { const_cast<KeyState&>(state).offsets.release(offsets_); });
  }
  offsets_.clear();
  slot_block_ = IndexBlock();
  slots_ = nullptr;
  slot_count_ = 0;
  segments_.clear();
  segment_blocks_.clear();
  arena_.clear();
  arena_left_ = 0;
  arena_next_ = nullptr;
  size_ = 0;
  key_bytes_ = 0;
  order_ = {};
}

// ---------------------------------------------------------------------------------------------
// Index memory

namespace {

constexpr size_t kSmallAlign = 64;

}  // namespace

size_t large_size(size_t bytes) {
  if (bytes < platform::kLargePage) return bytes;
  VORN_CHECK(bytes <= std::numeric_limits<size_t>::max() - platform::kLargePage, "allocation too large");
  return (bytes + platform::kLargePage - 1) / platform::kLargePage * platform::kLargePage;
}

void* allocate_large(size_t bytes) {
  if (bytes < platform::kLargePage) return ::operator new(bytes, std::align_val_t{kSmallAlign});
  void* p = platform::map_pages(large_size(bytes));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void free_large(void* p, size_t bytes) noexcept {
  if (bytes < platform::kLargePage) {
    ::operator delete(p, std::align_val_t{kSmallAlign});
  } else {
    platform::unmap_pages(p, large_size(bytes));
  }
}

IndexBlock::IndexBlock(size_t bytes) : data_(allocate_large(bytes)), size_(large_size(bytes)) {}

IndexBlock::~IndexBlock() {
  if (data_ != nullptr) free_large(data_, size_);
}

uint64_t* OffsetPool::allocate(uint32_t capacity) {
  if (capacity > kMaxPooled) {
    ++heap_arrays_;
    return new uint64_t[capacity];
  }
  uint64_t*& head = free_[class_of(capacity)];
  if (head != nullptr) {
    uint64_t* array = head;
    head = reinterpret_cast<uint64_t*>(array[0]);
    return array;
  }
  if (capacity > left_) {
    // Each block twice the one before, from room for a few arrays up to 2 MiB; what is left
    // of the previous block feeds the free lists.
    for (uint32_t c = kMaxPooled; c >= kMinCapacity; c /= 2) {
      while (left_ >= c) {
        release(next_, c);
        next_ += c;
        left_ -= c;
      }
    }
    const size_t bytes = blocks_.empty() ? kMaxPooled * sizeof(uint64_t)
                                         : std::min(blocks_.back().size() * 2, platform::kLargePage);
    blocks_.emplace_back(bytes);
    next_ = static_cast<uint64_t*>(blocks_.back().data());
    left_ = blocks_.back().size() / sizeof(uint64_t);
  }
  uint64_t* array = next_;
  next_ += capacity;
  left_ -= capacity;
  return array;
}

void OffsetPool::release(uint64_t* array, uint32_t capacity) noexcept {
  if (capacity > kMaxPooled) {
    --heap_arrays_;
    delete[] array;
    return;
  }
  uint64_t*& head = free_[class_of(capacity)];
  array[0] = reinterpret_cast<uint64_t>(head);
  head = array;
}

void OffsetPool::clear() noexcept {
  free_.fill(nullptr);
  blocks_.clear();
  next_ = nullptr;
  left_ = 0;
}

}  // namespace vorn
