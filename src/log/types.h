// Atom, the typed value of a log database, and the record encoding (Writer / Reader)
// that every file and stored value of the system uses.
//
// Record encoding, little-endian throughout:
//   integers      1, 2, 4 or 8 bytes, two's complement when signed
//   floats        IEEE 754 bits in 4 or 8 bytes
//   boolean       one byte, 0 or 1
//   enumeration   u32 variant index, then the variant's fields
//   text          u64 byte length, then UTF-8 bytes (no terminator)
//   bytes, list   u64 element count, then each element
//   map           u64 entry count, then key and value of each entry
//   optional      one tag byte: 0 absent, 1 present followed by the value
//   record        fields back to back, no padding
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "util/error.h"

namespace vorn {

// A vector of 32-bit floats with its own dimension count; nothing ties the two together.
struct VectorValue {
  std::vector<float> data;
  uint16_t dims = 0;
};

struct NullValue {};

// Variant order is the record encoding's variant index: Null 0, Float 1, Int 2, Text 3, Bytes 4, Vector 5.
class Atom {
 public:
  enum class Kind : uint32_t { Null = 0, Float = 1, Int = 2, Text = 3, Bytes = 4, Vector = 5 };

  Atom() = default;
  static Atom null() { return Atom(); }
  static Atom from_float(double v) { return Atom(Storage(std::in_place_index<1>, v)); }
  static Atom from_int(int64_t v) { return Atom(Storage(std::in_place_index<2>, v)); }
  static Atom from_text(std::string v) { return Atom(Storage(std::in_place_index<3>, std::move(v))); }
  static Atom from_bytes(std::vector<uint8_t> v) { return Atom(Storage(std::in_place_index<4>, std::move(v))); }
  static Atom from_vector(std::vector<float> data, uint16_t dims) {
    return Atom(Storage(std::in_place_index<5>, VectorValue{std::move(data), dims}));
  }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_text() const { return kind() == Kind::Text; }
  bool is_bytes() const { return kind() == Kind::Bytes; }
  bool is_vector() const { return kind() == Kind::Vector; }

  // Accessors; the caller has tested the kind.
  double as_float() const { return std::get<1>(value_); }
  int64_t as_int() const { return std::get<2>(value_); }
  const std::string& as_text() const { return std::get<3>(value_); }
  std::string& as_text() { return std::get<3>(value_); }
  const std::vector<uint8_t>& as_bytes() const { return std::get<4>(value_); }
  std::vector<uint8_t>& as_bytes() { return std::get<4>(value_); }
  const VectorValue& as_vector() const { return std::get<5>(value_); }
  VectorValue& as_vector() { return std::get<5>(value_); }

  // Same variant and equal payloads; floats compare under IEEE 754 (NaN unequal, -0.0 == 0.0).
  static bool eq(const Atom& a, const Atom& b);
  friend bool operator==(const Atom& a, const Atom& b) { return eq(a, b); }

 private:
  using Storage = std::variant<NullValue, double, int64_t, std::string, std::vector<uint8_t>, VectorValue>;
  explicit Atom(Storage s) : value_(std::move(s)) {}
  Storage value_;
};

// Appends record-encoded fields to a byte buffer.
class Writer {
 public:
  Writer() = default;
  explicit Writer(std::vector<uint8_t>* out) : out_(out) {}

  template <class T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
  void fixed(T v) {
    if constexpr (std::is_floating_point_v<T>) {
      using U = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
      fixed<U>(std::bit_cast<U>(v));
    } else {
      using U = std::make_unsigned_t<T>;
      auto u = static_cast<U>(v);
      uint8_t b[sizeof(T)];
      for (size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<uint8_t>(u >> (8 * i));
      buf().insert(buf().end(), b, b + sizeof(T));
    }
  }
  void u8(uint8_t v) { buf().push_back(v); }
  void boolean(bool v) { buf().push_back(v ? 1 : 0); }
  void variant(uint32_t index) { fixed<uint32_t>(index); }
  void count(uint64_t n) { fixed<uint64_t>(n); }
  void text(std::string_view s) {
    count(s.size());
    raw(s.data(), s.size());
  }
  void bytes(std::span<const uint8_t> b) {
    count(b.size());
    raw(b.data(), b.size());
  }
  void raw(const void* p, size_t n) {
    const auto* c = static_cast<const uint8_t*>(p);
    buf().insert(buf().end(), c, c + n);
  }
  void f32_list(std::span<const float> v);

  std::vector<uint8_t>& buf() { return out_ != nullptr ? *out_ : own_; }
  std::vector<uint8_t> take() { return std::move(own_); }

 private:
  std::vector<uint8_t>* out_ = nullptr;
  std::vector<uint8_t> own_;
};

// Reads record-encoded fields from the front of an untrusted byte string. Every length is
// checked against the bytes left before anything is allocated or read.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}
  explicit Reader(std::string_view in) : in_(reinterpret_cast<const uint8_t*>(in.data()), in.size()) {}

  size_t remaining() const { return in_.size() - pos_; }
  size_t position() const { return pos_; }

  template <class T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
  Result<T> fixed() {
    if (sizeof(T) > remaining()) return fail(VornError::serialization("unexpected end of input"));
    if constexpr (std::is_floating_point_v<T>) {
      using U = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
      return std::bit_cast<T>(load<U>());
    } else {
      return static_cast<T>(load<std::make_unsigned_t<T>>());
    }
  }
  Result<uint8_t> u8() { return fixed<uint8_t>(); }
  Result<bool> boolean();
  Result<uint32_t> variant(uint32_t variant_count);
  // A u64 element count for elements of at least `min_element_size` bytes each, checked
  // against the bytes left so that no caller reserves more than the input can hold.
  Result<uint64_t> count(size_t min_element_size);
  Result<bool> optional_tag();
  Result<std::string> text();
  Result<std::vector<uint8_t>> bytes();
  Result<std::vector<float>> f32_list();
  // The next `n` bytes, or a Serialization error when fewer remain.
  Result<std::span<const uint8_t>> raw(size_t n);

 private:
  template <class U>
  U load() {
    U v = 0;
    for (size_t i = 0; i < sizeof(U); ++i) v |= static_cast<U>(static_cast<U>(in_[pos_ + i]) << (8 * i));
    pos_ += sizeof(U);
    return v;
  }

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

// Appends the record form of `a` to `out`.
void encode_atom(const Atom& a, std::vector<uint8_t>& out);
std::vector<uint8_t> encode_atom(const Atom& a);
// Size of the record form of `a`.
size_t encoded_atom_size(const Atom& a);
// Decodes an Atom from the front of `in`; trailing bytes are ignored.
Result<Atom> decode_atom(std::span<const uint8_t> in);

}  // namespace vorn
