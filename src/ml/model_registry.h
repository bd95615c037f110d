// The model registry: trained models kept as opaque byte strings, grouped by name and numbered
// by version, with a SHA-256 checksum, caller metadata and a lifecycle stage per version, in one
// private log database (sync on every write).
//
// Keys in the database (name exactly as the caller gives it, n the version in decimal without
// leading zeros):
//   "model/" + name + "/v" + n + "/data"   Bytes: the model bytes as saved
//   "model/" + name + "/v" + n + "/meta"   Text: the version's record as JSON (ModelVersion)
// A name's versions are the meta keys whose text between "model/" + name + "/v" and "/meta" is
// a version number (parse_version_number); nothing else numbers a version, so a data entry
// without its meta entry (a save that failed half-way) is superseded by the next save.
//
// Other objects may write the same file: the key/value family, another registry on the path or
// another spelling of it, another process. Every operation first catches the database up with
// the file's end and indexes the keys it took in since the index was last current (all of them
// again only after the file was replaced by a compaction). A save numbers and writes its version
// inside the database's section (VornDB::enter_section), which no other registry on the file, of
// this process or another, enters meanwhile: a version number goes to one save only.
//
// The record's JSON form, compact, members in this order:
//   {"name":s,"version":u32,"created_at":u64,"checksum":s,"size_bytes":u64,
//    "metadata":{s:s,...},"stage":"Development"|"Staging"|"Production"|"Archived"}
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "log/engine.h"
#include "util/keyed_hash.h"
#include "util/error.h"

namespace vorn::ml {

// The numbers are the stage codes of the C interface.
enum class ModelStage : uint32_t { Development = 0, Staging = 1, Production = 2, Archived = 3 };

// Caller metadata; written in the map's order (byte order of the names).
using Metadata = std::map<std::string, std::string>;

struct ModelVersion {
  std::string name;      // as the caller passed it to the save
  uint32_t version = 0;  // 1 for a name's first version
  uint64_t created_at = 0;  // whole seconds since the Unix epoch
  std::string checksum;     // SHA-256 of the bytes, 64 lower-case hex digits
  uint64_t size_bytes = 0;
  Metadata metadata;
  ModelStage stage = ModelStage::Development;
};

std::string_view stage_name(ModelStage stage);

// The record's JSON form (above). Errors: InvalidPath when a text is not UTF-8.
[[nodiscard]] Result<std::string> model_version_to_json(const ModelVersion& record);
// Reads the JSON form: members in any order, unknown members ignored. Errors: InvalidPath when
// the text is not a JSON object, or one of the seven members is missing, repeated or of the
// wrong type, "version" exceeds 32 bits, a metadata value is not a string or "stage" names no
// stage.
[[nodiscard]] Result<ModelVersion> model_version_from_json(std::string_view text);

// Caller metadata from a JSON object of string values: the empty map when `text` is not UTF-8,
// not JSON, not an object, has a value other than a string or nests deeper than 128 levels.
Metadata metadata_from_json(std::string_view text);

// A version number as written in a key: decimal digits, one leading '+' allowed, at most
// 4294967295. Nothing for anything else (empty, '-', other characters, too large).
std::optional<uint32_t> parse_version_number(std::string_view text);

struct LoadedModel {
  std::vector<uint8_t> data;
  ModelVersion record;
};

class ModelRegistry {
 public:
  // Opens (creating when missing) the database at `path` and indexes its versions.
  // Errors: those of VornDB::with_config.
  [[nodiscard]] static Result<std::unique_ptr<ModelRegistry>> open(const std::string& path);

  // Saves `data` as the name's next version (the highest version plus 1, or 1) in stage
  // Development. The bytes are copied once, hashed as they are copied, before the section is
  // entered; the number is chosen and both entries written inside it, so a save waits while
  // another registry on the file saves (in any process). Errors: InvalidInput
  // when the name already has version 4294967295 (nothing is written); InvalidPath; the
  // database's (KeyTooLong for a long name, Io).
  [[nodiscard]] Result<ModelVersion> save_model(std::string_view name, std::span<const uint8_t> data,
                                                const Metadata& metadata);
  // Loads the version (the latest when none is given) and checks its bytes against the stored
  // checksum. Errors: ModelNotFound (the name) when there is no such version or its entries are
  // missing or of the wrong kind; InvalidPath for a record that does not read; ChecksumMismatch
  // (stored, computed); the database's read errors.
  [[nodiscard]] Result<LoadedModel> load_model(std::string_view name, std::optional<uint32_t> version);
  // The name's versions, ascending by the records' "version" (equal ones in key order); empty
  // for a name without versions. Errors: the database's read errors; InvalidPath.
  [[nodiscard]] Result<std::vector<ModelVersion>> list_versions(std::string_view name);
  // The highest version number among the name's live meta keys, or nothing, as the last
  // operation left the index and the database.
  std::optional<uint32_t> get_latest_version(std::string_view name) const;
  // Rewrites the version's record with `stage`; any stage may follow any other. Errors:
  // ModelNotFound, InvalidPath, the database's.
  [[nodiscard]] Status set_stage(std::string_view name, uint32_t version, ModelStage stage);

 private:
  // The meta keys of one name, in the order they came into the database, deleted ones included
  // (a key of the database stays one when it is deleted; it is live again after a later entry).
  struct Versions {
    std::vector<std::pair<uint32_t, std::string>> meta_keys;  // (version, key)
    size_t highest_at = 0;  // the place in meta_keys of the (last) key with the highest number
  };

  explicit ModelRegistry(std::unique_ptr<VornDB> db);
  // Catches the database up with the file's end, then indexes the keys it took in since.
  // Errors: the database's.
  [[nodiscard]] Status catch_up();
  // Indexes the keys the database took in since the index was last current; all of them when the
  // database reopened its file since (a compaction replaced it). The index is then current.
  void index_new_keys();
  // Adds `key` to the index when it is a version's meta key.
  void index_key(std::string_view key);
  // Appends, then indexes the keys the database took in (the entry's own key, and those of other
  // writers' entries that landed first).
  [[nodiscard]] Result<uint64_t> append(const std::string& key, const Atom& value);
  [[nodiscard]] Result<ModelVersion> read_record(std::string_view name, const std::string& meta_key);

  std::unique_ptr<VornDB> db_;
  // Model name -> its versions, from every key the database has taken in (VornDB::key_count()),
  // so that a save reads only what came into the file since the last operation, never the keys
  // of the whole database.
  std::unordered_map<std::string, Versions, KeyedTextHash, std::equal_to<>> versions_;
  // The database's file generation and key count when the index was last current.
  uint64_t indexed_generation_ = 0;
  size_t indexed_keys_ = 0;
};

}  // namespace vorn::ml
