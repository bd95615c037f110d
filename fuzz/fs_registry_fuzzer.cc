// The feature store's readers of stored bytes: the schema registry record (which yields an empty
// registry on any damage) and the stored feature value. Every schema decoded is then used to
// check a few rows, so its patterns, bounds and messages run too. A decoded feature value
// encodes back to exactly the bytes it was read from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "ml/feature_value.h"
#include "ml/schema.h"

namespace {

using vorn::feature_store::FeatureValue;
using vorn::feature_store::Row;

void check(bool ok) {
  if (!ok) std::abort();
}

void value_round_trip(std::span<const uint8_t> in) {
  vorn::Reader r(in);
  vorn::Result<FeatureValue> v = FeatureValue::decode(r);
  if (!v) return;
  vorn::Writer w;
  v->encode(w);
  const std::vector<uint8_t> again = w.take();
  check(again.size() == r.position());
  check(std::memcmp(again.data(), in.data(), again.size()) == 0);
  (void)v->debug();
}

void validate_rows(const vorn::feature_store::SchemaMap& registry) {
  vorn::feature_store::RegexCache cache;
  for (const auto& [group, schema] : registry) {
    Row row;
    for (const auto& col : schema.columns) {
      row.emplace_back(col.name, FeatureValue::string(col.name));
      row.emplace_back(col.name, FeatureValue::float64(-1.5e300));
      row.emplace_back(col.name, FeatureValue::int64(7));
      if (col.default_value) row.emplace_back(col.name, *col.default_value);
    }
    for (size_t i = 0; i < row.size(); ++i) {
      (void)schema.validate_row(std::span(row).subspan(i, 1), &cache);
      (void)schema.validate_row(std::span(row).subspan(i, 1));
    }
    (void)schema.validate_row(Row{});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  validate_rows(vorn::feature_store::read_registry(in));
  // The map alone, as it sits inside the registry's data field.
  vorn::Result<vorn::feature_store::SchemaMap> map = vorn::feature_store::decode_schema_map(in);
  if (map) validate_rows(*map);
  value_round_trip(in);
  return 0;
}
