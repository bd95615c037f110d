// The exact search of the dense stores: one query scored against every stored vector, kScanBlock
// vectors at a time through distance_many (one per SIMD lane), keeping the k best.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "util/top_k.h"
#include "vector/distance.h"

namespace vorn {

// A scored vector: its distance and its position in the store's own list.
struct ScanHit {
  float score;
  size_t position;
};

// How hits are ranked. Both put every NaN after every number and break ties (NaNs among
// themselves included) by position, which makes each a strict weak order.
enum class ScanOrder {
  Numeric,     // the ordinary comparison of scores: -0.0 and +0.0 tie
  TotalOrder,  // the IEEE 754 total order of distance_key: -0.0 before +0.0
};

template <ScanOrder Order>
class ExactScan {
 public:
  static constexpr size_t kBlock = 16;

  // `expected` is the number of vectors about to be offered (a reservation hint only).
  ExactScan(DistanceMetric metric, std::span<const float> query, size_t k, size_t expected)
      : metric_(metric), query_(query), top_(k, Before{}, expected), slots_(kBlock * query.size()) {}

  // A scratch row of query.size() floats for the next add(): for vectors that must be copied
  // out of place (unaligned bytes) first. Valid until that add().
  float* slot() { return slots_.data() + filled_ * query_.size(); }

  // Scores the query.size() floats at `vector` under `position`. `vector` stays readable until
  // the block is scored (at the latest by take_sorted()).
  void add(const float* vector, size_t position) {
    lanes_[filled_] = vector;
    positions_[filled_] = position;
    if (++filled_ == kBlock) score_block();
  }

  // A hit whose score was computed elsewhere (a vector of another length, say).
  void add_score(float score, size_t position) { top_.offer(ScanHit{score, position}); }

  // The k best hits, best first.
  std::vector<ScanHit> take_sorted() {
    if (filled_ > 0) score_block();
    return top_.take_sorted();
  }

 private:
  struct Before {
    bool operator()(const ScanHit& a, const ScanHit& b) const {
      if constexpr (Order == ScanOrder::Numeric) {
        const bool a_nan = a.score != a.score;
        const bool b_nan = b.score != b.score;
        if (a_nan != b_nan) return b_nan;
        if (!a_nan) {
          if (a.score < b.score) return true;
          if (b.score < a.score) return false;
        }
        return a.position < b.position;
      } else {
        const int32_t ka = distance_key(a.score);
        const int32_t kb = distance_key(b.score);
        return ka != kb ? ka < kb : a.position < b.position;
      }
    }
  };

  void score_block() {
    float scores[kBlock];
    distance_many(metric_, query_, query_.size(), lanes_, filled_, scores);
    for (size_t j = 0; j < filled_; ++j) top_.offer(ScanHit{scores[j], positions_[j]});
    filled_ = 0;
  }

  DistanceMetric metric_;
  std::span<const float> query_;
  TopK<ScanHit, Before> top_;
  std::vector<float> slots_;  // kBlock rows of query.size() floats
  const float* lanes_[kBlock];
  size_t positions_[kBlock];
  size_t filled_ = 0;
};

}  // namespace vorn
