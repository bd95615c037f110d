// OnlineCache: the newest known value of every feature of a bounded number of rows, a row being
// one (group, entity) pair. Memory only; never filled from the log.
//
// Recency: a row counts as used when it is created by put() and whenever get() finds it (even
// when none of the requested names is in it); put() on a row that exists does not count.
// Creating a row beyond the capacity evicts the least recently used row with all its features.
// Every call takes constant time: the rows form a doubly linked list in recency order through
// the nodes of the row table, whose nodes never move.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "ml/feature_value.h"
#include "ml/text_key.h"

namespace vorn::feature_store {

class OnlineCache {
 public:
  // (feature name, value, event timestamp)
  using Triple = std::tuple<std::string, FeatureValue, uint64_t>;

  // An empty cache keeping at most `capacity` rows; room for them is reserved now.
  explicit OnlineCache(size_t capacity);
  OnlineCache(const OnlineCache&) = delete;
  OnlineCache& operator=(const OnlineCache&) = delete;

  // Stores `value` under the feature unless the stored one has a greater timestamp (compared
  // unsigned; of two equal timestamps the later put wins). A new row becomes the most recent and
  // may evict the least recent one.
  void put(std::string_view group, std::string_view entity, std::string_view feature, FeatureValue value,
           uint64_t timestamp);

  // One triple per requested name the row holds, in request order (a name asked twice gives two);
  // nullopt when the row is not cached, `features` is empty or no name is found. A cached row
  // becomes the most recent in every case.
  std::optional<std::vector<Triple>> get(std::string_view group, std::string_view entity,
                                         std::span<const std::string> features);

  // The value of one feature after marking its row used as get() does; NULL when the row or
  // the feature is not cached. Valid until the cache changes.
  const FeatureValue* get_one(std::string_view group, std::string_view entity, std::string_view feature);

  size_t size() const { return rows_.size(); }
  size_t capacity() const { return capacity_; }
  bool contains(std::string_view group, std::string_view entity) const {
    return rows_.find(TextTuple<2>{{group, entity}}) != rows_.end();
  }

 private:
  struct Slot {
    FeatureValue value;
    uint64_t timestamp = 0;
  };
  struct Row {
    std::unordered_map<std::string, Slot, TextHash, std::equal_to<>> features;
    Row* prev = nullptr;  // towards the least recent
    Row* next = nullptr;  // towards the most recent
    const std::string* key = nullptr;  // the row table's key of this node
  };
  using Table = std::unordered_map<std::string, Row, TupleHash<2>, TupleEqual<2>>;

  Row* find(std::string_view group, std::string_view entity);
  void link_back(Row* row);
  void unlink(Row* row);
  void evict_front();

  Table rows_;
  Row* front_ = nullptr;  // least recent
  Row* back_ = nullptr;   // most recent
  size_t capacity_;
};

}  // namespace vorn::feature_store
