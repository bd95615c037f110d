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
    platform::watch_forks();
    VORN_ASSIGN_OR_RETURN(platform::File file, platform::File::open_for_append(path, true));
    VORN_ASSIGN_OR_RETURN(platform::FileIdentity identity, file.identity());
    VORN_ASSIGN_OR_RETURN(uint64_t measured, file.size());
    // The file exists now, so its resolved form names exactly the file that was opened.
    VORN_ASSIGN_OR_RETURN(std::string resolved, platform::canonical_path(path));
    VORN_ASSIGN_OR_RETURN(std::shared_ptr<SharedLog> shared, SharedLog::attach(file, identity, measured));
    // Under the file's lock: its end is where this process's writers left it (bytes of a failed
    // write beyond it are not entries), and nothing is appended, cut or compacted meanwhile.
    std::lock_guard lock(shared->lock());
    // Held from here for as long as any object of this process has the file: no other process
    // cuts or replaces it meanwhile. Waits while one does.
    VORN_TRY(shared->hold());
    // Another process has the file open: its writes and this process's take turns.
    if (!shared->contended()) {
      VORN_ASSIGN_OR_RETURN(const bool alone, shared->try_alone());
      if (alone) {
        VORN_TRY(shared->shared());
      } else {
        shared->set_contended();
      }
    }
    // A compaction by another object may have renamed a new file over the path after it was
    // opened (even one whose shared state ended meanwhile): the path must still name this file.
    // No compaction replaces it while the lock is held.
    {
      VORN_ASSIGN_OR_RETURN(platform::File again, platform::File::open(path, platform::OpenMode::ReadWrite));
      VORN_ASSIGN_OR_RETURN(platform::FileIdentity now, again.identity());
      if (now != identity) continue;
    }
    // The file as it is now, whatever this process remembers of it: other processes may have
    // appended since its objects last looked.
    VORN_ASSIGN_OR_RETURN(const uint64_t real, file.size());
    const uint64_t length = std::max(shared->end(), real);
    VORN_ASSIGN_OR_RETURN(platform::MappedFile log,
                          platform::MappedFile::map(std::move(file), platform::MapAccess::ReadOnly));
    std::unique_ptr<VornDB> db(new VornDB(path, std::move(resolved), std::move(log), config, length));
    db->shared_ = shared;  // the local copy outlives the lock
    // Objects of this process already on the file index those entries before their next
    // operation.
    if (length > shared->end()) shared->grown(length);
    db->version_seen_ = db->shared_->version();
    db->generation_seen_ = db->shared_->generation();
    db->forks_seen_ = platform::forks_seen();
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
  tail_.reset();
  log_.close();
  keys_.clear();
  write_offset_ = resume_at_ = chain_end_ = 0;
  // A caller holding the state's lock (compaction) keeps its own reference to it.
  shared_.reset();
}

Status VornDB::own_file_after_fork(FileLock& lock) {
  forks_seen_ = platform::forks_seen();
  VORN_TRY(shared_->own_lock());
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
  const uint64_t end = shared_->end();
  if (end != write_offset_) {
    // Entries other objects of this process appended or indexed begin where this object's
    // index stops; after a cut by one of them the file ends earlier.
    if (end < write_offset_ && log_.size() > end) log_.unmap();  // mapped bytes past a cut are gone
    write_offset_ = end;
    if (end > resume_at_) {
      VORN_ASSIGN_OR_RETURN(ReplayCounts counts, replay(resume_at_));
      (void)counts;
    } else {
      resume_at_ = end;
      chain_end_ = std::min(chain_end_, end);
    }
  }
  version_seen_ = shared_->version();
  return {};
}

Result<VornDB::Section> VornDB::enter_section() {
  VORN_TRY(usable());
  std::shared_ptr<SharedLog> state = shared_;
  std::unique_lock local(state->section_mutex());
  VORN_TRY(state->between().enter_section(file()));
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
  // The caller holds the file's lock and the maps are current. One attempt per finding: when
  // others have the file open the bytes may be a write in progress, and where this append
  // lands tells what is dead.
  VORN_ASSIGN_OR_RETURN(const bool alone, shared_->try_alone());
  Status cut = alone ? cut_alone() : Status{};
  shared_->drop_cut();
  if (alone) {
    Status back = shared_->shared();
    VORN_TRY(cut);
    return back;
  }
  return {};
}

Status VornDB::cut_alone() {
  // No other process has the file open, so none is writing: what is unfinished now is dead.
  VORN_TRY(catch_up_to_file_end());
  if (resume_at_ >= write_offset_) return {};
  // Only from where the remains of this library's entry begin (a file that is not a log keeps
  // its bytes), and only when no header a replay could take for an entry lies after it.
  VORN_ASSIGN_OR_RETURN(std::optional<uint64_t> cut, cut_short_from(resume_at_, write_offset_, write_offset_));
  if (!cut) return {};
  {
    ReadBuffer buf;
    Window window(file(), {}, buf, write_offset_);
    VORN_ASSIGN_OR_RETURN(std::optional<uint64_t> later, entries_after(window, *cut + 1));
    if (later) return {};
  }
  // A refused cut (a system that will not shorten a mapped file) leaves the bytes to be marked.
  if (!set_file_length(*cut)) return {};
  shared_->cut_made(*cut);
  write_offset_ = *cut;
  resume_at_ = std::min(resume_at_, *cut);
  chain_end_ = std::min(chain_end_, *cut);
  version_seen_ = shared_->version();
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
    VORN_TRY(write_inside(from, head, kHeaderSize));
    from += span;
  }
  return {};
}

Status VornDB::write_inside(uint64_t offset, const uint8_t* bytes, size_t n) {
  VORN_ASSIGN_OR_RETURN(platform::File inside, platform::File::open(resolved_path_, platform::OpenMode::ReadWrite));
  VORN_ASSIGN_OR_RETURN(platform::FileIdentity now, inside.identity());
  if (now != shared_->identity()) return {};
  VORN_TRY(inside.write_at(offset, bytes, n));
  // The entries after the mark were synced before it was made: a synced log syncs the mark too,
  // or a machine crash could leave them behind a dead entry that swallows them again.
  return config_.sync_on_write ? inside.sync_data() : Status{};
}

Status VornDB::catch_up_to_file_end() {
  VORN_ASSIGN_OR_RETURN(const uint64_t end, file().end_offset());
  if (end > write_offset_) return absorb_foreign(end);
  return {};
}

Status VornDB::refresh_to_file_end() {
  VORN_TRY(usable());
  VORN_ASSIGN_OR_RETURN(FileLock lock, lock_file());
  return catch_up_to_file_end();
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

Status VornDB::Mending::hold(VornDB& db) {
  if (db.mending_) return {};  // held by a caller up the stack
  VORN_TRY(db.shared_->between().enter_mending(db.file()));
  db_ = &db;
  db.mending_ = true;
  return {};
}

VornDB::Mending::~Mending() {
  if (db_ == nullptr) return;
  db_->mending_ = false;
  db_->shared_->between().release_mending();
}

Status VornDB::write_in_turn(Mending& mending) {
  if (shared_->recheck_due()) {
    VORN_ASSIGN_OR_RETURN(const bool alone, shared_->try_alone());
    if (alone) {
      shared_->clear_contended();
      return shared_->shared();
    }
  }
  return mending.hold(*this);
}

Result<uint64_t> VornDB::unwritten(const platform::File::Appended& out, size_t keep) {
  if (out.written == 0) return write_offset_;
  // This object's own dead bytes are marked under the same rule as other writers' leftovers.
  Mending mending;
  VORN_TRY(mending.hold(*this));
  const uint64_t start = out.end - out.written;
  const uint64_t kept = start + keep;
  last_mark_.reset();
  const bool walked = lands_chained(start);
  if (!walked) {
    VORN_ASSIGN_OR_RETURN(const bool covered, settle(start, keep, out.written));
    moved_.clear();  // a failed write moves nothing
    if (covered) {
      // A mark before them spans their front (whole entries kept among them are gone); the rest
      // of them is marked too, or, too short for a mark, left where the chain stops.
      if (covered_to_ >= out.end) {
        published(covered_to_);
      } else if (out.end - covered_to_ >= kHeaderSize && mark_dead(covered_to_, out.end)) {
        chain_end_ = write_offset_ = out.end;
        published(out.end);
      } else {
        leave_short(covered_to_, out.end);
      }
      return kNoChain;
    }
  }
  // The chain reaches `start` (and the whole entries kept after it), or stops before a dead
  // piece too short for a mark that settling left (then `reach` is where), or, in a process
  // alone on the file, stays behind damage its replay searched past.
  const bool chained = chain_end_ == start;
  const uint64_t reach = walked || chain_end_ >= start ? kept : chain_end_;
  if (kept == out.end) {
    published(kept);
    return start;
  }
  // [kept, out.end) are this object's own bytes and dead: the write is never continued, since
  // another writer's bytes may follow them. With no whole entry of its own before them, they
  // make one piece with dead bytes just before them: a piece too short to mark that settling
  // left, or a mark ending at `start`, which is made to span them too.
  uint64_t dead = kept;
  if (kept == start) {
    if (reach < start) {
      dead = reach;
    } else if (last_mark_) {
      dead = *last_mark_;
    }
  }
  // Whether the chain reaches where the dead bytes begin.
  const bool to_dead = chained || (!walked && chain_end_ == dead);
  const uint64_t cut_at = reach < start ? reach : kept;
  // Cut while no other process has the file open and nothing follows them; else marked when
  // they can hold a header, so readers walk past them.
  if (Result<bool> alone = shared_->try_alone(); alone && *alone) {
    Result<uint64_t> size = file().size();
    const bool cut = size && *size == out.end && set_file_length(cut_at);
    (void)shared_->shared();
    if (cut) {
      chain_end_ = to_dead ? cut_at : std::min(chain_end_, cut_at);
      write_offset_ = resume_at_ = cut_at;
      published(cut_at);
      return start;
    }
  }
  if (out.end - dead >= kHeaderSize && mark_dead(dead, out.end)) {
    if (to_dead) chain_end_ = out.end;
    write_offset_ = resume_at_ = out.end;
    published(out.end);
    return start;
  }
  if (to_dead) chain_end_ = dead;
  leave_short(dead, out.end);
  return start;
}

void VornDB::leave_short(uint64_t dead, uint64_t end) {
  log_.unmap();
  shared_->advance(end);
  shared_->require_cut(dead);
  write_offset_ = end;
  resume_at_ = dead;
  version_seen_ = shared_->version();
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
  if (delta) {
    // Before the key is looked up: cutting a damaged tail may index other processes' entries.
    // (A Float's entry always encodes, so the file changes only when the append goes ahead.)
    VORN_TRY(prepare_write());
    // A difference is taken to the key's last value in the file: another process's entries of
    // the key are learnt of first (they leave it without a base). Should one land between this
    // look and the write, landed_late() writes the value again in full.
    VORN_TRY(catch_up_to_file_end());
    spot = keys_.locate(key, hash);
  }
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
  if (!delta) {
    VORN_TRY(prepare_write());
    spot = keys_.locate(key, hash);
  }
  KeyState* state = spot.state;
  const uint64_t offset = write_offset_;
  // Where the chain does not reach the end (bytes unfinished when last seen, damage), the write
  // is settled where it lands.
  // (A process alone on the file may leave damage its replay searched past unmarked.)
  const bool settled = lands_chained(offset);
  Mending in_turn;
  if (shared_->contended()) [[unlikely]] VORN_TRY(write_in_turn(in_turn));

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
    if (!st || out.end - size != offset || !settled) [[unlikely]] {
      if (inserted) {
        keys_.erase_last(spot);
      } else {
        keys_.remove_last_offset(*state);
        state->restore(before);
      }
      if (st) return landed_late(key, value, bytes, out.end - size, size, flags);
      (void)unwritten(out, 0);
      return fail(std::move(st).error());
    }
  } else {
    if (Status st = write_at_end(bytes, size, config_.sync_on_write, out); !st) {
      (void)unwritten(out, 0);
      return fail(std::move(st).error());
    }
    if (out.end - size != offset || !settled) [[unlikely]] return landed_late(key, value, bytes, out.end - size, size, flags);
    keys_.add_offset(*state, offset);
    state->deleted = false;
    state->set_float_base(value);
  }
  published(out.end);
  if (write_buf_.capacity() > kKeepReadBuffer) std::vector<uint8_t>().swap(write_buf_);
  return offset;
}

Result<uint64_t> VornDB::landed_late(std::string_view key, const Atom& value, const uint8_t* bytes, uint64_t landed,
                                     size_t size, uint8_t flags) {
  moved_.clear();
  VORN_ASSIGN_OR_RETURN(const bool covered, settle(landed, size));
  if (covered) {
    // The entry is off the chain (a mark before it spans it): written again, unless the writer
    // that marked it wrote it again already.
    VORN_ASSIGN_OR_RETURN(std::optional<uint64_t> copy, moved_copy({bytes, size}));
    if (copy) {
      append_moved();
      return *copy;
    }
    published(std::max<uint64_t>(landed + size, covered_to_));
    return append_in_full(key, value);
  }
  KeyState& state = keys_.find_or_insert(key);
  // The other process's entries of the key (if any) leave it without a float base.
  const bool stale = (flags & kFlagDelta) != 0 && !state.float_base();
  keys_.add_offset(state, landed);
  state.deleted = false;
  published(landed + size);
  if (!stale) {
    state.set_float_base(value);
    append_moved();
    return landed;
  }
  // The entry is a difference to a value those entries replaced: the value follows in full, so
  // that the key's value is `value`, as the caller asked.
  return append_in_full(key, value);
}

Result<uint64_t> VornDB::append_in_full(std::string_view key, const Atom& value) {
  write_buf_.clear();
  VORN_TRY(encode_entry(key, value, 0, write_buf_));
  Mending in_turn;
  if (shared_->contended()) VORN_TRY(write_in_turn(in_turn));
  for (;;) {
    platform::File::Appended out;
    if (Status st = write_at_end(write_buf_.data(), write_buf_.size(), config_.sync_on_write, out); !st) {
      (void)unwritten(out, 0);
      return fail(std::move(st).error());
    }
    const uint64_t at = out.end - write_buf_.size();
    if (!lands_chained(at)) {
      VORN_ASSIGN_OR_RETURN(const bool covered, settle(at, write_buf_.size()));
      if (covered) {
        VORN_ASSIGN_OR_RETURN(std::optional<uint64_t> copy, moved_copy(write_buf_));
        if (copy) {
          append_moved();
          return *copy;
        }
        published(std::max(out.end, covered_to_));
        continue;
      }
    }
    KeyState& state = keys_.find_or_insert(key);
    keys_.add_offset(state, at);
    state.deleted = false;
    state.set_float_base(value);
    published(out.end);
    append_moved();
    return at;
  }
}

Result<std::optional<uint64_t>> VornDB::moved_copy(std::span<const uint8_t> entry) {
  // A moved entry is written right after the bytes of the writer that moved it.
  constexpr size_t kMostSteps = 4096;
  VORN_ASSIGN_OR_RETURN(const uint64_t file_end, file().size());
  ReadBuffer buf;
  Window window(file(), {}, buf, file_end);
  uint64_t at = covered_to_;
  std::optional<uint64_t> found;
  for (size_t step = 0; step < kMostSteps && at <= file_end && file_end - at >= kHeaderSize && !found; ++step) {
    VORN_ASSIGN_OR_RETURN(std::span<const uint8_t> head, window.fetch(at, kHeaderSize, kEntryReadahead));
    if (head.size() < kHeaderSize) break;
    const EntryHeader h = decode_entry_header(head);
    const uint64_t size = kHeaderSize + uint64_t{h.key_len} + h.val_len;
    if (h.key_len == 0xFFFF || h.val_len >= kMaxValueLength || size > file_end - at) break;
    if (size == entry.size()) {
      VORN_ASSIGN_OR_RETURN(std::span<const uint8_t> whole, window.fetch(at, entry.size(), kEntryReadahead));
      if (whole.size() == entry.size() && std::memcmp(whole.data(), entry.data(), entry.size()) == 0) found = at;
    }
    at += size;
  }
  if (!found) return found;
  // The entries up to the end of the file, the copy among them, are indexed as another
  // writer's.
  published(std::max<uint64_t>(write_offset_, covered_to_));
  VORN_TRY(catch_up_to_file_end());
  return found;
}

void VornDB::append_moved() {
  while (!moved_.empty()) {
    Moved m = std::move(moved_.front());
    moved_.erase(moved_.begin());
    const EntryHeader h = decode_entry_header(std::span<const uint8_t>(m.bytes).first(kHeaderSize));
    const std::string key(reinterpret_cast<const char*>(m.bytes.data()) + kHeaderSize, h.key_len);
    for (;;) {
      platform::File::Appended out;
      if (!write_at_end(m.bytes.data(), m.bytes.size(), config_.sync_on_write, out)) {
        (void)unwritten(out, 0);
        moved_.clear();
        return;
      }
      const uint64_t at = out.end - m.bytes.size();
      if (!lands_chained(at)) {
        Result<bool> covered = settle(at, m.bytes.size());
        if (!covered) {
          moved_.clear();
          return;
        }
        if (*covered) {
          published(std::max<uint64_t>(out.end, covered_to_));
          continue;
        }
      }
      index_entry(key, at, (h.flags & kFlagTombstone) != 0);
      keys_.find(key)->has_last_float = false;
      published(out.end);
      break;
    }
  }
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
