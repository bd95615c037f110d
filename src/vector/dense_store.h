// What the two dense stores (the log-backed VectorStore and the memory-mapped MmapVectorStore)
// share: the dimension bounds, the search result record and the timed checkpoint's clock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace vorn {

// Dimension bounds of every dense store.
inline constexpr uint16_t kMinVectorDims = 64;
inline constexpr uint16_t kMaxVectorDims = 8192;

inline constexpr bool valid_vector_dims(uint16_t dims) { return dims >= kMinVectorDims && dims <= kMaxVectorDims; }

// One search result of a dense store.
struct DenseSearchResult {
  std::string key;  // the key as the caller wrote it (without a store's prefix)
  std::vector<float> vector;  // a copy of the stored vector
  float score = 0.0f;  // the distance; smaller is nearer
};

// When a changed graph is due for its timed save: at least `interval_secs` seconds (0: never)
// after the last restart() (construction, a build, a checkpoint), on the monotonic clock.
class CheckpointTimer {
 public:
  explicit CheckpointTimer(uint64_t interval_secs)
      : interval_ns_(interval_secs > UINT64_MAX / kNanosPerSecond ? UINT64_MAX : interval_secs * kNanosPerSecond),
        enabled_(interval_secs != 0),
        last_ns_(platform::monotonic_nanos()) {}

  void restart() { last_ns_ = platform::monotonic_nanos(); }

  bool due() const {
    if (!enabled_) return false;
    const uint64_t now = platform::monotonic_nanos();
    return (now >= last_ns_ ? now - last_ns_ : 0) >= interval_ns_;
  }

 private:
  static constexpr uint64_t kNanosPerSecond = 1'000'000'000;
  uint64_t interval_ns_;
  bool enabled_;
  uint64_t last_ns_;  // monotonic
};

}  // namespace vorn
