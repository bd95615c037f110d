// Sparse vectors: term ids with positive weights, and their little-endian byte form.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace vorn {

// A vector given by its non-zero entries. Only weights greater than 0 are held: zero, negative
// and NaN weights are dropped whenever a vector is built or read, so a vector may hold fewer
// entries than it was given. Entries are kept in ascending order of term id, one per term.
class SparseVector {
 public:
  struct Entry {
    uint32_t term;
    float weight;  // > 0
  };

  SparseVector() = default;

  // The pairs (terms[i], weights[i]) taken in order: a pair whose weight is not greater than 0 is
  // skipped, and a later accepted pair with the same term replaces the earlier weight. Reads
  // min(terms.size(), weights.size()) pairs.
  static SparseVector from_pairs(std::span<const uint32_t> terms, std::span<const float> weights);

  // Byte form, little-endian: u32 n, then n entries of (u32 term, f32 weight) in ascending
  // term order; 4 + 8n bytes.
  std::vector<uint8_t> to_bytes() const;
  void append_bytes(std::vector<uint8_t>& out) const;

  // The vector of a byte form, or nothing when `bytes` is shorter than 4 + 8n. Bytes after the
  // first 4 + 8n are ignored; entries are filtered and deduplicated as by from_pairs.
  static std::optional<SparseVector> from_bytes(std::span<const uint8_t> bytes);

  const std::vector<Entry>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // The weight of `term`, 0 when the vector does not hold it.
  float weight(uint32_t term) const;

 private:
  std::vector<Entry> entries_;
};

}  // namespace vorn
