/*
 * Builds sparse vectors from term/weight pairs or from their little-endian byte form, and writes
 * that form back out. Both builders drop weights that are not greater than 0 and pass what remains
 * through normalise. As a result every SparseVector holds its entries sorted by term, with one
 * entry per term, and weight() relies on that order for its binary search.
 */
#include "vector/sparse_vector.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vorn {

namespace {

// Assembles a u32 least significant byte first, whatever the host's byte order; p must point at 4
// readable bytes.
uint32_t load_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void store_u32(std::vector<uint8_t>& out, uint32_t v) {
  // Appends v lowest byte first: 0x01020304 becomes 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Sorts accepted entries by term keeping, for each term, the one given last.
std::vector<SparseVector::Entry> normalise(std::vector<SparseVector::Entry> entries) {
  // stable_sort keeps entries with equal terms in their given order, so the loop below sees the
  // last-given one last and its weight wins. Example: (7,0.5),(3,1),(7,2) sorts to
  // (3,1),(7,0.5),(7,2) and yields (3,1),(7,2).
  std::stable_sort(entries.begin(), entries.end(),
                   [](const SparseVector::Entry& a, const SparseVector::Entry& b) { return a.term < b.term; });
  std::vector<SparseVector::Entry> out;
  out.reserve(entries.size());
  for (const SparseVector::Entry& e : entries) {
    if (!out.empty() && out.back().term == e.term) {
      out.back().weight = e.weight;
    } else {
      out.push_back(e);
    }
  }
  return out;
}

}  // namespace

SparseVector SparseVector::from_pairs(std::span<const uint32_t> terms, std::span<const float> weights) {
  // Elements of the longer span past the shorter one's length are ignored.
  const size_t n = std::min(terms.size(), weights.size());
  std::vector<Entry> accepted;
  accepted.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (weights[i] > 0.0f) accepted.push_back({terms[i], weights[i]});  // false for NaN
  }
  SparseVector v;
  v.entries_ = normalise(std::move(accepted));
  return v;
}

void SparseVector::append_bytes(std::vector<uint8_t>& out) const {
  out.reserve(out.size() + 4 + 8 * entries_.size());
  store_u32(out, static_cast<uint32_t>(entries_.size()));
  for (const Entry& e : entries_) {
    store_u32(out, e.term);
    // The weight's raw bits are stored, so a round trip through from_bytes gives back the same
    // float.
    store_u32(out, std::bit_cast<uint32_t>(e.weight));
  }
}

std::vector<uint8_t> SparseVector::to_bytes() const {
  std::vector<uint8_t> out;
  append_bytes(out);
  return out;
}

std::optional<SparseVector> SparseVector::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) return std::nullopt;
  // n is widened to 64 bits and compared with the number of whole 8-byte records after the header,
  // so 4 + 8n cannot overflow. With 20 bytes, (20 - 4) / 8 = 2 entries at most.
  const uint64_t n = load_u32(bytes.data());
  if (n > (bytes.size() - 4) / 8) return std::nullopt;
  std::vector<Entry> accepted;
  accepted.reserve(static_cast<size_t>(n));
  const uint8_t* p = bytes.data() + 4;
  for (uint64_t i = 0; i < n; ++i, p += 8) {
    const float w = std::bit_cast<float>(load_u32(p + 4));
    // The same filter as from_pairs, so a byte form holding zero, negative or NaN weights loads
    // without them instead of failing.
    if (w > 0.0f) accepted.push_back({load_u32(p), w});
  }
  SparseVector v;
  v.entries_ = normalise(std::move(accepted));
  return v;
}

float SparseVector::weight(uint32_t term) const {
  // The binary search needs entries_ sorted by term, which both builders ensure through normalise.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), term,
                             [](const Entry& e, uint32_t t) { return e.term < t; });
  return it != entries_.end() && it->term == term ? it->weight : 0.0f;
}

}  // namespace vorn
