// Hash-map keys made of several texts, stored packed in one string and looked up by their parts
// without building a packed copy.
//
// Packed layout: every part but the last as a native size_t length and its bytes, then the last
// part's bytes. Distinct tuples always pack differently (no separator can be forged).
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "util/keyed_hash.h"

namespace vorn::feature_store {

template <size_t N>
struct TextTuple {
  std::array<std::string_view, N> parts;
};

template <size_t N>
std::string pack(const TextTuple<N>& t) {
  size_t size = t.parts[N - 1].size();
  for (size_t i = 0; i + 1 < N; ++i) size += sizeof(size_t) + t.parts[i].size();
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i + 1 < N; ++i) {
    const size_t len = t.parts[i].size();
    out.append(reinterpret_cast<const char*>(&len), sizeof len);
    out.append(t.parts[i]);
  }
  out.append(t.parts[N - 1]);
  return out;
}

// The parts of a string made by pack<N>.
template <size_t N>
TextTuple<N> unpack(std::string_view packed) {
  TextTuple<N> t;
  for (size_t i = 0; i + 1 < N; ++i) {
    size_t len = 0;
    std::memcpy(&len, packed.data(), sizeof len);
    t.parts[i] = packed.substr(sizeof len, len);
    packed.remove_prefix(sizeof len + len);
  }
  t.parts[N - 1] = packed;
  return t;
}

// Transparent hash and equality over packed strings and tuples of parts. The parts are hashed
// under the process's hash key (util/keyed_hash.h), or a given one.
template <size_t N>
struct TupleHash {
  using is_transparent = void;
  TupleHash() : key(process_hash_key()) {}
  explicit TupleHash(uint64_t k) : key(k) {}
  size_t operator()(const TextTuple<N>& t) const noexcept {
    uint64_t h = 0;
    for (std::string_view part : t.parts) h = (h ^ keyed_hash(part, key)) * 0x9E3779B97F4A7C15ull + N;
    return static_cast<size_t>(h);
  }
  size_t operator()(const std::string& packed) const noexcept { return (*this)(unpack<N>(packed)); }
  uint64_t key;
};

template <size_t N>
struct TupleEqual {
  using is_transparent = void;
  bool operator()(const std::string& a, const std::string& b) const noexcept { return a == b; }
  bool operator()(const TextTuple<N>& a, const std::string& b) const noexcept { return a.parts == unpack<N>(b).parts; }
  bool operator()(const std::string& a, const TextTuple<N>& b) const noexcept { return unpack<N>(a).parts == b.parts; }
};

// Transparent hashing of single texts under the process's hash key.
using TextHash = KeyedTextHash;

}  // namespace vorn::feature_store
