// PointInTimeIndex: every ingested value of every feature series, a series being one (group,
// entity, feature) triple, ordered by event time. Memory only; never rebuilt from the log.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ml/feature_value.h"
#include "ml/text_key.h"

namespace vorn::feature_store {

class PointInTimeIndex {
 public:
  struct Entry {
    FeatureValue value;
    uint64_t offset = 0;  // file offset of the log entry; carried, never read
  };
  // Event timestamp -> entry, ascending (unsigned).
  using Series = std::map<uint64_t, Entry>;

  // Stores (value, offset) under `timestamp`, replacing an entry already stored there.
  void insert(std::string_view group, std::string_view entity, std::string_view feature, uint64_t timestamp,
              uint64_t offset, FeatureValue value);

  // The value with the greatest timestamp at or before `t`; NULL when the series does not exist
  // or begins after `t`. Valid until the index changes.
  const FeatureValue* lookup(std::string_view group, std::string_view entity, std::string_view feature,
                             uint64_t t) const;

  // The whole series in ascending timestamp order; nullopt when it does not exist. The pointers
  // stay valid until the index changes.
  std::optional<std::vector<std::pair<uint64_t, const FeatureValue*>>> get_all(std::string_view group,
                                                                              std::string_view entity,
                                                                              std::string_view feature) const;

  // The series itself, or NULL.
  const Series* series(std::string_view group, std::string_view entity, std::string_view feature) const;

  size_t series_count() const { return series_.size(); }

 private:
  std::unordered_map<std::string, Series, TupleHash<3>, TupleEqual<3>> series_;
};

}  // namespace vorn::feature_store
