// Record bytes of feature-store schema registries, built by hand for tests: the library reads
// these records but never writes them. Header-only and free of library code, so that the tests
// of the C interface can install a registry through the key/value exports.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorn::testing {

class RecordBytes {
 public:
  template <class T>
  RecordBytes& le(T v) {
    auto u = static_cast<std::make_unsigned_t<T>>(v);
    for (size_t i = 0; i < sizeof(T); ++i) bytes_.push_back(static_cast<uint8_t>(u >> (8 * i)));
    return *this;
  }
  RecordBytes& u8(uint8_t v) { return le<uint8_t>(v); }
  RecordBytes& u32(uint32_t v) { return le<uint32_t>(v); }
  RecordBytes& u64(uint64_t v) { return le<uint64_t>(v); }
  RecordBytes& f64(double v) { return le<uint64_t>(std::bit_cast<uint64_t>(v)); }
  RecordBytes& f32(float v) { return le<uint32_t>(std::bit_cast<uint32_t>(v)); }
  RecordBytes& boolean(bool v) { return u8(v ? 1 : 0); }
  RecordBytes& text(const std::string& s) {
    u64(s.size());
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  RecordBytes& raw(const std::vector<uint8_t>& b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  RecordBytes& byte_string(const std::vector<uint8_t>& b) { return u64(b.size()).raw(b); }
  RecordBytes& none() { return u8(0); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// FeatureValue records.
inline std::vector<uint8_t> null_value() { return RecordBytes().u32(0).bytes(); }
inline std::vector<uint8_t> float_value(double v) { return RecordBytes().u32(1).f64(v).bytes(); }
inline std::vector<uint8_t> int_value(int64_t v) { return RecordBytes().u32(2).le<int64_t>(v).bytes(); }
inline std::vector<uint8_t> string_value(const std::string& v) { return RecordBytes().u32(3).text(v).bytes(); }

// FeatureType records: Float64 0, Int64 1, String 2, Bool 3, Vector 4 (u16 dims), Timestamp 5,
// Categorical 6 (u32 count).
inline std::vector<uint8_t> plain_type(uint32_t index) { return RecordBytes().u32(index).bytes(); }
inline std::vector<uint8_t> vector_type(uint16_t dims) { return RecordBytes().u32(4).le<uint16_t>(dims).bytes(); }
inline std::vector<uint8_t> categorical_type(uint32_t n) { return RecordBytes().u32(6).u32(n).bytes(); }

struct ConstraintsBytes {
  bool not_null = false;
  std::optional<double> min{};
  std::optional<double> max{};
  std::optional<std::string> pattern{};
  std::optional<std::vector<std::string>> allowed{};

  std::vector<uint8_t> bytes() const {
    RecordBytes r;
    r.boolean(not_null);
    if (min) r.u8(1).f64(*min); else r.none();
    if (max) r.u8(1).f64(*max); else r.none();
    if (pattern) r.u8(1).text(*pattern); else r.none();
    if (allowed) {
      r.u8(1).u64(allowed->size());
      for (const std::string& a : *allowed) r.text(a);
    } else {
      r.none();
    }
    return r.bytes();
  }
};

struct ColumnBytes {
  std::string name;
  std::vector<uint8_t> dtype = plain_type(0);
  std::optional<std::vector<uint8_t>> default_value{};
  std::optional<ConstraintsBytes> constraints{};
  bool entity_key = false;
  bool event_timestamp = false;

  std::vector<uint8_t> bytes() const {
    RecordBytes r;
    r.text(name).raw(dtype);
    if (default_value) r.u8(1).raw(*default_value); else r.none();
    if (constraints) r.u8(1).raw(constraints->bytes()); else r.none();
    r.u8(1).u64(3600);  // ttl_seconds, carried
    r.boolean(entity_key).boolean(event_timestamp).boolean(false);
    return r.bytes();
  }
};

inline std::vector<uint8_t> schema_bytes(const std::string& name, const std::vector<ColumnBytes>& columns) {
  RecordBytes r;
  r.text(name).u64(columns.size());
  for (const ColumnBytes& c : columns) r.raw(c.bytes());
  // The five carried fields: u32, optional text, list of texts, u64, optional text.
  r.u32(1).u8(1).text("a description").u64(1).text("tag").u64(1700000000).none();
  return r.bytes();
}

// A PersistedRegistry record holding the map of `schemas` (group name, schema record).
inline std::vector<uint8_t> registry_bytes(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& schemas,
                                           uint32_t version = 1) {
  RecordBytes map;
  map.u64(schemas.size());
  for (const auto& [group, schema] : schemas) map.text(group).raw(schema);
  return RecordBytes().u32(version).byte_string(map.bytes()).byte_string({}).bytes();
}

}  // namespace vorn::testing
