// Values the crash families write and read back, compared exactly (bit for bit for floats).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vorn_crash {

struct Value {
  enum Kind { Absent, Float, Int, Text, Bytes, Vector, Error } kind = Absent;
  double f = 0;
  int64_t i = 0;         // also the code of an Error
  std::string s;         // Text and Bytes
  std::vector<float> v;  // Vector

  static Value absent() { return {}; }
  static Value error(int64_t code) { return {Error, 0, code, {}, {}}; }
  static Value of_float(double x) { return {Float, x, 0, {}, {}}; }
  static Value of_int(int64_t x) { return {Int, 0, x, {}, {}}; }
  static Value of_text(std::string x) { return {Text, 0, 0, std::move(x), {}}; }
  static Value of_bytes(std::string x) { return {Bytes, 0, 0, std::move(x), {}}; }
  static Value of_vector(std::vector<float> x) { return {Vector, 0, 0, {}, std::move(x)}; }

  friend bool operator==(const Value& a, const Value& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
      case Absent: return true;
      case Float: return std::memcmp(&a.f, &b.f, sizeof a.f) == 0;
      case Int:
      case Error: return a.i == b.i;
      case Text:
      case Bytes: return a.s == b.s;
      case Vector:
        return a.v.size() == b.v.size() &&
               (a.v.empty() || std::memcmp(a.v.data(), b.v.data(), a.v.size() * sizeof(float)) == 0);
    }
    return false;
  }

  std::string show() const {
    switch (kind) {
      case Absent: return "nothing";
      case Float: return "float " + std::to_string(f);
      case Int: return "int " + std::to_string(i);
      case Text: return "text of " + std::to_string(s.size()) + " bytes '" + s.substr(0, 24) + "'";
      case Bytes: return "bytes of length " + std::to_string(s.size());
      case Vector: return "vector of " + std::to_string(v.size()) + " floats";
      case Error: return "error code " + std::to_string(i);
    }
    return "?";
  }
};

// Float j of operation `seq`: distinct for every (seq, j), increasing in write order, exact.
inline double float_value(uint64_t seq, uint64_t j) { return static_cast<double>(seq) * 1024.0 + static_cast<double>(j) + 0.5; }

// A text naming its operation, `pad` bytes longer, with a two-byte character.
inline std::string text_value(uint64_t seq, uint64_t pad) {
  return "op " + std::to_string(seq) + " \xc3\xa9" + std::string(pad, static_cast<char>('a' + seq % 26));
}

// An entry as the library writes it to a log, little-endian: header (u64 time in microseconds,
// u16 key length, u32 value length, u8 flags), the key, then the encoded value: a u32 variant
// (Absent as null 0, Float 1, Int 2, Text 3, Bytes 4, Vector 5) and f64, i64, u64 length and
// bytes, or u64 count, f32s and u16 dims. A delete is a null with flag 4 (a tombstone).
inline std::string log_entry(uint64_t time_us, const std::string& key, const Value& v) {
  auto le = [](std::string& to, uint64_t x, int bytes) {
    for (int i = 0; i < bytes; ++i) to.push_back(static_cast<char>(x >> (8 * i)));
  };
  auto bits = [](auto x) {
    uint64_t u = 0;
    std::memcpy(&u, &x, sizeof x);
    return u;
  };
  std::string value;
  switch (v.kind) {
    case Value::Float:
      le(value, 1, 4);
      le(value, bits(v.f), 8);
      break;
    case Value::Int:
      le(value, 2, 4);
      le(value, static_cast<uint64_t>(v.i), 8);
      break;
    case Value::Text:
    case Value::Bytes:
      le(value, v.kind == Value::Text ? 3 : 4, 4);
      le(value, v.s.size(), 8);
      value += v.s;
      break;
    case Value::Vector:
      le(value, 5, 4);
      le(value, v.v.size(), 8);
      for (float x : v.v) le(value, bits(x), 4);
      le(value, v.v.size(), 2);
      break;
    default: le(value, 0, 4); break;
  }
  std::string out;
  le(out, time_us, 8);
  le(out, key.size(), 2);
  le(out, value.size(), 4);
  le(out, v.kind == Value::Absent ? 4 : 0, 1);
  return out + key + value;
}

}  // namespace vorn_crash
