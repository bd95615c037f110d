// FeatureValue, the typed value of one feature, and FeatureType, the declared type of a schema
// column, with their record forms (log/types.h) and the debug form used in messages.
//
// FeatureValue record form: u32 variant index, then the payload
//   0 Null         nothing (4 bytes in all)
//   1 Float64      8 bytes (IEEE 754)
//   2 Int64        8 bytes
//   3 String       text (u64 length, UTF-8 bytes)
//   4 Bool         1 byte, 0 or 1
//   5 Vector       u64 count, then 4 bytes per float
//   6 Timestamp    u64
//   7 Categorical  u32 category number
//
// FeatureType record form: u32 variant index (Float64 0, Int64 1, String 2, Bool 3, Vector 4,
// Timestamp 5, Categorical 6), then u16 dimension count for Vector, u32 category count for
// Categorical, nothing for the others.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "log/types.h"
#include "util/error.h"

namespace vorn::feature_store {

class FeatureValue {
 public:
  enum class Kind : uint32_t { Null, Float64, Int64, String, Bool, Vector, Timestamp, Categorical };
  static constexpr uint32_t kVariantCount = 8;

  FeatureValue() = default;
  static FeatureValue null() { return FeatureValue(); }
  static FeatureValue float64(double v) { return FeatureValue(Storage(std::in_place_index<1>, v)); }
  static FeatureValue int64(int64_t v) { return FeatureValue(Storage(std::in_place_index<2>, v)); }
  static FeatureValue string(std::string v) { return FeatureValue(Storage(std::in_place_index<3>, std::move(v))); }
  static FeatureValue boolean(bool v) { return FeatureValue(Storage(std::in_place_index<4>, v)); }
  static FeatureValue vector(std::vector<float> v) { return FeatureValue(Storage(std::in_place_index<5>, std::move(v))); }
  static FeatureValue timestamp(uint64_t v) { return FeatureValue(Storage(std::in_place_index<6>, v)); }
  static FeatureValue categorical(uint32_t v) { return FeatureValue(Storage(std::in_place_index<7>, v)); }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  bool is_null() const { return kind() == Kind::Null; }

  // Accessors; the caller has tested the kind.
  double as_float64() const { return std::get<1>(value_); }
  int64_t as_int64() const { return std::get<2>(value_); }
  const std::string& as_string() const { return std::get<3>(value_); }
  bool as_bool() const { return std::get<4>(value_); }
  const std::vector<float>& as_vector() const { return std::get<5>(value_); }
  uint64_t as_timestamp() const { return std::get<6>(value_); }
  uint32_t as_categorical() const { return std::get<7>(value_); }

  // Appends the record form.
  void encode(Writer& out) const;
  // Reads the record form from the front of `in`. Errors: Serialization.
  [[nodiscard]] static Result<FeatureValue> decode(Reader& in);

  // "Null", or the variant name with the payload's debug form in parentheses: Float64(1.5),
  // String("a\"b"), Vector([1.0, 2.5]), Bool(true).
  std::string debug() const;

  // Same variant and payload, floats compared bit for bit (for tests and containers).
  friend bool operator==(const FeatureValue& a, const FeatureValue& b);

 private:
  using Storage = std::variant<std::monostate, double, int64_t, std::string, bool, std::vector<float>, uint64_t, uint32_t>;
  explicit FeatureValue(Storage s) : value_(std::move(s)) {}
  Storage value_;
};

class FeatureType {
 public:
  enum class Kind : uint32_t { Float64, Int64, String, Bool, Vector, Timestamp, Categorical };
  static constexpr uint32_t kVariantCount = 7;

  FeatureType() = default;
  static FeatureType of(Kind kind) { return FeatureType(kind, 0); }
  static FeatureType vector(uint16_t dims) { return FeatureType(Kind::Vector, dims); }
  static FeatureType categorical(uint32_t count) { return FeatureType(Kind::Categorical, count); }

  Kind kind() const { return kind_; }
  // The dimension count of a Vector type, the category count of a Categorical type, else 0.
  uint32_t parameter() const { return parameter_; }
  // The variant name alone ("Vector", "Categorical").
  std::string_view name() const;
  // True when `value` has the matching variant: a Vector of exactly the dimension count, a
  // Categorical number below the category count. Null is never accepted here.
  bool accepts(const FeatureValue& value) const;

  // Reads the record form from the front of `in`. Errors: Serialization.
  [[nodiscard]] static Result<FeatureType> decode(Reader& in);

 private:
  FeatureType(Kind kind, uint32_t parameter) : kind_(kind), parameter_(parameter) {}
  Kind kind_ = Kind::Float64;
  uint32_t parameter_ = 0;
};

// Debug form of a 64-bit float: the shortest decimal that reads back to the same value, always
// with a fractional part (1.0, 0.25); exponent form (1e16, 1.5e-7) when the magnitude is 1e16 or
// more or below 1e-4; "NaN", "inf", "-inf".
std::string debug_f64(double v);
// The same for a 32-bit float, with the shortest digits of its own width.
std::string debug_f32(float v);
// Plain decimal form of a 64-bit float: the shortest round-trip digits written out without an
// exponent and without a fractional part for whole numbers (5, 0.5, 1e20 as 1 and twenty
// zeros); "NaN", "inf", "-inf".
std::string plain_f64(double v);
// A text in double quotes, with quotes, backslashes and control characters escaped.
std::string debug_text(std::string_view text);

}  // namespace vorn::feature_store
