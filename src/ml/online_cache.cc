/*
 * An LRU cache of feature rows keyed by (group, entity). Each Row lives in a node of rows_ and is
 * also threaded into an intrusive list from front_ (least recent) to back_ (most recent). put
 * creates and appends rows and then evicts from the front, while get and get_one move a found row
 * to the back. Every row in rows_ sits in the list exactly once.
 */
#include "ml/online_cache.h"

namespace vorn::feature_store {

OnlineCache::OnlineCache(size_t capacity) : capacity_(capacity) { rows_.reserve(capacity); }

// The lookup uses the tuple of the two texts; a packed string key is built only in put, when a row
// is created.
OnlineCache::Row* OnlineCache::find(std::string_view group, std::string_view entity) {
  auto it = rows_.find(TextTuple<2>{{group, entity}});
  return it == rows_.end() ? nullptr : &it->second;
}

// On an empty list the row becomes both front_ and back_.
void OnlineCache::link_back(Row* row) {
  row->prev = back_;
  row->next = nullptr;
  if (back_ != nullptr) back_->next = row;
  back_ = row;
  if (front_ == nullptr) front_ = row;
}

// The row must be in the list. Clearing its links leaves a detached node for link_back.
void OnlineCache::unlink(Row* row) {
  if (row->prev != nullptr) row->prev->next = row->next; else front_ = row->next;
  if (row->next != nullptr) row->next->prev = row->prev; else back_ = row->prev;
  row->prev = row->next = nullptr;
}

void OnlineCache::evict_front() {
  Row* victim = front_;
  // The row is unlinked before the erase because erasing destroys the node that its neighbours
  // still point to.
  unlink(victim);
  rows_.erase(rows_.find(*victim->key));  // by position: the key lives in the node itself
}

void OnlineCache::put(std::string_view group, std::string_view entity, std::string_view feature, FeatureValue value,
                      uint64_t timestamp) {
  Row* row = find(group, entity);
  const bool created = row == nullptr;
  if (created) {
    // row->key points at the node's own key, which stays put for as long as the node exists.
    auto [it, inserted] = rows_.try_emplace(pack(TextTuple<2>{{group, entity}}));
    row = &it->second;
    row->key = &it->first;
  }
  auto slot = row->features.find(feature);
  if (slot == row->features.end()) {
    row->features.emplace(std::string(feature), Slot{std::move(value), timestamp});
  } else if (slot->second.timestamp <= timestamp) {
    slot->second = Slot{std::move(value), timestamp};
  }
  // Only a new row is linked and can push the size over capacity. Example: with capacity 2 holding
  // A and B, put of C links C and then evicts A. With capacity 0, the new row is evicted at once.
  if (!created) return;
  link_back(row);
  while (rows_.size() > capacity_ && front_ != nullptr) evict_front();
}

std::optional<std::vector<OnlineCache::Triple>> OnlineCache::get(std::string_view group, std::string_view entity,
                                                                 std::span<const std::string> features) {
  Row* row = find(group, entity);
  if (row == nullptr) return std::nullopt;
  // The row is relinked before any name is searched, so even a lookup that finds nothing marks it
  // as used.
  unlink(row);
  link_back(row);
  std::vector<Triple> found;
  for (const std::string& name : features) {
    auto slot = row->features.find(std::string_view(name));
    if (slot != row->features.end()) found.emplace_back(name, slot->second.value, slot->second.timestamp);
  }
  if (found.empty()) return std::nullopt;
  return found;
}

const FeatureValue* OnlineCache::get_one(std::string_view group, std::string_view entity, std::string_view feature) {
  Row* row = find(group, entity);
  if (row == nullptr) return nullptr;
  unlink(row);
  link_back(row);
  auto slot = row->features.find(feature);
  return slot == row->features.end() ? nullptr : &slot->second.value;
}

}  // namespace vorn::feature_store
