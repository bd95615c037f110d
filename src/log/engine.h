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
#include "platform/forks.h"
#include "platform/shared_state.h"
#include "platform/mmap_file.h"
#include "log/key_index.h"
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
// Text and byte values of this many bytes or more are written from where they lie (see
// VornDB::append_bytes) when compression is off.
inline constexpr size_t kGatherThreshold = size_t{1} << 20;
// Encoded values longer than this are compressed when compression is enabled.
inline constexpr size_t kCompressThreshold = 64;

// The fixed header at the front of every entry, as read from the file.
struct EntryHeader {
  uint64_t timestamp_us = 0;
  uint16_t key_len = 0;
  uint32_t val_len = 0;
  uint8_t flags = 0;
};

// Byte helpers of the entry codec.
namespace detail {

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
  // append(key, Atom::from_bytes(value)) without copying the bytes: a value of
  // kGatherThreshold bytes or more is written from where it lies, beside the entry's header, key
  // and value header, in one gathered write (the file's bytes are the same). Errors as append.
  [[nodiscard]] Result<uint64_t> append_bytes(std::string_view key, std::span<const uint8_t> value);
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
  // reopened, every later operation fails with Io until the database is opened again. Needs the
  // file alone: while another process has it open (the shared state says so), fails with Io and
  // changes nothing.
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
  // refresh(), then the entries other processes settled past the end this process knows of (one
  // atomic load of the shared settled end when there are none; without a shared state, the
  // file's length). For callers that must not miss another process's write, such as a registry
  // about to number a new version.
  [[nodiscard]] Status refresh_to_file_end();
  // A read-then-append that no other object, of this process or another, interleaves with its
  // own: while a Section is alive, every other enter_section() on the file waits (a model
  // registry numbers a new version and writes it inside one). Entered before the caller's reads;
  // the caller's appends go through the ordinary calls. Errors: Io.
  class Section;
  [[nodiscard]] Result<Section> enter_section();
  // Changes whenever this object reopened its file because a compaction (by this object or any
  // other of this process) replaced it: file offsets taken before are meaningless after.
  uint64_t file_generation() const { return file_generation_; }

  // The keys taken in since a mark, for indexes kept beside the database (a model registry's
  // versions, a tracker's runs) that learn of what other objects and processes wrote without
  // walking every key. The maps take a key in at its first entry, after every key before it, and
  // let go of keys only all at once, when the file was replaced (file_generation() changes: a
  // mark taken before means nothing after). So key_count() is a mark, and
  // for_each_key_since(mark, f) calls f(key) for each key taken in after it, in the order keys()
  // lists them, deleted keys included: a key stays one of the maps' keys when it is deleted, and
  // a later entry makes it live again without taking it in anew. Answers from the maps as the
  // last operation or refresh left them. f must not write to the database.
  size_t key_count() const;
  void for_each_key_since(size_t mark, const std::function<void(std::string_view)>& f) const;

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
  // The read buffers of the replay, in memory for the index (see allocate_large).
  using ReadBuffer = std::vector<uint8_t, LargeAllocator<uint8_t>>;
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

  // The file's lock within this process, held. The state stays alive while it is held: only
  // compaction moves the object to another state under it, and it keeps the old one.
  using FileLock = std::unique_lock<std::mutex>;
  // Takes the file's lock with the maps brought up to date with this process's writes (see
  // refresh()).
  Result<FileLock> lock_file() {
    if (!detached_) [[likely]] {
      FileLock lock(shared_->lock());
      if (shared_->version() == version_seen_ && platform::forks_seen() == forks_seen_) [[likely]] return lock;
    }
    return lock_file_slow();
  }
  // In a child made by fork, before its first write: the parent's descriptor shares the
  // parent's file offset (where an append landed would be misread), so the child opens the file
  // anew, makes itself present on the shared state on its own, and adopts whatever file the
  // path names now. Called with the lock held; `lock` is released and taken again when the file
  // is another one.
  Status own_file_after_fork(FileLock& lock);
  Result<FileLock> lock_file_slow();
  Status refresh_slow();
  // With the lock held and no compaction since: indexes [write_offset_, settled end) as this
  // process knows it.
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
  // The settled end of the file when it is first opened by any process of a new shared state
  // (the file's length then), else as the state says; `length` is the file's length as measured.
  // Called with the file's lock held.
  Result<uint64_t> starting_end(uint64_t length);
  // Indexes the entries in [from, write_offset_) and prints the recovery warnings, as the replay
  // at open does: every entry walked from `from`, damage searched past, a truncated entry ends
  // it. From offset 0, also records what a first writer may cut (SharedLog::cuttable_tail).
  Result<ReplayCounts> replay(uint64_t from);
  // Indexes the run of intact entries at the front of `bytes` (the file's bytes from `offset`;
  // entries must end by `end`) and returns where the run stops: at the first entry whose header
  // or key is not wholly in `bytes`, or that is damaged in any way, which the caller then reads
  // the careful way. `foreign_keys` counts entries whose key no caller can write (empty).
  uint64_t index_run(std::span<const uint8_t> bytes, uint64_t offset, uint64_t end, ReplayCounts& counts,
                     uint64_t& foreign_keys);

  platform::File& file() { return log_.file(); }
  // The mapped bytes that hold entries: never past write_offset_, so bytes not yet settled are
  // never read.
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

  // This object's turn to write (see shared_log.h): the writer lock between processes, taken
  // after the file's lock, with the maps caught up to the settled end and every dead byte after
  // it cut or marked. Released (the lock let go) when destroyed.
  class Turn {
   public:
    Turn() = default;
    ~Turn() { release(); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    void release() noexcept {
      if (state_ != nullptr) state_->unlock(platform::SharedState::Lock::Writer);
      state_ = nullptr;
    }

   private:
    friend class VornDB;
    platform::SharedState* state_ = nullptr;
  };
  // Takes the turn (with the file's lock held). Errors: Io (dead bytes that can be neither cut
  // nor marked, a lock that cannot be recovered, a failed catch-up).
  Status take_turn(Turn& turn);
  // With the turn held: makes the dead bytes from the settled end to the shared dead end
  // disappear: cut off where they end the file and it may be shortened, else a dead mark (the
  // settled end moves past it). Errors: Io (dead_end then still says what is left).
  Status clear_dead();
  // Writes a dead mark over [from, to) (at least kHeaderSize bytes), through a descriptor of its
  // own (appends land at the end whatever the offset). Errors: Io.
  Status mark_dead(uint64_t from, uint64_t to);
  // Writes `n` bytes at the end of the file and, when `sync` is set, syncs the data; `out`
  // tells where they landed, also on failure (see platform::File::append). The maps are not
  // touched. With the turn held they land at write_offset_, the settled end, unless a process
  // outside the protocol appended.
  Status write_at_end(const uint8_t* bytes, size_t n, bool sync, platform::File::Appended& out) {
    // Inline for the common case, so that an append is one call deep around its system call.
    if (!sync && !fail_point_) [[likely]] {
      const uint8_t* view = tail_.at(write_offset_, n);
      if (view == nullptr) [[unlikely]] view = move_tail(n);
      return file().append(bytes, n, out, write_offset_, view);
    }
    return write_at_end_checked(bytes, n, sync, out);
  }
  // Maps the view of the file from write_offset_ on, where appends are expected to land; returns
  // the `n` bytes there, or null when an entry that large is not worth it or mapping fails.
  const uint8_t* move_tail(size_t n);
  // The same with the sync and the injected failures.
  Status write_at_end_checked(const uint8_t* bytes, size_t n, bool sync, platform::File::Appended& out);
  // With the turn held, after a write landed at `landed` past write_offset_: a process outside
  // the protocol appended the bytes in between; they are indexed as a replay would.
  Status absorb_foreign(uint64_t landed);
  // With the turn held, after this object's write failed with `out` telling which of its bytes
  // reached the file: the first `keep` of them (whole entries, which the caller indexes) stay
  // and are settled, the rest is cleared (clear_dead). Returns where the written bytes began.
  uint64_t unwritten(const platform::File::Appended& out, size_t keep);
  // With the turn held: this object's whole entries end at `end`: settled, for every process.
  void published(uint64_t end) {
    write_offset_ = end;
    shared_->set_settled_end(end);
    shared_->publish();
    version_seen_ = shared_->version();
  }
  // With the turn held, after this object's entry (`size` bytes at `landed`) landed past
  // write_offset_: indexes the bytes before it (absorb_foreign), then the entry as append()
  // does; when it is a float difference to a base those bytes replaced, appends `value` again
  // in full, so the key's value stays right. Returns the offset of the key's entry.
  Result<uint64_t> landed_late(std::string_view key, const Atom& value, uint64_t landed, size_t size, uint8_t flags);
  // With the turn held: appends an entry of `key` whose stored value is the record encoding of a
  // Text or Bytes value (`kind`) of the `payload` bytes, uncompressed, writing them from where
  // they lie. Indexed as append() indexes. Returns the entry's offset.
  Result<uint64_t> append_gathered(std::string_view key, Atom::Kind kind, std::span<const uint8_t> payload);
  // With the turn held: appends `value` under `key` as it is (no difference); returns its offset.
  Result<uint64_t> append_in_full(std::string_view key, const Atom& value);
  // With the lock held and the maps current: indexes what other processes appended and settled
  // (outside the shared state, past write_offset_ by the file's length).
  Status catch_up_to_file_end();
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
  // The end of the file as this object has indexed it: the settled end when it last looked.
  uint64_t write_offset_ = 0;
  // What the objects of this process on this file share (the file's lock among it), and the
  // version and generation of it this object's maps reflect.
  std::shared_ptr<SharedLog> shared_;
  uint64_t version_seen_ = 0;
  uint64_t generation_seen_ = 0;
  uint64_t file_generation_ = 0;
  uint32_t forks_seen_ = 0;  // platform::forks_seen() when this object last owned its descriptor
  // Compaction replaced the file but could not reopen it: every operation fails with Io.
  bool detached_ = false;
  uint32_t tail_reads_ = 0;  // reads past the mapping since it was last made
  KeyIndex keys_;
  // A view of the file where the next appends are expected to land (see File::append): it tells
  // where an append landed without asking the system. Reset whenever log_ changes.
  platform::FileView tail_;
  std::vector<uint8_t> write_buf_;  // under the file's lock
  ReadBuffer read_buf_;             // reads run while the caller holds the database exclusively
  std::function<bool(std::string_view)> fail_point_;
};

class VornDB::Section {
 public:
  Section(Section&& other) noexcept = default;
  Section& operator=(Section&&) = delete;
  ~Section() {
    if (state_ && state_->cross() != nullptr) state_->cross()->unlock(platform::SharedState::Lock::Section);
  }

 private:
  friend class VornDB;
  Section(std::shared_ptr<SharedLog> state, std::unique_lock<std::mutex> local)
      : local_(std::move(local)), state_(std::move(state)) {}
  std::unique_lock<std::mutex> local_;  // released after the lock between processes
  std::shared_ptr<SharedLog> state_;    // null once moved from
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

}  // namespace vorn
