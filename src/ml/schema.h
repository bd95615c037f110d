// Feature schemas: columns with declared types and optional checks, the row check run before an
// ingest, and the stored schema registry.
//
// Record forms (log/types.h), fields back to back:
//   ColumnConstraints  bool not_null, optional f64 min_value, optional f64 max_value,
//                      optional text pattern, optional list of texts allowed_values
//   ColumnDef          text name, FeatureType dtype, optional FeatureValue default,
//                      optional ColumnConstraints, optional u64 ttl_seconds,
//                      bool is_entity_key, bool is_event_timestamp, bool deprecated
//   FeatureSchema      text name, list of ColumnDef, then five carried fields: u32,
//                      optional text, list of texts, u64, optional text
//   schema map         u64 entry count, then per entry: text group name, FeatureSchema
//                      (a repeated name keeps its later entry)
//   PersistedRegistry  u32 version (0 and 1 are read), bytes data (the schema map), bytes
//                      reserved (ignored)
// Bytes after a complete record are ignored. Nothing in the library writes these records.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ml/feature_value.h"
#include "util/keyed_hash.h"
#include "util/error.h"

namespace re2 {
class RE2;
}

namespace vorn::feature_store {

struct ColumnConstraints {
  bool not_null = false;                                // Null rejected; required unless defaulted
  std::optional<double> min_value;                      // bound for Float64 and Int64 values
  std::optional<double> max_value;                      // bound for Float64 and Int64 values
  std::optional<std::string> pattern;                   // a String value must match somewhere
  std::optional<std::vector<std::string>> allowed_values;  // the only String values accepted
};

struct ColumnDef {
  std::string name;  // compared byte for byte
  FeatureType dtype;
  std::optional<FeatureValue> default_value;  // served when missing; satisfies the required check
  std::optional<ColumnConstraints> constraints;
  std::optional<uint64_t> ttl_seconds;  // carried, never read
  bool is_entity_key = false;           // exempt from every check
  bool is_event_timestamp = false;      // exempt from every check
  bool deprecated = false;              // carried, no part in validation
};

// Compiled patterns by pattern text, so that a pattern is compiled once rather than per check
// with the same outcome (a pattern that does not compile keeps failing with the same error).
// Holds at most kCapacity patterns; when full it starts over. No lock: its owner serialises use.
class RegexCache {
 public:
  static constexpr size_t kCapacity = 64;
  RegexCache();
  ~RegexCache();
  RegexCache(const RegexCache&) = delete;
  RegexCache& operator=(const RegexCache&) = delete;
  // The compiled form of `pattern` (check ok() before use).
  const re2::RE2& get(const std::string& pattern);

 private:
  std::unordered_map<std::string, std::unique_ptr<re2::RE2>, KeyedTextHash, std::equal_to<>> compiled_;
};

// One row: (column name, value) pairs in the caller's order.
using Row = std::vector<std::pair<std::string, FeatureValue>>;

struct FeatureSchema {
  std::string name;
  std::vector<ColumnDef> columns;  // declaration order
  // Decoded and kept, never interpreted.
  uint32_t carried_number = 0;
  std::optional<std::string> carried_text;
  std::vector<std::string> carried_texts;
  uint64_t carried_wide_number = 0;
  std::optional<std::string> carried_note;

  // Checks `row` against the columns. Returns the first failure as InvalidInput with one of the
  // nine messages: unknown column, null not allowed, type mismatch, below minimum, above
  // maximum, invalid regex, no regex match, not in allowed values, required but not provided.
  // Patterns are compiled for each check, or taken from `cache` when one is given.
  [[nodiscard]] Status validate_row(std::span<const std::pair<std::string, FeatureValue>> row,
                                    RegexCache* cache = nullptr) const;

  // The first column named `name`, or NULL.
  const ColumnDef* column(std::string_view name) const;
};

// Group name -> schema; names hashed under the process's hash key.
using SchemaMap = std::unordered_map<std::string, FeatureSchema, KeyedTextHash, std::equal_to<>>;

struct PersistedRegistry {
  uint32_t version = 0;
  std::vector<uint8_t> data;
  std::vector<uint8_t> reserved;
};

// Record decoders. Every count and length is bounded by the bytes left before anything is
// reserved. Errors: Serialization.
[[nodiscard]] Result<ColumnConstraints> decode_constraints(Reader& in);
[[nodiscard]] Result<ColumnDef> decode_column(Reader& in);
[[nodiscard]] Result<FeatureSchema> decode_schema(Reader& in);
[[nodiscard]] Result<SchemaMap> decode_schema_map(std::span<const uint8_t> bytes);
[[nodiscard]] Result<PersistedRegistry> decode_persisted_registry(std::span<const uint8_t> bytes);

// The schemas of a stored registry: empty when the record cannot be decoded, its version is
// above 1, or its schema map cannot be decoded.
SchemaMap read_registry(std::span<const uint8_t> bytes);

}  // namespace vorn::feature_store
