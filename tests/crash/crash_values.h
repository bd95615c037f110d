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

}  // namespace vorn_crash
