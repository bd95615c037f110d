// The k best items of a stream under a strict weak order, kept as a bounded max-heap.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace vorn {

// `before(a, b)` is true when a ranks ahead of b. Ties are broken by the order itself: offer()
// keeps an item only when it ranks strictly ahead of the worst one kept.
template <class T, class Before>
class TopK {
 public:
  TopK(size_t k, Before before, size_t expected) : k_(k), before_(std::move(before)) {
    best_.reserve(std::min(k, expected));
  }

  void offer(const T& item) {
    if (k_ == 0) return;
    if (best_.size() < k_) {
      best_.push_back(item);
      std::push_heap(best_.begin(), best_.end(), before_);
    } else if (before_(item, best_.front())) {
      std::pop_heap(best_.begin(), best_.end(), before_);
      best_.back() = item;
      std::push_heap(best_.begin(), best_.end(), before_);
    }
  }

  // The kept items, best first.
  std::vector<T> take_sorted() {
    std::sort(best_.begin(), best_.end(), before_);
    return std::move(best_);
  }

 private:
  size_t k_;
  Before before_;
  std::vector<T> best_;  // a max-heap under before_: the front is the one to drop next
};

}  // namespace vorn
