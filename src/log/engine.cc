#include "log/engine.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "log/compression.h"
#include "platform/clock.h"
#include "platform/path.h"
#include "platform/random.h"
#include "util/utf8.h"

namespace vorn {

namespace {

// A single entry read brings this many bytes, so that a small entry costs one read.
constexpr size_t kEntryReadahead = 512;
// A request larger than this is first measured against the file's real length.
constexpr size_t kLargeRead = size_t{1} << 20;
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
      resume_at_(length) {}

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

Result<VornDB::FileLock> VornDB::lock_file() {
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

Status VornDB::check_key(std::string_view key) const {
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
  Writer w(&out);
  w.fixed<uint64_t>(platform::wall_clock_micros());
  w.fixed<uint16_t>(static_cast<uint16_t>(key.size()));
  w.fixed<uint32_t>(static_cast<uint32_t>(value_len));
  w.u8(flags);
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

Status VornDB::prepare_write() {
  // The caller holds the file's lock and the maps are current, so write_offset_ is the end
  // every object of this process agrees on.
  if (const std::optional<uint64_t> cut = shared_->pending_cut()) {
    VORN_TRY(set_file_length(*cut));
    shared_->cut_made(*cut);
    write_offset_ = resume_at_ = *cut;
    version_seen_ = shared_->version();
  }
  return {};
}

Status VornDB::write_at_end(const uint8_t* bytes, size_t n, bool sync) {
  Status st;
  if (injected("write")) {
    (void)file().write_at(write_offset_, bytes, n / 2);
    st = fail(VornError::io("injected write failure"));
  } else {
    st = file().write_at(write_offset_, bytes, n);
  }
  if (st && sync) st = injected("sync") ? Status(fail(VornError::io("injected sync failure"))) : file().sync_data();
  if (!st) {
    // Whatever reached the file is not indexed; cut it now, or before the next write.
    if (!set_file_length(write_offset_)) shared_->require_cut(write_offset_);
  }
  return st;
}

void VornDB::index_entry(std::string_view key, uint64_t offset, bool tombstone) {
  KeyState& state = keys_.find_or_insert(key);
  state.offsets.push_back(offset);
  state.deleted = tombstone;
}

Result<uint64_t> VornDB::append(std::string_view key, const Atom& value) {
  keys_.prefetch(key);
  VORN_TRY(check_key(key));
  VORN_ASSIGN_OR_RETURN(FileLock lock, lock_file());

  KeyState* state = keys_.find(key);
  uint8_t flags = 0;
  Atom difference;
  const Atom* stored = &value;
  if (config_.enable_delta && value.is_float() && state != nullptr && state->has_last_float) {
    difference = Atom::from_float(value.as_float() - state->last_float);
    stored = &difference;
    flags = kFlagDelta;
  }
  write_buf_.clear();
  VORN_TRY(encode_entry(key, *stored, flags, write_buf_));
  VORN_TRY(prepare_write());
  const uint64_t offset = write_offset_;
  VORN_TRY(write_at_end(write_buf_.data(), write_buf_.size(), config_.sync_on_write));

  if (state == nullptr) state = &keys_.find_or_insert(key);
  state->offsets.push_back(offset);
  state->deleted = false;
  state->set_float_base(value);
  published(write_offset_ + write_buf_.size());
  if (write_buf_.capacity() > kKeepReadBuffer) std::vector<uint8_t>().swap(write_buf_);
  return offset;
}

// ---------------------------------------------------------------------------------------------
// Reading

VornDB::Window::~Window() {
  if (buf_.capacity() > kKeepReadBuffer) std::vector<uint8_t>().swap(buf_);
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

namespace {

uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

uint64_t load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The high and low halves of the 128-bit product, folded.
uint64_t mix(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

constexpr uint64_t kMul0 = 0xa0761d6478bd642full;
constexpr uint64_t kMul1 = 0xe7037ed1a0b428dbull;

uint64_t key_hash_seed() {
  static const uint64_t seed = platform::os_random_u64();
  return seed;
}

}  // namespace

uint32_t VornDB::KeyIndex::hash_of(std::string_view key) {
  const char* p = key.data();
  size_t n = key.size();
  uint64_t h = key_hash_seed() ^ kMul0;
  uint64_t a = 0;
  uint64_t b = 0;
  if (n <= 16) {
    if (n >= 8) {
      a = load64(p);
      b = load64(p + n - 8);
    } else if (n >= 4) {
      a = load32(p);
      b = load32(p + n - 4);
    } else if (n > 0) {
      a = (static_cast<uint64_t>(static_cast<uint8_t>(p[0])) << 16) |
          (static_cast<uint64_t>(static_cast<uint8_t>(p[n >> 1])) << 8) | static_cast<uint8_t>(p[n - 1]);
    }
  } else {
    while (n > 16) {
      h = mix(load64(p) ^ kMul1, load64(p + 8) ^ h);
      p += 16;
      n -= 16;
    }
    a = load64(p + n - 16);
    b = load64(p + n - 8);
  }
  const uint64_t out = mix(kMul1 ^ key.size(), mix(a ^ kMul1, b ^ h));
  return static_cast<uint32_t>(out ^ (out >> 32));
}

const VornDB::KeyState* VornDB::KeyIndex::find(std::string_view key) const {
  if (slots_.empty()) return nullptr;
  const uint32_t h = hash_of(key);
  const size_t mask = slots_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    const uint64_t slot = slots_[i];
    if (slot == 0) return nullptr;
    if (static_cast<uint32_t>(slot >> 32) != h) continue;
    const KeyState& state = at(static_cast<uint32_t>(slot) - 1);
    if (state.name() == key) return &state;
  }
}

VornDB::KeyState& VornDB::KeyIndex::find_or_insert(std::string_view key) {
  if ((size_ + 1) * 2 > slots_.size()) grow_slots();
  const uint32_t h = hash_of(key);
  const size_t mask = slots_.size() - 1;
  size_t i = h & mask;
  for (;; i = (i + 1) & mask) {
    const uint64_t slot = slots_[i];
    if (slot == 0) break;
    if (static_cast<uint32_t>(slot >> 32) != h) continue;
    KeyState& state = at(static_cast<uint32_t>(slot) - 1);
    if (state.name() == key) return state;
  }
  VORN_CHECK(size_ < std::numeric_limits<uint32_t>::max() - 1, "too many keys");
  if ((size_ >> kChunkBits) == chunks_.size()) chunks_.push_back(std::make_unique<KeyState[]>(size_t{1} << kChunkBits));
  KeyState& state = at(size_);
  state.key = store_key(key);
  state.key_len = static_cast<uint16_t>(key.size());
  state.hash = h;
  slots_[i] = (static_cast<uint64_t>(h) << 32) | static_cast<uint32_t>(++size_);
  return state;
}

void VornDB::KeyIndex::grow_slots() {
  std::vector<uint64_t> slots(slots_.empty() ? 16 : slots_.size() * 2, 0);
  const size_t mask = slots.size() - 1;
  // The old table holds every hash: walking it touches no entry.
  for (const uint64_t slot : slots_) {
    if (slot == 0) continue;
    size_t i = (slot >> 32) & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = slot;
  }
  slots_.swap(slots);
}

const char* VornDB::KeyIndex::store_key(std::string_view key) {
  if (key.size() > arena_left_) {
    const size_t block = std::max(kArenaBlock, key.size());
    arena_.push_back(std::make_unique_for_overwrite<char[]>(block));
    arena_next_ = arena_.back().get();
    arena_left_ = block;
  }
  char* out = arena_next_;
  if (!key.empty()) std::memcpy(out, key.data(), key.size());
  arena_next_ += key.size();
  arena_left_ -= key.size();
  return out;
}

void VornDB::KeyIndex::clear() {
  slots_.clear();
  chunks_.clear();
  arena_.clear();
  arena_left_ = 0;
  arena_next_ = nullptr;
  size_ = 0;
  order_ = {};
}

}  // namespace vorn
