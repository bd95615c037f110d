/*
 * Builds, hashes with and serialises the random-hyperplane tables. The constructor draws every
 * hyperplane from a per-thread generator and scales it to unit length. compute_hash turns the
 * signs of one table's dot products into a bit pattern, and get_probe_sequence lists nearby
 * buckets in order of how close the query lies to each plane. to_bytes and from_bytes write and
 * read the flat little-endian form; from_bytes checks the announced counts against the bytes
 * present before it allocates. All hashing goes through the private dot helper, which finds plane
 * (t, b) at float (t * num_bits + b) * dims.
 */
#include "index/cascade/lsh.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>

#include "util/error.h"
#include "platform/random.h"

namespace vorn::cascade {

namespace {

// One generator per thread, seeded once, so later constructions on the same thread continue its
// stream.
std::mt19937_64& thread_generator() {
  thread_local std::mt19937_64 generator(platform::os_random_u64());
  return generator;
}

// Assembles the value least significant byte first, whatever the host's byte order.
uint32_t load_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void store_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

HyperplaneLSH::HyperplaneLSH(uint64_t num_bits, uint64_t num_tables, uint64_t dims)
    : num_bits_(num_bits), num_tables_(num_tables), dims_(dims) {
  uint64_t planes = 0;
  uint64_t total = 0;
  // Caps the table at 2^40 floats. With 10 tables, 6 bits and 128 dims there are 60 planes and
  // 7,680 floats.
  VORN_CHECK(!__builtin_mul_overflow(num_tables, num_bits, &planes) &&
                 !__builtin_mul_overflow(planes, dims, &total) && total <= (uint64_t{1} << 40),
             "hyperplane table size overflows");
  hyperplanes_.resize(total);
  std::normal_distribution<double> normal(0.0, 1.0);
  auto& gen = thread_generator();
  for (float& x : hyperplanes_) x = static_cast<float>(normal(gen));
  // Normalises only after every float has been drawn; plane p starts at p * dims.
  for (uint64_t p = 0; p < planes; ++p) {
    float* h = hyperplanes_.data() + p * dims;
    float sum = 0.0f;
    for (uint64_t i = 0; i < dims; ++i) sum += h[i] * h[i];
    const float len = std::sqrt(sum);
    if (len > 1e-10f) {
      for (uint64_t i = 0; i < dims; ++i) h[i] /= len;
    }
  }
}

float HyperplaneLSH::dot(std::span<const float> v, uint64_t t, uint64_t b) const {
  // Elements beyond the shorter of the two count as zero, so an empty product leaves the bit
  // clear.
  const uint64_t n = std::min<uint64_t>(dims_, v.size());
  const float* h = hyperplanes_.data() + (t * num_bits_ + b) * dims_;
  float sum = -0.0f;
  for (uint64_t i = 0; i < n; ++i) sum += v[i] * h[i];
  return sum;
}

uint64_t HyperplaneLSH::compute_hash(std::span<const float> v, uint64_t t) const {
  VORN_CHECK(t < num_tables_, "hash table index out of range");
  uint64_t hash = 0;
  for (uint64_t b = 0; b < num_bits_; ++b) {
    // Only a strictly positive dot sets the bit. Dots (0.2, -0.5, 0.0) over three bits give hash
    // 1.
    if (dot(v, t, b) > 0.0f) hash |= uint64_t{1} << (b % 64);
  }
  return hash;
}

std::vector<uint64_t> HyperplaneLSH::get_probe_sequence(std::span<const float> q, uint64_t t,
                                                        uint64_t num_probes) const {
  const uint64_t h0 = compute_hash(q, t);
  std::vector<uint64_t> seq{h0};
  if (num_probes <= 1) return seq;
  // The smallest margin marks the plane the query lies nearest to, so flipping that bit gives the
  // likeliest neighbouring bucket; stable_sort keeps the lower bit first on ties.
  std::vector<float> margins(num_bits_);
  for (uint64_t b = 0; b < num_bits_; ++b) margins[b] = std::fabs(dot(q, t, b));
  std::vector<uint64_t> order(num_bits_);
  std::iota(order.begin(), order.end(), uint64_t{0});
  std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) { return margins[a] < margins[b]; });
  auto add = [&](uint64_t h) {
    if (std::find(seq.begin(), seq.end(), h) == seq.end()) seq.push_back(h);
  };
  // With h0 = 5 and margins (0.9, 0.1, 0.4), the order is 1, 2, 0 and the probes are 5, 7, 1, 4,
  // then the pairs 3, 6, 0.
  for (uint64_t b : order) {
    if (seq.size() >= num_probes) return seq;
    add(h0 ^ (uint64_t{1} << (b % 64)));
  }
  for (size_t i = 0; i < order.size(); ++i) {
    for (size_t j = i + 1; j < order.size(); ++j) {
      if (seq.size() >= num_probes) return seq;
      add(h0 ^ (uint64_t{1} << (order[i] % 64)) ^ (uint64_t{1} << (order[j] % 64)));
    }
  }
  return seq;
}

std::vector<uint8_t> HyperplaneLSH::to_bytes() const {
  std::vector<uint8_t> out;
  out.reserve(12 + 4 * hyperplanes_.size());
  store_u32(out, static_cast<uint32_t>(num_tables_));
  store_u32(out, static_cast<uint32_t>(num_bits_));
  store_u32(out, static_cast<uint32_t>(dims_));
  for (float x : hyperplanes_) {
    uint32_t u;
    // Each float is stored by its bit pattern, so a load reproduces it exactly.
    std::memcpy(&u, &x, 4);
    store_u32(out, u);
  }
  return out;
}

std::optional<HyperplaneLSH> HyperplaneLSH::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < 12) return std::nullopt;
  HyperplaneLSH lsh;
  lsh.num_tables_ = load_u32(bytes.data());
  lsh.num_bits_ = load_u32(bytes.data() + 4);
  lsh.dims_ = load_u32(bytes.data() + 8);
  // Three 32-bit counts can overflow 64 bits; the float count must fit the bytes that follow.
  uint64_t planes = 0;
  uint64_t count = 0;
  if (__builtin_mul_overflow(lsh.num_tables_, lsh.num_bits_, &planes) ||
      __builtin_mul_overflow(planes, lsh.dims_, &count) || count > (bytes.size() - 12) / 4) {
    return std::nullopt;
  }
  // Runs only after count has been checked against the bytes that follow, so the header cannot
  // demand a larger allocation than the input holds. The planes are taken as stored and are not
  // normalised again.
  lsh.hyperplanes_.resize(count);
  for (uint64_t i = 0; i < count; ++i) {
    const uint32_t u = load_u32(bytes.data() + 12 + 4 * i);
    std::memcpy(&lsh.hyperplanes_[i], &u, 4);
  }
  return lsh;
}

}  // namespace vorn::cascade
