/*
 * Checks feature rows against a FeatureSchema and decodes the stored schema registry. validate_row
 * first checks each provided value against its column (unknown names, nulls, type, numeric range,
 * pattern, allowed values), then checks that required not-null columns are present. Compiled
 * patterns can be shared through RegexCache. Decoding runs through one Reader in a fixed byte
 * order: the PersistedRegistry envelope, then its data as a schema map, then each schema, column
 * and constraint set. read_registry turns every failure into an empty map.
 */
#include "ml/schema.h"

#include <re2/re2.h>

namespace vorn::feature_store {
namespace {

// Smallest record sizes, used to refuse counts the remaining bytes cannot hold.
constexpr size_t kMinTextSize = 8;
// These minimums feed Reader::count, which refuses a count that the remaining bytes could not
// hold. Example: this sum is 18, so 100 bytes left admit at most 5 columns.
constexpr size_t kMinColumnSize = 8 + 4 + 1 + 1 + 1 + 3;
constexpr size_t kMinSchemaSize = 8 + 8 + 4 + 1 + 8 + 8 + 1;
// A map entry is a group text followed by a schema, so its smallest size is the sum of those two
// minimums.
constexpr size_t kMinMapEntrySize = kMinTextSize + kMinSchemaSize;

Status invalid(std::string text) { return fail(VornError::invalid_input(std::move(text))); }

std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

// With logging off, a bad pattern is silent here and surfaces only through ok() and error() in
// validate_row.
std::unique_ptr<re2::RE2> compile(const std::string& pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  return std::make_unique<re2::RE2>(pattern, options);
}

Result<std::optional<std::string>> optional_text(Reader& in) {
  VORN_ASSIGN_OR_RETURN(bool present, in.optional_tag());
  if (!present) return std::optional<std::string>();
  VORN_ASSIGN_OR_RETURN(std::string text, in.text());
  return std::optional<std::string>(std::move(text));
}

Result<std::optional<double>> optional_f64(Reader& in) {
  VORN_ASSIGN_OR_RETURN(bool present, in.optional_tag());
  if (!present) return std::optional<double>();
  VORN_ASSIGN_OR_RETURN(double v, in.fixed<double>());
  return std::optional<double>(v);
}

// The count is already bounded by the remaining bytes, which keeps the reserve bounded as well.
Result<std::vector<std::string>> text_list(Reader& in) {
  VORN_ASSIGN_OR_RETURN(uint64_t n, in.count(kMinTextSize));
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));  // at most one per 8 bytes left
  for (uint64_t i = 0; i < n; ++i) {
    VORN_ASSIGN_OR_RETURN(std::string text, in.text());
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace

RegexCache::RegexCache() = default;
RegexCache::~RegexCache() = default;

// Patterns that fail to compile are cached too. When the cache is full it is cleared completely,
// which invalidates every reference handed out before, so callers use the result at once as
// validate_row does.
const re2::RE2& RegexCache::get(const std::string& pattern) {
  auto it = compiled_.find(pattern);
  if (it != compiled_.end()) return *it->second;
  if (compiled_.size() >= kCapacity) compiled_.clear();
  return *compiled_.emplace(pattern, compile(pattern)).first->second;
}

// Linear search by name; with duplicate names the first column wins.
const ColumnDef* FeatureSchema::column(std::string_view name) const {
  for (const ColumnDef& c : columns) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

Status FeatureSchema::validate_row(std::span<const std::pair<std::string, FeatureValue>> row,
                                   RegexCache* cache) const {
  for (const auto& [name, value] : row) {
    const ColumnDef* col = column(name);
    // An unknown name fails the whole row at once, before any later value is looked at.
    if (col == nullptr) return invalid("Unknown column " + quoted(name) + " in schema " + quoted(this->name));
    // Entity-key and event-timestamp columns skip every check, their type included.
    if (col->is_entity_key || col->is_event_timestamp) continue;
    const std::string prefix = "Column " + quoted(col->name) + ": ";
    // A null bypasses the type check; only a not_null constraint refuses it.
    if (value.is_null()) {
      if (col->constraints && col->constraints->not_null) {
        return invalid(prefix + "null value not allowed (not_null constraint)");
      }
      continue;
    }
    if (!col->dtype.accepts(value)) {
      return invalid(prefix + "expected type " + std::string(col->dtype.name()) + ", got " + value.debug());
    }
    if (!col->constraints) continue;
    const ColumnConstraints& c = *col->constraints;

    // Only Float64 and Int64 get range checks. Int64 is converted to double, so values above 2^53
    // are compared after rounding.
    std::optional<double> number;
    if (value.kind() == FeatureValue::Kind::Float64) number = value.as_float64();
    if (value.kind() == FeatureValue::Kind::Int64) number = static_cast<double>(value.as_int64());
    // The comparisons are strict, so a value equal to a bound passes: min 0 accepts 0.
    if (c.min_value && number && *c.min_value > *number) {
      return invalid(prefix + "value " + plain_f64(*number) + " is below minimum " + plain_f64(*c.min_value));
    }
    if (c.max_value && number && *number > *c.max_value) {
      return invalid(prefix + "value " + plain_f64(*number) + " is above maximum " + plain_f64(*c.max_value));
    }
    // Patterns and allowed values apply only to strings. Other kinds have passed every check by
    // this point.
    if (value.kind() != FeatureValue::Kind::String) continue;
    const std::string& text = value.as_string();
    if (c.pattern) {
      std::unique_ptr<re2::RE2> own;
      const re2::RE2* regex = nullptr;
      // Without a cache, the pattern is compiled again for every value checked.
      if (cache != nullptr) {
        regex = &cache->get(*c.pattern);
      } else {
        own = compile(*c.pattern);
        regex = own.get();
      }
      // An invalid pattern is reported only when a string value reaches it.
      if (!regex->ok()) return invalid(prefix + "invalid regex " + quoted(*c.pattern) + ": " + regex->error());
      // PartialMatch succeeds on a match anywhere in the text: "[0-9]+" accepts "ab12", and
      // anchors are needed to match the whole text.
      if (!re2::RE2::PartialMatch(text, *regex)) {
        return invalid(prefix + "value " + quoted(text) + " does not match regex " + quoted(*c.pattern));
      }
    }
    // Exact byte comparison. The list text for the error is built only when the value is refused.
    if (c.allowed_values) {
      bool allowed = false;
      std::string list = "[";
      for (const std::string& a : *c.allowed_values) {
        if (a == text) {
          allowed = true;
          break;
        }
      }
      if (!allowed) {
        for (size_t i = 0; i < c.allowed_values->size(); ++i) {
          if (i > 0) list.append(", ");
          list.append(debug_text((*c.allowed_values)[i]));
        }
        list.push_back(']');
        return invalid(prefix + "value " + quoted(text) + " not in allowed values " + list);
      }
    }
  }
  // This second pass finds required columns that are absent. A column given as null was already
  // refused in the first pass.
  for (const ColumnDef& col : columns) {
    if (col.is_entity_key || col.is_event_timestamp || !col.constraints || !col.constraints->not_null) continue;
    // A column with a default passes even when it is absent from the row.
    if (col.default_value) continue;
    bool provided = false;
    for (const auto& pair : row) {
      if (pair.first == col.name) {
        provided = true;
        break;
      }
    }
    if (!provided) return invalid("Column " + quoted(col.name) + ": required (not_null) but not provided and no default");
  }
  return {};
}

// The fields are read in the order the writer put them. A change here moves every later field of
// the column.
Result<ColumnConstraints> decode_constraints(Reader& in) {
  ColumnConstraints c;
  VORN_ASSIGN_OR_RETURN(c.not_null, in.boolean());
  VORN_ASSIGN_OR_RETURN(c.min_value, optional_f64(in));
  VORN_ASSIGN_OR_RETURN(c.max_value, optional_f64(in));
  VORN_ASSIGN_OR_RETURN(c.pattern, optional_text(in));
  VORN_ASSIGN_OR_RETURN(bool has_allowed, in.optional_tag());
  if (has_allowed) {
    VORN_ASSIGN_OR_RETURN(std::vector<std::string> allowed, text_list(in));
    c.allowed_values = std::move(allowed);
  }
  return c;
}

Result<ColumnDef> decode_column(Reader& in) {
  ColumnDef col;
  VORN_ASSIGN_OR_RETURN(col.name, in.text());
  // The column fields come in a fixed order, and a wrong read misplaces every later column and
  // schema in the map.
  VORN_ASSIGN_OR_RETURN(col.dtype, FeatureType::decode(in));
  VORN_ASSIGN_OR_RETURN(bool has_default, in.optional_tag());
  if (has_default) {
    VORN_ASSIGN_OR_RETURN(FeatureValue v, FeatureValue::decode(in));
    col.default_value = std::move(v);
  }
  VORN_ASSIGN_OR_RETURN(bool has_constraints, in.optional_tag());
  if (has_constraints) {
    VORN_ASSIGN_OR_RETURN(ColumnConstraints c, decode_constraints(in));
    col.constraints = std::move(c);
  }
  VORN_ASSIGN_OR_RETURN(bool has_ttl, in.optional_tag());
  if (has_ttl) {
    VORN_ASSIGN_OR_RETURN(uint64_t ttl, in.fixed<uint64_t>());
    col.ttl_seconds = ttl;
  }
  VORN_ASSIGN_OR_RETURN(col.is_entity_key, in.boolean());
  VORN_ASSIGN_OR_RETURN(col.is_event_timestamp, in.boolean());
  VORN_ASSIGN_OR_RETURN(col.deprecated, in.boolean());
  return col;
}

Result<FeatureSchema> decode_schema(Reader& in) {
  FeatureSchema s;
  VORN_ASSIGN_OR_RETURN(s.name, in.text());
  VORN_ASSIGN_OR_RETURN(uint64_t n, in.count(kMinColumnSize));
  // No reserve: a column's record is far smaller than the column, so growth follows the bytes
  // actually decoded.
  for (uint64_t i = 0; i < n; ++i) {
    VORN_ASSIGN_OR_RETURN(ColumnDef col, decode_column(in));
    s.columns.push_back(std::move(col));
  }
  // The trailing fields must be read, even though validation never uses them, so that the next map
  // entry starts at the right byte.
  VORN_ASSIGN_OR_RETURN(s.carried_number, in.fixed<uint32_t>());
  VORN_ASSIGN_OR_RETURN(s.carried_text, optional_text(in));
  VORN_ASSIGN_OR_RETURN(s.carried_texts, text_list(in));
  VORN_ASSIGN_OR_RETURN(s.carried_wide_number, in.fixed<uint64_t>());
  VORN_ASSIGN_OR_RETURN(s.carried_note, optional_text(in));
  return s;
}

Result<SchemaMap> decode_schema_map(std::span<const uint8_t> bytes) {
  Reader in(bytes);
  VORN_ASSIGN_OR_RETURN(uint64_t n, in.count(kMinMapEntrySize));
  SchemaMap map;
  for (uint64_t i = 0; i < n; ++i) {
    VORN_ASSIGN_OR_RETURN(std::string group, in.text());
    VORN_ASSIGN_OR_RETURN(FeatureSchema schema, decode_schema(in));
    // A group that occurs twice keeps its last schema.
    map.insert_or_assign(std::move(group), std::move(schema));
  }
  return map;
}

Result<PersistedRegistry> decode_persisted_registry(std::span<const uint8_t> bytes) {
  Reader in(bytes);
  PersistedRegistry r;
  // The envelope's version is returned as read; read_registry decides which versions it accepts.
  VORN_ASSIGN_OR_RETURN(r.version, in.fixed<uint32_t>());
  VORN_ASSIGN_OR_RETURN(r.data, in.bytes());
  VORN_ASSIGN_OR_RETURN(r.reserved, in.bytes());
  return r;
}

// Decode errors and versions above 1 both give the empty map, the same as an empty registry.
// Versions 0 and 1 are decoded.
SchemaMap read_registry(std::span<const uint8_t> bytes) {
  Result<PersistedRegistry> registry = decode_persisted_registry(bytes);
  if (!registry || registry->version > 1) return {};
  Result<SchemaMap> map = decode_schema_map(registry->data);
  if (!map) return {};
  return std::move(*map);
}

}  // namespace vorn::feature_store
