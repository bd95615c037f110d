/*
 * An as-of index of feature values. series_ maps a packed (group, entity, feature) key to an
 * ordered map from event timestamp to entry. insert creates a series on its first value, lookup
 * answers "latest at or before t" by binary search, and get_all exposes the whole series as
 * pointers into the stored entries.
 */
#include "ml/pit_index.h"

namespace vorn::feature_store {

void PointInTimeIndex::insert(std::string_view group, std::string_view entity, std::string_view feature,
                              uint64_t timestamp, uint64_t offset, FeatureValue value) {
  const TextTuple<3> key{{group, entity, feature}};
  auto it = series_.find(key);
  // The first find uses the tuple; the packed key is built only when the series is new.
  if (it == series_.end()) it = series_.try_emplace(pack(key)).first;
  // A second value at the same timestamp replaces both the value and the offset.
  it->second.insert_or_assign(timestamp, Entry{std::move(value), offset});
}

const PointInTimeIndex::Series* PointInTimeIndex::series(std::string_view group, std::string_view entity,
                                                         std::string_view feature) const {
  auto it = series_.find(TextTuple<3>{{group, entity, feature}});
  return it == series_.end() ? nullptr : &it->second;
}

const FeatureValue* PointInTimeIndex::lookup(std::string_view group, std::string_view entity,
                                             std::string_view feature, uint64_t t) const {
  const Series* s = series(group, entity, feature);
  if (s == nullptr) return nullptr;
  // Example: for a series at 10 and 20, t=15 lands on 20 and steps back to 10, t=20 lands on end
  // and steps back to 20, and t=5 lands on begin, which gives NULL.
  auto after = s->upper_bound(t);
  if (after == s->begin()) return nullptr;
  return &std::prev(after)->second.value;
}

std::optional<std::vector<std::pair<uint64_t, const FeatureValue*>>> PointInTimeIndex::get_all(
    std::string_view group, std::string_view entity, std::string_view feature) const {
  const Series* s = series(group, entity, feature);
  if (s == nullptr) return std::nullopt;
  std::vector<std::pair<uint64_t, const FeatureValue*>> out;
  out.reserve(s->size());
  for (const auto& [ts, entry] : *s) out.emplace_back(ts, &entry.value);
  return out;
}

}  // namespace vorn::feature_store
