#include "log/engine.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

#include "log/compression.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "platform/path.h"
#include "platform/random.h"
#include "platform/read_advice.h"
#include "util/utf8.h"

namespace vorn {

namespace {

// A single entry read brings this many bytes, so that a small entry costs one read.
constexpr size_t kEntryReadahead = 512;
// A request larger than this is first measured against the file's real length.
constexpr size_t kLargeRead = size_t{2} << 20;
// A read buffer grown beyond this by one large value is released after use.
constexpr size_t kKeepReadBuffer = size_t{4} << 20;
// LZ4 takes inputs up to about 2 GiB; encodings larger than this are refused when compression is on.
constexpr size_t kMaxCompressInput = 2'000'000'000;

VornError value_too_large(uint64_t stored) {
  return VornError::serialization("value of " + std::to_string(stored) + " bytes is too large to store (limit " +
                                  std::to_string(kMaxValueLength - 1) + ")");
}

std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

template <class T>
void store_le(uint8_t* out, T v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, &v, sizeof v);
  } else {
    for (size_t i = 0; i < sizeof v; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

// The largest entry append() encodes on its stack.
constexpr size_t kSmallEntry = 256;
static_assert(kCompressThreshold >= 12, "a fixed-size value is never compressed");

// The size of the entry when its value is a Null, Float or Int and it fits kSmallEntry bytes (it
// is then written by put_header() and put_small_body(), with the bytes encode_entry() gives);
// else 0.
size_t small_entry_size(std::string_view key, const Atom& stored) {
  const Atom::Kind kind = stored.kind();
  if (kind != Atom::Kind::Null && kind != Atom::Kind::Float && kind != Atom::Kind::Int) return 0;
  const size_t size = kHeaderSize + key.size() + (kind == Atom::Kind::Null ? 4 : 12);
  return size <= kSmallEntry ? size : 0;
}

// The kHeaderSize bytes of an entry's header.
void put_header(uint8_t* out, uint64_t timestamp, size_t key_len, size_t value_len, uint8_t flags) {
  store_le<uint64_t>(out, timestamp);
  store_le<uint16_t>(out + 8, static_cast<uint16_t>(key_len));
  store_le<uint32_t>(out + 10, static_cast<uint32_t>(value_len));
  out[14] = flags;
}

void put_small_body(uint8_t* out, std::string_view key, const Atom& stored) {
  uint8_t* p = out + kHeaderSize;
  detail::copy_bytes(p, key.data(), key.size());
  p += key.size();
  store_le<uint32_t>(p, static_cast<uint32_t>(stored.kind()));
  if (stored.kind() == Atom::Kind::Float) store_le<uint64_t>(p + 4, std::bit_cast<uint64_t>(stored.as_float()));
  if (stored.kind() == Atom::Kind::Int) store_le<uint64_t>(p + 4, static_cast<uint64_t>(stored.as_int()));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Opening

Result<std::unique_ptr<VornDB>> VornDB::with_config(const std::string& path, DbConfig config) {
  for (;;) {
    VORN_ASSIGN_OR_RETURN(platform::File file, platform::File::open(path, platform::OpenMode::ReadWriteCreate));
    VORN_ASSIGN_OR_RETURN(platform::FileIdentity identity, file.identity());
    VORN_ASSIGN_OR_RETURN(uint64_t measured, file.size());
    // The file exists now, so its resolved form names exactly the file that was opened.
    VORN_ASSIGN_OR_RETURN(std::string resolved, platform::canonical_path(path));
    std::shared_ptr<SharedLog> shared = SharedLog::attach(identity, measured);
    // Under the file's lock: its end is where this process's writers left it (bytes of a failed
    // write beyond it are not entries), and nothing is appended, cut or compacted meanwhile.
    std::lock_guard lock(shared->lock());
    // A compaction by another object may have renamed a new file over the path after it was
    // opened (even one whose shared state ended meanwhile): the path must still name this file.
    // No compaction replaces it while the lock is held.
    {
      VORN_ASSIGN_OR_RETURN(platform::File again, platform::File::open(path, platform::OpenMode::ReadWrite));
      VORN_ASSIGN_OR_RETURN(platform::FileIdentity now, again.identity());
      if (now != identity) continue;
    }
    const uint64_t length = shared->end();
    VORN_ASSIGN_OR_RETURN(platform::MappedFile log,
                          platform::MappedFile::map(std::move(file), platform::MapAccess::ReadOnly));
    std::unique_ptr<VornDB> db(new VornDB(path, std::move(resolved), std::move(log), config, length));
    db->shared_ = shared;  // the local copy outlives the lock
    db->version_seen_ = db->shared_->version();
    db->generation_seen_ = db->shared_->generation();
    if (length > 0) {
      VORN_ASSIGN_OR_RETURN(ReplayCounts counts, db->replay(0));
      (void)counts;
    }
    return db;
  }
}

Result<std::unique_ptr<VornDB>> VornDB::with_config(const std::filesystem::path& path, DbConfig config) {
  const std::u8string text = path.u8string();
  return with_config(std::string(text.begin(), text.end()), config);
}

VornDB::VornDB(std::string path, std::string resolved_path, platform::MappedFile log, DbConfig config, uint64_t length)
    : path_(std::move(path)),
      resolved_path_(std::move(resolved_path)),
      log_(std::move(log)),
      config_(config),
      write_offset_(length),
      resume_at_(length),
      keys_(config_.enable_delta) {}

VornDB::~VornDB() = default;

Status VornDB::usable() const {
  if (detached_) {
    return fail(VornError::io("the database file was replaced by compaction but could not be reopened; open it again"));
  }
  return {};
}

void VornDB::detach() noexcept {
  detached_ = true;
  log_.close();
  keys_.clear();
  write_offset_ = resume_at_ = 0;
  // A caller holding the state's lock (compaction) keeps its own reference to it.
  shared_.reset();
}

Result<VornDB::FileLock> VornDB::lock_file_slow() {
  for (;;) {
    VORN_TRY(usable());
    FileLock lock(shared_->lock());
    if (shared_->version() == version_seen_) return lock;
    if (shared_->generation() == generation_seen_) {
      VORN_TRY(catch_up_locked());
      return lock;
    }
    lock.unlock();
    VORN_TRY(reopen_after_compaction());
  }
}

Status VornDB::refresh_slow() {
  VORN_TRY(usable());
  VORN_ASSIGN_OR_RETURN(FileLock lock, lock_file());
  return {};
}

Status VornDB::catch_up_locked() {
  // Nothing was written while a cut is pending: the first write makes it.
  if (!shared_->pending_cut()) {
    const uint64_t end = shared_->end();
    if (end != write_offset_ || resume_at_ != write_offset_) {
      // Entries other objects of this process appended (after the cut of a damaged tail this
      // object saw, when one was made) begin where this object's index stops.
      if (log_.size() > resume_at_) log_.unmap();  // mapped bytes past a cut may be gone
      write_offset_ = end;
      if (end > resume_at_) {
        VORN_ASSIGN_OR_RETURN(ReplayCounts counts, replay(resume_at_));
        (void)counts;
      } else {
        resume_at_ = end;
      }
    }
  }
  version_seen_ = shared_->version();
  return {};
}

Status VornDB::sync_all() {
  VORN_TRY(usable());
  return file().sync_all();
}

// ---------------------------------------------------------------------------------------------
// Writing

Status VornDB::check_key_fully(std::string_view key) const {
  if (key.empty()) return fail(VornError::empty_key());
  // key_len 0xFFFF is refused by every reader, so the writer stops one byte short of it.
  if (key.size() >= kMaxKeyLength) return fail(VornError::key_too_long(key.size()));
  if (!is_utf8(key)) return fail(VornError::serialization("key is not valid UTF-8"));
  return {};
}

Status VornDB::encode_entry(std::string_view key, const Atom& stored, uint8_t flags, std::vector<uint8_t>& out) const {
  const size_t encoded_size = encoded_atom_size(stored);
  const bool compressed = config_.enable_compression && encoded_size > kCompressThreshold;
  std::vector<uint8_t> packed;
  if (compressed) {
    if (encoded_size > kMaxCompressInput) return fail(value_too_large(encoded_size));
    packed = compress(encode_atom(stored));
    if (packed.size() >= kMaxValueLength) return fail(value_too_large(packed.size()));
    flags |= kFlagCompressed;
  } else if (encoded_size >= kMaxValueLength) {
    return fail(value_too_large(encoded_size));
  }
  const size_t value_len = compressed ? packed.size() : encoded_size;
  const size_t needed = out.size() + kHeaderSize + key.size() + value_len;
  if (out.capacity() < needed) out.reserve(std::max(needed, 2 * out.capacity()));  // geometric: batches grow it
  const size_t header_at = out.size();
  out.resize(header_at + kHeaderSize);
  put_header(out.data() + header_at, platform::wall_clock_micros(), key.size(), value_len, flags);
  Writer w(&out);
  w.raw(key.data(), key.size());
  if (compressed) {
    w.raw(packed.data(), packed.size());
  } else {
    encode_atom(stored, out);
  }
  return {};
}

Status VornDB::set_file_length(uint64_t length) {
  log_.unmap();
  return file().set_length(length);
}

void VornDB::refresh_mapping(uint64_t reading_at) {
  constexpr uint64_t kRemapSlack = uint64_t{1} << 20;
  constexpr uint32_t kTailReadsBeforeRemap = 64;
  if (resume_at_ != write_offset_) return;  // a damaged tail to cut stays unmapped (see the replay)
  const uint64_t mapped = log_.size();
  if (write_offset_ <= mapped) return;
  // A read past the mapping costs a system call. After a few of them, or once much was
  // appended, the file is mapped again: a database written in this process reads through its
  // mapping as a reopened one does, and a remap is paid for by many reads.
  if (reading_at >= mapped) ++tail_reads_;
  if (write_offset_ - mapped >= std::max(kRemapSlack, mapped / 8) || tail_reads_ >= kTailReadsBeforeRemap) {
    tail_reads_ = 0;
    // On failure the file stays unmapped and every read takes the positioned-read path.
    (void)log_.remap();
  }
}

Status VornDB::make_pending_cut() {
  // The caller holds the file's lock and the maps are current, so write_offset_ is the end
  // every object of this process agrees on.
  const uint64_t cut = *shared_->pending_cut();
  VORN_TRY(set_file_length(cut));
  shared_->cut_made(cut);
  write_offset_ = resume_at_ = cut;
  version_seen_ = shared_->version();
  return {};
}

Status VornDB::write_at_end_checked(const uint8_t* bytes, size_t n, bool sync) {
  Status st;
  if (injected("write")) {
    (void)file().write_at(write_offset_, bytes, n / 2);
    st = fail(VornError::io("injected write failure"));
  } else {
    st = file().write_at(write_offset_, bytes, n);
  }
  if (st && sync) st = injected("sync") ? Status(fail(VornError::io("injected sync failure"))) : file().sync_data();
  return st ? st : unwritten(std::move(st));
}

Status VornDB::unwritten(Status failed) {
  // Whatever reached the file is not indexed; cut it now, or before the next write.
  if (!set_file_length(write_offset_)) shared_->require_cut(write_offset_);
  return failed;
}

void VornDB::index_entry(std::string_view key, uint64_t offset, bool tombstone) {
  KeyState& state = keys_.find_or_insert(key);
  keys_.add_offset(state, offset);
  state.deleted = tombstone;
}

Result<uint64_t> VornDB::append(std::string_view key, const Atom& value) {
  const uint32_t hash = keys_.hash_of(key);
  keys_.prefetch_slot(hash);
  // The time is read while the slot loads (later, the clock's fence would wait for that load).
  // No reader compares entry times, so reading it before the lock changes nothing.
  const uint64_t now = platform::wall_clock_micros();
  VORN_TRY(check_key(key));
  VORN_ASSIGN_OR_RETURN(FileLock lock, lock_file());

  // The key is looked up once: first when a float difference needs its state, else after the
  // entry is built.
  const bool delta = config_.enable_delta && value.is_float();
  KeyIndex::Spot spot;
  if (delta) spot = keys_.locate(key, hash);
  uint8_t flags = 0;
  std::optional<Atom> difference;  // nothing to destroy on the common path
  const Atom* stored = &value;
  // Only a difference took the state: without one, spot.state is null.
  const std::optional<double> base = spot.state != nullptr ? spot.state->float_base() : std::nullopt;
  if (base) {
    stored = &difference.emplace(Atom::from_float(value.as_float() - *base));
    flags = kFlagDelta;
  }
  // Meanwhile the key's likely state loads while the header is written, its bytes and the place
  // of its next offset while the rest is: each miss hides behind work that does not need it.
  const KeyState* likely = delta ? nullptr : keys_.candidate(hash);
  if (likely != nullptr) __builtin_prefetch(likely);
  alignas(8) uint8_t small[kSmallEntry];
  const uint8_t* bytes = small;
  size_t size = small_entry_size(key, *stored);
  if (size != 0) {
    put_header(small, now, key.size(), size - kHeaderSize - key.size(), flags);
    if (likely != nullptr) likely->prefetch_parts();
    put_small_body(small, key, *stored);
  } else {
    write_buf_.clear();
    VORN_TRY(encode_entry(key, *stored, flags, write_buf_));
    bytes = write_buf_.data();
    size = write_buf_.size();
  }
  VORN_TRY(prepare_write());
  if (!delta) spot = keys_.locate(key, hash);
  KeyState* state = spot.state;
  const uint64_t offset = write_offset_;

  // The index is updated before the write and put back if it fails: the system call then comes
  // last, and nothing it pushed out of the caches is touched after it. Only a list of offsets
  // that outgrows its array is left until the entry is written.
  if (state == nullptr || state->offsets.size() <= 1 || state->offsets.has_room()) {
    const bool inserted = state == nullptr;
    if (inserted) state = &keys_.insert_at(spot, key, hash);
    const KeyState::Marks before = state->marks();
    keys_.add_offset(*state, offset);
    state->deleted = false;
    state->set_float_base(value);
    if (Status st = write_at_end(bytes, size, config_.sync_on_write); !st) {
      if (inserted) {
        keys_.erase_last(spot);
      } else {
        keys_.remove_last_offset(*state);
        state->restore(before);
      }
      return fail(std::move(st).error());
    }
  } else {
    VORN_TRY(write_at_end(bytes, size, config_.sync_on_write));
    keys_.add_offset(*state, offset);
    state->deleted = false;
    state->set_float_base(value);
  }
  published(write_offset_ + size);
  if (write_buf_.capacity() > kKeepReadBuffer) std::vector<uint8_t>().swap(write_buf_);
  return offset;
}

// ---------------------------------------------------------------------------------------------
// Reading

VornDB::Window::Window(const platform::File& file, std::span<const uint8_t> mapped, ReadBuffer& buf, uint64_t limit)
    : file_(file), mapped_(mapped), buf_(buf), limit_(limit) {}

VornDB::Window::~Window() {
  if (buf_.capacity() > kKeepReadBuffer) ReadBuffer().swap(buf_);
}

void VornDB::Window::read_sequentially(uint64_t from, size_t block) {
  ahead_ = block;
  if (from < limit_) platform::advise_sequential(file_, from, limit_ - from);
}

Result<std::span<const uint8_t>> VornDB::Window::fetch(uint64_t offset, size_t n, size_t readahead) {
  if (offset < mapped_.size() && n <= mapped_.size() - offset) return mapped_.subspan(static_cast<size_t>(offset), n);
  if (offset >= start_ && offset - start_ <= len_ && n <= len_ - (offset - start_)) {
    return std::span<const uint8_t>(buf_.data() + (offset - start_), n);
  }
  start_ = offset;
  len_ = 0;
  if (offset >= limit_) return std::span<const uint8_t>();
  uint64_t want = std::max(n, readahead);
  want = std::min(want, limit_ - offset);
  if (want > kLargeRead) {
    // Sized by what the file holds, never by a length field alone.
    VORN_ASSIGN_OR_RETURN(uint64_t size, file_.size());
    want = offset >= size ? 0 : std::min(want, size - offset);
  }
  if (buf_.size() < want) buf_.resize(static_cast<size_t>(want));
  VORN_ASSIGN_OR_RETURN(size_t got, file_.read_at(offset, buf_.data(), static_cast<size_t>(want)));
  len_ = got;
  if (ahead_ != 0 && got == want && offset + got < limit_) {
    platform::advise_will_need(file_, offset + got, std::min<uint64_t>(ahead_, limit_ - offset - got));
  }
  return std::span<const uint8_t>(buf_.data(), std::min(n, got));
}

Result<VornDB::RawEntry> VornDB::read_raw(Window& window, uint64_t offset, size_t readahead) {
  VORN_ASSIGN_OR_RETURN(std::span<const uint8_t> head, window.fetch(offset, kHeaderSize, readahead));
  if (head.size() < kHeaderSize) return fail(VornError::io("unexpected end of file"));
  const EntryHeader h = decode_entry_header(head);
  if (h.key_len == 0xFFFF || h.val_len >= kMaxValueLength) return fail(VornError::corrupted_entry(offset));

  const size_t key_end = kHeaderSize + h.key_len;
  VORN_ASSIGN_OR_RETURN(std::span<const uint8_t> with_key, window.fetch(offset, key_end, readahead));
  if (with_key.size() < key_end) return fail(VornError::io("unexpected end of file"));
  if (!is_utf8(as_text(with_key.subspan(kHeaderSize)))) return fail(VornError::corrupted_entry(offset));

  const size_t total = key_end + h.val_len;
  VORN_ASSIGN_OR_RETURN(std::span<const uint8_t> whole, window.fetch(offset, total, readahead));
  if (whole.size() < total) return fail(VornError::io("unexpected end of file"));
  return RawEntry{h.flags, whole.subspan(kHeaderSize, h.key_len), whole.subspan(key_end, h.val_len)};
}

Result<Atom> VornDB::decode_value(const RawEntry& entry) const {
  if ((entry.flags & kFlagCompressed) != 0) {
    VORN_ASSIGN_OR_RETURN(std::vector<uint8_t> plain, decompress(entry.value));
    return decode_atom(plain);
  }
  return decode_atom(entry.value);
}

Result<LogEntry> VornDB::read_entry_at(uint64_t offset) {
  VORN_TRY(refresh());
  refresh_mapping(offset);
  Window window(file(), mapped(), read_buf_, std::numeric_limits<uint64_t>::max());
  VORN_ASSIGN_OR_RETURN(RawEntry raw, read_raw(window, offset, kEntryReadahead));
  VORN_ASSIGN_OR_RETURN(Atom value, decode_value(raw));
  return LogEntry{std::string(as_text(raw.key)), std::move(value), raw.flags};
}

Result<std::optional<Atom>> VornDB::get(std::string_view key) {
  VORN_TRY(usable());
  VORN_TRY(refresh());
  const KeyState* state = keys_.find(key);
  if (state == nullptr || state->deleted || state->offsets.empty()) return std::optional<Atom>();
  return fold(*state, nullptr);
}

Result<std::optional<Atom>> VornDB::fold(const KeyState& state, std::vector<Atom>* history) {
  if (!state.offsets.empty()) refresh_mapping(state.offsets.back());
  Window window(file(), mapped(), read_buf_, std::numeric_limits<uint64_t>::max());
  constexpr size_t kHistoryWindow = size_t{64} << 10;
  const OffsetList& offsets = state.offsets;
  std::optional<Atom> current;
  double last_float = 0;
  bool have_float = false;
  for (uint64_t offset : offsets) {
    // Entries of one key often lie close together: one read then brings several of them.
    size_t readahead = kEntryReadahead;
    if (offsets.back() > offset) {
      readahead = static_cast<size_t>(std::min<uint64_t>(offsets.back() - offset + kEntryReadahead, kHistoryWindow));
    }
    VORN_ASSIGN_OR_RETURN(RawEntry raw, read_raw(window, offset, readahead));
    Result<Atom> decoded = decode_value(raw);
    if (!decoded) return fail(std::move(decoded).error());
    // The history leaves tombstones out; the current value takes them as Null.
    if (history != nullptr && (raw.flags & kFlagTombstone) != 0) continue;
    const bool delta = (raw.flags & kFlagDelta) != 0;
    if (decoded->is_float()) {
      const double f = decoded->as_float();
      last_float = delta && have_float ? last_float + f : f;
      have_float = true;
      if (delta) *decoded = Atom::from_float(last_float);
    }
    if (history != nullptr) {
      history->push_back(std::move(*decoded));
    } else {
      current = std::move(*decoded);
    }
  }
  return current;
}

bool VornDB::exists(std::string_view key) const {
  const KeyState* state = keys_.find(key);
  return state != nullptr && !state->deleted;
}

std::vector<std::string> VornDB::keys() const {
  std::vector<std::string> out;
  out.reserve(keys_.size());
  keys_.for_each([&](const KeyState& state) {
    if (!state.deleted) out.emplace_back(state.name());
  });
  return out;
}

// ---------------------------------------------------------------------------------------------
// The key index

uint64_t VornDB::KeyIndex::hash_seed() {
  static const uint64_t seed = platform::os_random_u64();
  return seed;
}

const VornDB::KeyState* VornDB::KeyIndex::find(std::string_view key) const {
  return slot_count_ == 0 ? nullptr : probe(key, hash_of(key)).state;
}

void VornDB::KeyIndex::reserve(size_t keys, size_t key_bytes) {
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

void VornDB::KeyIndex::settle() {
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

void VornDB::KeyIndex::add_segments(size_t count) {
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

void VornDB::KeyIndex::rehash(size_t count) {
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

void VornDB::KeyIndex::erase_last(const Spot& spot) {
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

void VornDB::KeyIndex::grow_arena(size_t bytes) {
  // Each block twice the one before, up to a bound: a small log keeps a small arena.
  const size_t grown = arena_.empty() ? kFirstArenaBlock : std::min(arena_.back().size() * 2, kLastArenaBlock);
  add_arena_block(std::max(grown, bytes));
}

void VornDB::KeyIndex::add_arena_block(size_t bytes) {
  arena_.emplace_back(bytes);
  arena_next_ = static_cast<char*>(arena_.back().data());
  arena_left_ = arena_.back().size();
}

void VornDB::KeyIndex::clear() noexcept {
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

size_t VornDB::large_size(size_t bytes) {
  if (bytes < platform::kLargePage) return bytes;
  VORN_CHECK(bytes <= std::numeric_limits<size_t>::max() - platform::kLargePage, "allocation too large");
  return (bytes + platform::kLargePage - 1) / platform::kLargePage * platform::kLargePage;
}

void* VornDB::allocate_large(size_t bytes) {
  if (bytes < platform::kLargePage) return ::operator new(bytes, std::align_val_t{kSmallAlign});
  void* p = platform::map_pages(large_size(bytes));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void VornDB::free_large(void* p, size_t bytes) noexcept {
  if (bytes < platform::kLargePage) {
    ::operator delete(p, std::align_val_t{kSmallAlign});
  } else {
    platform::unmap_pages(p, large_size(bytes));
  }
}

VornDB::IndexBlock::IndexBlock(size_t bytes) : data_(allocate_large(bytes)), size_(large_size(bytes)) {}

VornDB::IndexBlock::~IndexBlock() {
  if (data_ != nullptr) free_large(data_, size_);
}

uint64_t* VornDB::OffsetPool::allocate(uint32_t capacity) {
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

void VornDB::OffsetPool::release(uint64_t* array, uint32_t capacity) noexcept {
  if (capacity > kMaxPooled) {
    --heap_arrays_;
    delete[] array;
    return;
  }
  uint64_t*& head = free_[class_of(capacity)];
  array[0] = reinterpret_cast<uint64_t>(head);
  head = array;
}

void VornDB::OffsetPool::clear() noexcept {
  free_.fill(nullptr);
  blocks_.clear();
  next_ = nullptr;
  left_ = 0;
}

}  // namespace vorn
