#include "log/engine.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "log/compression.h"
#include "platform/clock.h"
#include "platform/path.h"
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
  VORN_ASSIGN_OR_RETURN(platform::File file, platform::File::open(path, platform::OpenMode::ReadWriteCreate));
  VORN_ASSIGN_OR_RETURN(uint64_t length, file.size());
  // The file exists now, so its resolved form names exactly the file that was opened.
  VORN_ASSIGN_OR_RETURN(std::string resolved, platform::canonical_path(path));
  VORN_ASSIGN_OR_RETURN(platform::MappedFile log, platform::MappedFile::map(std::move(file), platform::MapAccess::ReadOnly));
  std::unique_ptr<VornDB> db(new VornDB(path, std::move(resolved), std::move(log), config, length));
  if (length > 0) {
    VORN_ASSIGN_OR_RETURN(ReplayCounts counts, db->rebuild_index());
    (void)counts;
  }
  return db;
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
      write_offset_(length) {}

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
  write_offset_ = 0;
  cut_before_write_.reset();
  cut_only_at_length_.reset();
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

void VornDB::refresh_mapping() {
  constexpr uint64_t kRemapSlack = uint64_t{1} << 20;
  if (cut_before_write_) return;  // the tail to cut stays unmapped (see the replay)
  const uint64_t mapped = log_.size();
  if (write_offset_ > mapped && write_offset_ - mapped >= std::max(kRemapSlack, mapped / 8)) {
    // On failure the file stays unmapped and every read takes the positioned-read path.
    (void)log_.remap();
  }
}

Status VornDB::prepare_write() {
  // Entries go to the end of the file as it is now: another object opened on the same file
  // may have appended since, and writing at our own idea of the end would overwrite its entries.
  VORN_ASSIGN_OR_RETURN(const uint64_t end, file().size());
  if (cut_before_write_ && (!cut_only_at_length_ || *cut_only_at_length_ == end)) {
    VORN_TRY(set_file_length(*cut_before_write_));
    write_offset_ = *cut_before_write_;
  } else {
    write_offset_ = end;
  }
  cut_before_write_.reset();
  cut_only_at_length_.reset();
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
    cut_before_write_ = write_offset_;
    cut_only_at_length_.reset();
    if (set_file_length(write_offset_)) cut_before_write_.reset();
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
  std::lock_guard lock(write_lock_);
  VORN_TRY(usable());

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
  write_offset_ += write_buf_.size();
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
  VORN_TRY(usable());
  refresh_mapping();
  Window window(file(), mapped(), read_buf_, std::numeric_limits<uint64_t>::max());
  VORN_ASSIGN_OR_RETURN(RawEntry raw, read_raw(window, offset, kEntryReadahead));
  VORN_ASSIGN_OR_RETURN(Atom value, decode_value(raw));
  return LogEntry{std::string(as_text(raw.key)), std::move(value), raw.flags};
}

Result<std::optional<Atom>> VornDB::get(std::string_view key) {
  VORN_TRY(usable());
  const KeyState* state = keys_.find(key);
  if (state == nullptr || state->deleted || state->offsets.empty()) return std::optional<Atom>();
  return fold(*state, nullptr);
}

Result<std::optional<Atom>> VornDB::fold(const KeyState& state, std::vector<Atom>* history) {
  refresh_mapping();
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

uint32_t VornDB::KeyIndex::hash_of(std::string_view key) {
  const uint64_t h = std::hash<std::string_view>{}(key);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

const VornDB::KeyState* VornDB::KeyIndex::find(std::string_view key) const {
  if (slots_.empty()) return nullptr;
  const uint32_t h = hash_of(key);
  const size_t mask = slots_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    const uint32_t slot = slots_[i];
    if (slot == 0) return nullptr;
    const KeyState& state = at(slot - 1);
    if (state.hash == h && state.name() == key) return &state;
  }
}

VornDB::KeyState& VornDB::KeyIndex::find_or_insert(std::string_view key) {
  if ((size_ + 1) * 2 > slots_.size()) grow_slots();
  const uint32_t h = hash_of(key);
  const size_t mask = slots_.size() - 1;
  size_t i = h & mask;
  for (;; i = (i + 1) & mask) {
    const uint32_t slot = slots_[i];
    if (slot == 0) break;
    KeyState& state = at(slot - 1);
    if (state.hash == h && state.name() == key) return state;
  }
  VORN_CHECK(size_ < std::numeric_limits<uint32_t>::max() - 1, "too many keys");
  if ((size_ >> kChunkBits) == chunks_.size()) chunks_.push_back(std::make_unique<KeyState[]>(size_t{1} << kChunkBits));
  KeyState& state = at(size_);
  state.key = store_key(key);
  state.key_len = static_cast<uint16_t>(key.size());
  state.hash = h;
  slots_[i] = static_cast<uint32_t>(++size_);
  return state;
}

void VornDB::KeyIndex::grow_slots() {
  std::vector<uint32_t> slots(slots_.empty() ? 16 : slots_.size() * 2, 0);
  const size_t mask = slots.size() - 1;
  for (size_t n = 0; n < size_; ++n) {
    size_t i = at(n).hash & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = static_cast<uint32_t>(n + 1);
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
}

}  // namespace vorn
