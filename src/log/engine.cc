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

namespace {

// Opens the log at `path` for appending, creating it when missing; `created` tells whether the
// file was missing before this call.
Result<platform::File> open_log_file(const std::string& path, bool& created) {
  created = false;
  Result<platform::File> existing = platform::File::open_for_append(path, false);
  if (existing) return existing;
  // Another process may create it meanwhile: then it is opened as it is.
  if (platform::path_identity(path)) return platform::File::open_for_append(path, false);
  VORN_ASSIGN_OR_RETURN(platform::File file, platform::File::open_for_append(path, true));
  VORN_ASSIGN_OR_RETURN(const uint64_t size, file.size());
  created = size == 0;
  return file;
}

}  // namespace

Result<std::unique_ptr<VornDB>> VornDB::with_config(const std::string& path, DbConfig config) {
  bool created = false;
  std::optional<platform::FileIdentity> made;
  Result<std::unique_ptr<VornDB>> opened = [&]() -> Result<std::unique_ptr<VornDB>> {
    for (;;) {
      platform::watch_forks();
      bool fresh = false;
      VORN_ASSIGN_OR_RETURN(platform::File file, open_log_file(path, fresh));
      VORN_ASSIGN_OR_RETURN(platform::FileIdentity identity, file.identity());
      if (fresh) {
        created = true;
        made = identity;
      }
      // The file exists now, so its resolved form names exactly the file that was opened.
      VORN_ASSIGN_OR_RETURN(std::string resolved, platform::canonical_path(path));
      VORN_ASSIGN_OR_RETURN(std::shared_ptr<SharedLog> shared, SharedLog::attach(file, identity));
      // Under the file's lock: nothing of this process appends, cuts or compacts meanwhile.
      std::lock_guard lock(shared->lock());
      // A compaction may have renamed a new file over the path after it was opened: the path
      // must still name this file. No compaction replaces it while the lock is held (one of
      // another process needs the file alone, which this process's presence prevents).
      {
        VORN_ASSIGN_OR_RETURN(platform::File again, platform::File::open(path, platform::OpenMode::ReadWrite));
        VORN_ASSIGN_OR_RETURN(platform::FileIdentity now, again.identity());
        if (now != identity) continue;
      }
      VORN_ASSIGN_OR_RETURN(const uint64_t measured, file.size());
      VORN_ASSIGN_OR_RETURN(platform::MappedFile log,
                            platform::MappedFile::map(std::move(file), platform::MapAccess::ReadOnly));
      std::unique_ptr<VornDB> db(new VornDB(path, std::move(resolved), std::move(log), config, 0));
      db->shared_ = shared;  // the local copy outlives the lock
      db->forks_seen_ = platform::forks_seen();
      VORN_ASSIGN_OR_RETURN(db->write_offset_, db->starting_end(measured));
      db->version_seen_ = shared->version();
      db->generation_seen_ = shared->generation();
      if (db->write_offset_ > 0) {
        VORN_ASSIGN_OR_RETURN(ReplayCounts counts, db->replay(0));
        (void)counts;
      }
      return db;
    }
  }();
  if (!opened && created && made) {
    // A failed open leaves no empty file of its own making behind.
    Result<platform::File> again = platform::File::open(path, platform::OpenMode::ReadWrite);
    if (again) {
      Result<platform::FileIdentity> now = again->identity();
      Result<uint64_t> size = again->size();
      again->close();
      if (now && *now == *made && size && *size == 0) (void)platform::remove_file(path);
    }
  }
  return opened;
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
      keys_(config_.enable_delta) {}

VornDB::~VornDB() {
  // The last object of this process on the file: a writer that died holding the lock (which
  // only the next taker learns of) leaves no remains that a later open, once every process is
  // gone and the shared state with them, could take for entries.
  if (detached_ || shared_ == nullptr || shared_->cross() == nullptr || shared_.use_count() != 1) return;
  std::lock_guard lock(shared_->lock());
  platform::SharedState* cross = shared_->cross();
  Result<bool> died = cross->lock(platform::SharedState::Lock::Writer);
  if (!died) return;
  Turn turn;
  turn.state_ = cross;
  if (*died) {
    Result<uint64_t> size = file().size();
    if (size && *size > shared_->settled_end()) shared_->set_dead_end(std::max(shared_->dead_end(), *size));
  }
  if (shared_->dead_end() > shared_->settled_end()) {
    write_offset_ = shared_->settled_end();
    (void)clear_dead();
  }
}

Result<uint64_t> VornDB::starting_end(uint64_t length) {
  platform::SharedState* cross = shared_->cross();
  if (cross == nullptr) {
    // Alone as far as anyone can tell: the file as it is now (another object of this process
    // may know of fewer bytes, which it indexes when it next looks).
    if (!shared_->started() || length > shared_->settled_end()) {
      shared_->start(length);
      shared_->publish();
    }
    return shared_->settled_end();
  }
  if (!shared_->started() || (cross->fresh() && !shared_->checked())) {
    Turn turn;
    VORN_ASSIGN_OR_RETURN(const bool died, cross->lock(platform::SharedState::Lock::Writer));
    turn.state_ = cross;
    VORN_ASSIGN_OR_RETURN(const uint64_t now, file().size());
    if (!shared_->started()) {
      // The first process of a new shared state: the file's length, measured under the writer
      // lock, is settled (whatever the file holds, it is left as it is).
      shared_->start(now);
    } else if ((died || cross->fresh()) && now > shared_->settled_end()) {
      // A state every process left by dying (or whose holder died): the bytes after its settled
      // end are a dead writer's unfinished write; the next writer clears them.
      shared_->set_dead_end(std::max(shared_->dead_end(), now));
    }
    shared_->check();
  }
  // Bytes past the settled end are a write in progress (or the remains of a writer that died,
  // which the next writer clears); a file shortened by hand ends earlier.
  return std::min(shared_->settled_end(), length);
}

Status VornDB::usable() const {
  if (detached_) {
    return fail(VornError::io("the database file was replaced by compaction but could not be reopened; open it again"));
  }
  return {};
}

void VornDB::detach() noexcept {
  detached_ = true;
  tail_.reset();
  log_.close();
  keys_.clear();
  write_offset_ = 0;
  // A caller holding the state's lock (compaction) keeps its own reference to it.
  shared_.reset();
}

Status VornDB::own_file_after_fork(FileLock& lock) {
  forks_seen_ = platform::forks_seen();
  if (platform::SharedState* cross = shared_->cross()) VORN_TRY(cross->own_presence());
  VORN_ASSIGN_OR_RETURN(platform::File file, platform::File::open_for_append(resolved_path_, false));
  VORN_ASSIGN_OR_RETURN(platform::FileIdentity identity, file.identity());
  if (identity == shared_->identity()) {
    tail_.reset();
    VORN_ASSIGN_OR_RETURN(log_, platform::MappedFile::map(std::move(file), platform::MapAccess::ReadOnly));
    return {};
  }
  // Replaced (by a compaction in the parent, say) since this object last looked.
  lock.unlock();
  VORN_TRY(reopen_after_compaction());
  lock = FileLock(shared_->lock());
  return {};
}

Result<VornDB::FileLock> VornDB::lock_file_slow() {
  for (;;) {
    VORN_TRY(usable());
    FileLock lock(shared_->lock());
    if (platform::forks_seen() != forks_seen_) [[unlikely]] {
      VORN_TRY(own_file_after_fork(lock));
      continue;
    }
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
  const uint64_t end = shared_->settled_end();
  if (end > write_offset_) {
    // Whole entries that other objects (of this process or, through the shared state, of
    // others) appended and settled.
    const uint64_t from = write_offset_;
    write_offset_ = end;
    // They lie where this object's next append was expected, in the view kept for it: read
    // there without a system call when it holds them.
    ReplayCounts counts;
    uint64_t foreign_keys = 0;
    const uint8_t* view = tail_.at(from, static_cast<size_t>(std::min<uint64_t>(end - from, SIZE_MAX)));
    const uint64_t run_end = view == nullptr ? from : index_run({view, static_cast<size_t>(end - from)}, from, end,
                                                                counts, foreign_keys);
    if (run_end != end) {
      VORN_ASSIGN_OR_RETURN(counts, replay(run_end));
    }
    (void)counts;
  } else if (end < write_offset_) {
    // The unfinished remains a first writer cut off the end; nothing was indexed there.
    write_offset_ = end;
    tail_.reset();
  }
  version_seen_ = shared_->version();
  return {};
}

Status VornDB::refresh_to_file_end() {
  VORN_TRY(usable());
  VORN_ASSIGN_OR_RETURN(FileLock lock, lock_file());
  if (shared_->cross() == nullptr) return catch_up_to_file_end();
  return catch_up_locked();
}

Status VornDB::catch_up_to_file_end() {
  // Without a shared state, other processes' appends are known only by the file's length.
  VORN_ASSIGN_OR_RETURN(const uint64_t end, file().end_offset());
  if (end > write_offset_) {
    shared_->set_settled_end(end);
    shared_->publish();
    return catch_up_locked();
  }
  return {};
}

Result<VornDB::Section> VornDB::enter_section() {
  VORN_TRY(usable());
  std::shared_ptr<SharedLog> state = shared_;
  std::unique_lock local(state->section_mutex());
  if (platform::SharedState* cross = state->cross()) {
    // A holder that died left at most a write of its own behind, which the writer lock clears.
    VORN_ASSIGN_OR_RETURN(const bool died, cross->lock(platform::SharedState::Lock::Section));
    (void)died;
  }
  return Section(std::move(state), std::move(local));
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
  tail_.reset();
  log_.unmap();
  return file().set_length(length);
}

void VornDB::refresh_mapping(uint64_t reading_at) {
  constexpr uint64_t kRemapSlack = uint64_t{1} << 20;
  constexpr uint32_t kTailReadsBeforeRemap = 64;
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

Status VornDB::take_turn(Turn& turn) {
  platform::SharedState* cross = shared_->cross();
  if (cross != nullptr) [[likely]] {
    VORN_ASSIGN_OR_RETURN(const bool died, cross->lock(platform::SharedState::Lock::Writer));
    turn.state_ = cross;
    if (died) [[unlikely]] {
      // The holder died holding the lock: everything after the settled end is its unfinished
      // write.
      VORN_ASSIGN_OR_RETURN(const uint64_t size, file().size());
      if (size > shared_->settled_end()) shared_->set_dead_end(std::max(shared_->dead_end(), size));
    }
  }
  if (shared_->settled_end() != write_offset_) [[unlikely]] VORN_TRY(catch_up_locked());
  if (shared_->dead_end() > write_offset_) [[unlikely]] VORN_TRY(clear_dead());
  if (cross != nullptr && !shared_->touched()) [[unlikely]] {
    // The first write under a new shared state: the unfinished remains of an entry at the end of
    // the file, as every process's replay of it found them, go first (see SharedLog).
    std::optional<SharedLog::Tail> tail = shared_->cuttable_tail();
    shared_->cuttable_tail().reset();
    if (tail && tail->end == write_offset_ && tail->from < tail->end) {
      VORN_ASSIGN_OR_RETURN(const uint64_t size, file().size());
      if (size == tail->end) {
        VORN_ASSIGN_OR_RETURN(const bool alone, cross->try_alone());
        bool cut = false;
        if (alone) {
          cut = static_cast<bool>(set_file_length(tail->from));
          VORN_TRY(cross->share());
        }
        if (cut) {
          write_offset_ = tail->from;
          shared_->set_settled_end(tail->from);
          shared_->publish();
          version_seen_ = shared_->version();
        } else {
          // Others have the file open (their mappings may keep it from shrinking): a mark spans
          // the remains instead, which none of them indexed.
          VORN_TRY(mark_dead(tail->from, std::max(tail->end, tail->from + kHeaderSize)));
        }
      }
    }
    shared_->touch();
  }
  return {};
}

Status VornDB::clear_dead() {
  const uint64_t settled = write_offset_;
  uint64_t end = shared_->dead_end();
  VORN_ASSIGN_OR_RETURN(const uint64_t size, file().size());
  if (size <= settled) {
    shared_->set_dead_end(0);
    return {};
  }
  end = std::min(end, size);
  const bool at_end = end == size;
  if (at_end && !injected("cut") && set_file_length(settled)) {
    shared_->set_dead_end(0);
    return {};
  }
  if (end - settled >= kHeaderSize) {
    VORN_TRY(mark_dead(settled, end));
  } else if (at_end) {
    // Too short for a mark: one of a header's length reaches past them.
    VORN_TRY(mark_dead(settled, settled + kHeaderSize));
  } else {
    // A piece too short for a mark with bytes after it that no writer of the protocol put
    // there: it stays, as damage the replay searches past.
    published(end);
  }
  shared_->set_dead_end(0);
  return {};
}

Status VornDB::mark_dead(uint64_t from, uint64_t to) {
  constexpr uint64_t kMostSpanned = kHeaderSize + kMaxValueLength - 1;
  const uint64_t now = platform::wall_clock_micros();
  while (from < to) {
    uint64_t span = std::min(to - from, kMostSpanned);
    // The rest must hold a header of its own.
    if (to - from - span != 0 && to - from - span < kHeaderSize) span -= kHeaderSize;
    uint8_t head[kHeaderSize];
    put_header(head, now, 0, static_cast<size_t>(span - kHeaderSize), kFlagTombstone);
    if (injected("mark")) return fail(VornError::io("injected mark failure"));
    VORN_ASSIGN_OR_RETURN(platform::File inside,
                          platform::File::open(resolved_path_, platform::OpenMode::ReadWrite));
    VORN_ASSIGN_OR_RETURN(platform::FileIdentity now_at, inside.identity());
    if (now_at != shared_->identity()) return fail(VornError::io("the log was replaced while it was written"));
    VORN_TRY(inside.write_at(from, head, kHeaderSize));
    // A synced log syncs the mark too: the entries after it were synced before it was made.
    if (config_.sync_on_write) VORN_TRY(inside.sync_data());
    // Indexed as every replay indexes it: an entry of the empty key, deleted.
    index_entry("", from, true);
    from += span;
    published(from);
  }
  return {};
}

Status VornDB::absorb_foreign(uint64_t landed) {
  if (landed < write_offset_) {
    // The file is shorter than the settled end says (cut by hand): the entries from there on
    // are gone.
    write_offset_ = landed;
    return {};
  }
  const uint64_t from = write_offset_;
  write_offset_ = landed;
  VORN_ASSIGN_OR_RETURN(ReplayCounts counts, replay(from));
  (void)counts;
  return {};
}

uint64_t VornDB::unwritten(const platform::File::Appended& out, size_t keep) {
  if (out.written == 0) return write_offset_;
  const uint64_t start = out.end - out.written;
  if (start != write_offset_) (void)absorb_foreign(start);
  if (keep > 0) published(start + keep);
  if (start + keep < out.end) {
    // The rest is this writer's own and dead: the write is never continued.
    shared_->set_dead_end(out.end);
    (void)clear_dead();
  }
  return start;
}

const uint8_t* VornDB::move_tail(size_t n) {
  // A view of this size serves many appends for the calls that map it.
  constexpr size_t kTailView = size_t{1} << 20;
  tail_.reset();
  if (n > kTailView / 4) return nullptr;
  tail_ = platform::FileView::map(file(), write_offset_, kTailView);
  return tail_.at(write_offset_, n);
}

Status VornDB::write_at_end_checked(const uint8_t* bytes, size_t n, bool sync, platform::File::Appended& out) {
  Status st;
  if (injected("write")) {
    out = {};
    if (n / 2 > 0) (void)file().append(bytes, n / 2, out);
    st = fail(VornError::io("injected write failure"));
  } else {
    st = file().append(bytes, n, out);
  }
  if (st && sync) st = injected("sync") ? Status(fail(VornError::io("injected sync failure"))) : file().sync_data();
  return st;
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
  // From here to the end of the write this object has the file to itself: its maps hold every
  // settled entry, so a float difference is taken to the key's last value in the file.
  Turn turn;
  VORN_TRY(take_turn(turn));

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
  if (!config_.enable_compression && (value.is_bytes() || value.is_text())) [[unlikely]] {
    const std::span<const uint8_t> payload =
        value.is_bytes() ? std::span<const uint8_t>(value.as_bytes())
                         : std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(value.as_text().data()),
                                                    value.as_text().size());
    if (payload.size() >= kGatherThreshold) return append_gathered(key, value.kind(), payload);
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
  if (!delta) spot = keys_.locate(key, hash);
  KeyState* state = spot.state;
  const uint64_t offset = write_offset_;

  // The index is updated before the write and put back if it fails (or lands elsewhere): the
  // system call then comes last, and nothing it pushed out of the caches is touched after it.
  // Only a list of offsets that outgrows its array is left until the entry is written.
  platform::File::Appended out;
  if (state == nullptr || state->offsets.size() <= 1 || state->offsets.has_room()) {
    const bool inserted = state == nullptr;
    if (inserted) state = &keys_.insert_at(spot, key, hash);
    const KeyState::Marks before = state->marks();
    keys_.add_offset(*state, offset);
    state->deleted = false;
    state->set_float_base(value);
    Status st = write_at_end(bytes, size, config_.sync_on_write, out);
    if (!st || out.end - size != offset) [[unlikely]] {
      if (inserted) {
        keys_.erase_last(spot);
      } else {
        keys_.remove_last_offset(*state);
        state->restore(before);
      }
      if (st) return landed_late(key, value, out.end - size, size, flags);
      (void)unwritten(out, 0);
      return fail(std::move(st).error());
    }
  } else {
    if (Status st = write_at_end(bytes, size, config_.sync_on_write, out); !st) {
      (void)unwritten(out, 0);
      return fail(std::move(st).error());
    }
    if (out.end - size != offset) [[unlikely]] return landed_late(key, value, out.end - size, size, flags);
    keys_.add_offset(*state, offset);
    state->deleted = false;
    state->set_float_base(value);
  }
  published(out.end);
  if (write_buf_.capacity() > kKeepReadBuffer) std::vector<uint8_t>().swap(write_buf_);
  return offset;
}

Result<uint64_t> VornDB::landed_late(std::string_view key, const Atom& value, uint64_t landed, size_t size,
                                     uint8_t flags) {
  // A process outside the shared state appended before this entry: its bytes are indexed first.
  VORN_TRY(absorb_foreign(landed));
  KeyState& state = keys_.find_or_insert(key);
  // Its entries of the key leave it without a float base.
  const bool stale = (flags & kFlagDelta) != 0 && !state.float_base();
  keys_.add_offset(state, landed);
  state.deleted = false;
  published(landed + size);
  if (!stale) {
    state.set_float_base(value);
    return landed;
  }
  // The entry is a difference to a value those entries replaced: the value follows in full, so
  // that the key's value is `value`, as the caller asked.
  return append_in_full(key, value);
}

Result<uint64_t> VornDB::append_bytes(std::string_view key, std::span<const uint8_t> value) {
  if (config_.enable_compression || value.size() < kGatherThreshold) {
    return append(key, Atom::from_bytes(std::vector<uint8_t>(value.begin(), value.end())));
  }
  VORN_TRY(check_key(key));
  VORN_ASSIGN_OR_RETURN(FileLock lock, lock_file());
  Turn turn;
  VORN_TRY(take_turn(turn));
  return append_gathered(key, Atom::Kind::Bytes, value);
}

Result<uint64_t> VornDB::append_gathered(std::string_view key, Atom::Kind kind, std::span<const uint8_t> payload) {
  // The record encoding of a Text or Bytes value: u32 variant index, u64 length, the bytes.
  constexpr size_t kValueHead = 12;
  const uint64_t stored = kValueHead + uint64_t{payload.size()};
  if (stored >= kMaxValueLength) return fail(value_too_large(stored));
  write_buf_.clear();
  write_buf_.resize(kHeaderSize + key.size() + kValueHead);
  put_header(write_buf_.data(), platform::wall_clock_micros(), key.size(), static_cast<size_t>(stored), 0);
  std::memcpy(write_buf_.data() + kHeaderSize, key.data(), key.size());
  store_le<uint32_t>(write_buf_.data() + kHeaderSize + key.size(), static_cast<uint32_t>(kind));
  store_le<uint64_t>(write_buf_.data() + kHeaderSize + key.size() + 4, static_cast<uint64_t>(payload.size()));
  const size_t size = write_buf_.size() + payload.size();
  platform::File::Appended out;
  Status st;
  if (fail_point_) {
    // The test seam's failures need the entry in one piece.
    write_buf_.insert(write_buf_.end(), payload.begin(), payload.end());
    st = write_at_end_checked(write_buf_.data(), write_buf_.size(), config_.sync_on_write, out);
  } else {
    st = file().append_gathered(write_buf_.data(), write_buf_.size(), payload.data(), payload.size(), out);
    if (st && config_.sync_on_write) st = file().sync_data();
  }
  std::vector<uint8_t>().swap(write_buf_);  // a large buffer is not kept
  if (!st) {
    (void)unwritten(out, 0);
    return fail(std::move(st).error());
  }
  const uint64_t at = out.end - size;
  if (at != write_offset_) VORN_TRY(absorb_foreign(at));
  KeyState& state = keys_.find_or_insert(key);
  keys_.add_offset(state, at);
  state.deleted = false;
  state.set_float_base(Atom());
  published(out.end);
  return at;
}

Result<uint64_t> VornDB::append_in_full(std::string_view key, const Atom& value) {
  write_buf_.clear();
  VORN_TRY(encode_entry(key, value, 0, write_buf_));
  platform::File::Appended out;
  if (Status st = write_at_end(write_buf_.data(), write_buf_.size(), config_.sync_on_write, out); !st) {
    (void)unwritten(out, 0);
    return fail(std::move(st).error());
  }
  const uint64_t at = out.end - write_buf_.size();
  if (at != write_offset_) VORN_TRY(absorb_foreign(at));
  KeyState& state = keys_.find_or_insert(key);
  keys_.add_offset(state, at);
  state.deleted = false;
  state.set_float_base(value);
  published(out.end);
  return at;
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

}  // namespace vorn
