// VornDB: one open log database, an append-only file of entries plus in-memory key maps.
//
// Entry layout (little-endian, entries back to back from offset 0, no file header):
//   0   u64 timestamp_us   microseconds since the Unix epoch at write time
//   8   u16 key_len        0xFFFF is never valid
//   10  u32 val_len        below 1,000,000,000
//   14  u8  flags          kFlagDelta | kFlagCompressed | kFlagTombstone
//   15  key bytes (UTF-8), then the stored value (an encoded Atom, LZ4 form when compressed)
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "error.h"
#include "platform/file.h"
#include "types.h"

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

class VornDB {
 public:
  // Opens (creating when missing, never truncating) the log at `path` and replays it.
  // `path` is kept exactly as given. Errors: Io.
  [[nodiscard]] static Result<std::unique_ptr<VornDB>> with_config(const std::string& path, DbConfig config);
  [[nodiscard]] static Result<std::unique_ptr<VornDB>> with_config(const std::filesystem::path& path,
                                                                   DbConfig config);
  ~VornDB();

  // Appends `value` under `key` and returns the new entry's file offset.
  // Errors: EmptyKey, KeyTooLong, Serialization (value too large), Io. Takes write_lock_.
  [[nodiscard]] Result<uint64_t> append(std::string_view key, const Atom& value);
  // Appends each value as a Float entry under one lock and at most one sync; returns the count.
  [[nodiscard]] Result<uint64_t> append_floats_batch(std::string_view key, const std::vector<double>& values);
  // Appends a tombstone for `key` (also when the key was never written).
  [[nodiscard]] Status delete_key(std::string_view key);

  // The key's current value, folded over its history; nullopt when absent or deleted.
  [[nodiscard]] Result<std::optional<Atom>> get(std::string_view key);
  // Every value the key has had, in file order, float differences applied, tombstones skipped.
  [[nodiscard]] Result<std::vector<Atom>> get_history(std::string_view key);
  bool exists(std::string_view key) const;
  // Copies of the live keys, in the iteration order of the key map.
  std::vector<std::string> keys() const;

  // Reads one entry at `offset`. Errors: Io, CorruptedEntry, DecompressionFailed, Serialization.
  [[nodiscard]] Result<LogEntry> read_entry_at(uint64_t offset);

  // Rewrites the file with one absolute entry per live key and rebuilds the maps.
  [[nodiscard]] Status compact();

  // Fills the maps from the file; prints the recovery warnings on standard error.
  [[nodiscard]] Result<ReplayCounts> rebuild_index();
  // The first plausible header at or after `start`, or nullopt.
  [[nodiscard]] Result<std::optional<uint64_t>> scan_for_next_valid_entry(uint64_t start);

  // Full sync of the file (data and metadata); used by the registry's close.
  [[nodiscard]] Status sync_all();

  const std::string& path() const { return path_; }
  const DbConfig& config() const { return config_; }
  uint64_t write_offset() const { return write_offset_; }

 private:
  VornDB(std::string path, platform::File file, DbConfig config, uint64_t length);

  // Members are the engine's own; see engine.cc.
  std::string path_;
  platform::File file_;
  DbConfig config_;
  uint64_t write_offset_ = 0;
  std::mutex write_lock_;
  std::unordered_map<std::string, std::vector<uint64_t>> history_offsets_;
  std::unordered_map<std::string, uint64_t> latest_;
  std::unordered_set<std::string> deleted_;
  // Base of float differences: the key's last appended value when it is a Float, else nullopt.
  std::unordered_map<std::string, std::optional<double>> last_values_;
};

}  // namespace vorn
