// Hashing of caller texts for the in-memory maps: the log's key index, and the maps of the
// feature store, the model registry and the experiment tracker. The hash is keyed by a random
// number drawn once per process from the operating system's random source, so names chosen
// offline cannot be made to share a bucket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vorn {

// The process's hash key: drawn at first use (not while the library loads), then fixed.
uint64_t process_hash_key();

namespace keyed_hash_detail {

inline uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline uint64_t load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The high and low halves of the 128-bit product, folded.
inline uint64_t mix(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

}  // namespace keyed_hash_detail

// The hash of `text` under `key`. Every multiplication takes a word derived from the key on
// one side, so no text makes a factor zero (and the hash constant) without knowing the key.
inline uint64_t keyed_hash(std::string_view text, uint64_t key) noexcept {
  using keyed_hash_detail::load32;
  using keyed_hash_detail::load64;
  using keyed_hash_detail::mix;
  constexpr uint64_t kMul0 = 0xa0761d6478bd642full;
  constexpr uint64_t kMul1 = 0xe7037ed1a0b428dbull;
  const uint64_t secret = mix(key ^ kMul1, kMul0) | 1;
  const char* p = text.data();
  size_t n = text.size();
  uint64_t h = key ^ kMul0;
  uint64_t a = 0;
  uint64_t b = 0;
  if (n <= 16) {
    if (n >= 8) {
      a = load64(p);
      b = load64(p + n - 8);
    } else if (n >= 4) {
      a = load32(p);
      b = load32(p + n - 4);
    } else if (n > 0) {
      a = (static_cast<uint64_t>(static_cast<uint8_t>(p[0])) << 16) |
          (static_cast<uint64_t>(static_cast<uint8_t>(p[n >> 1])) << 8) | static_cast<uint8_t>(p[n - 1]);
    }
  } else {
    while (n > 16) {
      h = mix(load64(p) ^ secret, load64(p + 8) ^ h);
      p += 16;
      n -= 16;
    }
    a = load64(p + n - 16);
    b = load64(p + n - 8);
  }
  return mix(secret ^ text.size(), mix(a ^ secret, b ^ h));
}

// A transparent hasher of texts keyed by the process's hash key (or, for tests, a given key).
struct KeyedTextHash {
  using is_transparent = void;
  KeyedTextHash() : key(process_hash_key()) {}
  explicit KeyedTextHash(uint64_t k) : key(k) {}
  size_t operator()(std::string_view text) const noexcept { return static_cast<size_t>(keyed_hash(text, key)); }
  uint64_t key;
};

}  // namespace vorn
