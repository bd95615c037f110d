// The key/value exports: log databases in DB_REGISTRY, reached through with_db.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "log/engine.h"
#include "log/engine_registry.h"
#include "ffi/frame.h"
#include "vorndb/vorndb.h"

using vorn::Atom;
using vorn::DbConfig;
using vorn::Result;
using vorn::Status;
using vorn::VornDB;
using vorn::with_db;
using namespace vorn::ffi;

namespace {

// The code of a write: the offset or count on success, else the family's code.
int64_t write_code(const Result<uint64_t>& r) {
  // A write's success value and its failure code share one int64 return. A successful append that
  // reports 42 comes back as 42, and any failed call comes back as the family's code from
  // error_code.
  return r ? static_cast<int64_t>(*r) : error_code(r.error(), kKv);
}

// A Status carries no value, so every export built on it reports success as 1 and failure as the
// family's code.
int32_t status_code(const Status& s) { return s ? 1 : error_code(s.error(), kKv); }

int64_t put(const char* path, const char* key, const Atom& value) {
  // The append runs through with_db on the database registered under the path text. Whatever
  // with_db or append fails with reaches the host through write_code.
  return write_code(with_db(path, [&](VornDB& db) { return db.append(key, value); }));
}

int32_t open_with(const char* path, bool sync_on_write) {
  // Compression and delta are off for every database opened through these exports; only
  // sync_on_write differs between the two open calls.
  const DbConfig config{.enable_compression = false, .enable_delta = false, .sync_on_write = sync_on_write};
  // Any failure collapses to kKv.error, so unlike status_code the kind of error is not passed on
  // to the host.
  return vorn::open_db_with_config(path, config) ? 1 : kKv.error;
}

// The key's current value: the value, or the family's code for why there is none.
struct Lookup {
  std::optional<Atom> value;
  // Starts at 1 so that a found value reads as success; it is only changed when value is empty.
  int32_t code = 1;
};

Lookup lookup(const char* path, const char* key) {
  // Three outcomes follow. A with_db failure keeps its kind through error_code, an absent key
  // gives kKvAbsent, and a present value is moved out with code 1.
  Result<std::optional<Atom>> r = with_db(path, [&](VornDB& db) { return db.get(key); });
  if (!r) return {std::nullopt, error_code(r.error(), kKv)};
  if (!r->has_value()) return {std::nullopt, kKvAbsent};
  return {std::move(*r), 1};
}

}  // namespace

extern "C" VORN_API int32_t VORN_open(const char* path) {
  return guarded<int32_t>(kKv.caught, [&]() -> int32_t {
    if (!is_text(path)) return kKv.bad_arg;
    // The plain open always syncs on each write.
    return open_with(path, true);
  });
}

extern "C" VORN_API int32_t VORN_open_with_config(const char* path, int32_t sync_on_write) {
  return guarded<int32_t>(kKv.caught, [&]() -> int32_t {
    if (!is_text(path)) return kKv.bad_arg;
    // Any nonzero flag enables syncing, so both 1 and -7 mean true.
    return open_with(path, sync_on_write != 0);
  });
}

extern "C" VORN_API int32_t VORN_close(const char* path) {
  return guarded<int32_t>(kKv.caught, [&]() -> int32_t {
    if (!is_text(path)) return kKv.bad_arg;
    // Closing goes through close_db directly rather than with_db, so it does not first look up an
    // open database.
    return status_code(vorn::close_db(path));
  });
}

extern "C" VORN_API int32_t VORN_compact(const char* path) {
  return guarded<int32_t>(kKv.caught, [&]() -> int32_t {
    if (!is_text(path)) return kKv.bad_arg;
    // Compact is run on the registered database; only success or the family's code comes back.
    return status_code(with_db(path, [](VornDB& db) { return db.compact(); }));
  });
}

extern "C" VORN_API int64_t VORN_put_float(const char* path, const char* key, double value) {
  return guarded<int64_t>(kKv.caught, [&]() -> int64_t {
    if (!is_text(path) || !is_text(key)) return kKv.bad_arg;
    return put(path, key, Atom::from_float(value));
  });
}

extern "C" VORN_API int64_t VORN_put_int(const char* path, const char* key, int64_t value) {
  return guarded<int64_t>(kKv.caught, [&]() -> int64_t {
    if (!is_text(path) || !is_text(key)) return kKv.bad_arg;
    // Each typed put only picks the Atom constructor; the append and the return code are shared
    // through put.
    return put(path, key, Atom::from_int(value));
  });
}

extern "C" VORN_API int64_t VORN_put_text(const char* path, const char* key, const char* text) {
  return guarded<int64_t>(kKv.caught, [&]() -> int64_t {
    if (!is_text(path) || !is_text(key) || !is_text(text)) return kKv.bad_arg;
    return put(path, key, Atom::from_text(text));
  });
}

extern "C" VORN_API int64_t VORN_put_bytes(const char* path, const char* key, const uint8_t* data, size_t len) {
  return guarded<int64_t>(kKv.caught, [&]() -> int64_t {
    // is_span checks the pointer and length before a span is built over the caller's buffer.
    if (!is_text(path) || !is_text(key) || !is_span(data, len)) return kKv.bad_arg;
    // Written from the caller's buffer, without a copy (see VornDB::append_bytes).
    return write_code(with_db(path, [&](VornDB& db) { return db.append_bytes(key, std::span<const uint8_t>(data, len)); }));
  });
}

extern "C" VORN_API int64_t VORN_put_vector(const char* path, const char* key, const float* data, uint16_t dims) {
  return guarded<int64_t>(kKv.caught, [&]() -> int64_t {
    if (!is_text(path) || !is_text(key) || !is_span(data, dims)) return kKv.bad_arg;
    // dims is 16-bit, so at most 65535 floats are copied out of the caller's array into the Atom.
    return put(path, key, Atom::from_vector(copy_span(data, dims), dims));
  });
}

extern "C" VORN_API int64_t VORN_put_floats_batch(const char* path, const char* key, const double* values,
                                                  size_t count) {
  return guarded<int64_t>(kKv.caught, [&]() -> int64_t {
    if (!is_text(path) || !is_text(key) || !is_span(values, count)) return kKv.bad_arg;
    // The values are copied into a vector the call owns before the database is reached.
    const std::vector<double> batch = copy_span(values, count);
    return write_code(with_db(path, [&](VornDB& db) { return db.append_floats_batch(key, batch); }));
  });
}

extern "C" VORN_API int32_t VORN_delete(const char* path, const char* key) {
  return guarded<int32_t>(kKv.caught, [&]() -> int32_t {
    if (!is_text(path) || !is_text(key)) return kKv.bad_arg;
    // A delete reports only success (1) or the family's code for why it failed.
    return status_code(with_db(path, [&](VornDB& db) { return db.delete_key(key); }));
  });
}

extern "C" VORN_API int32_t VORN_get_float(const char* path, const char* key, double* out_value) {
  return guarded<int32_t>(kKv.caught, [&]() -> int32_t {
    if (!is_text(path) || !is_text(key) || out_value == nullptr) return kKv.bad_arg;
    Lookup found = lookup(path, key);
    // A missing value returns the lookup's code, either kKvAbsent or a with_db failure code.
    // out_value is written only on success.
    if (!found.value) return found.code;
    if (!found.value->is_float()) return kKvWrongType;
    *out_value = found.value->as_float();
    return 1;
  });
}

extern "C" VORN_API int32_t VORN_get_int(const char* path, const char* key, int64_t* out_value) {
  return guarded<int32_t>(kKv.caught, [&]() -> int32_t {
    if (!is_text(path) || !is_text(key) || out_value == nullptr) return kKv.bad_arg;
    Lookup found = lookup(path, key);
    if (!found.value) return found.code;
    // A value stored as any other type gives kKvWrongType and leaves out_value unchanged.
    if (!found.value->is_int()) return kKvWrongType;
    *out_value = found.value->as_int();
    return 1;
  });
}

extern "C" VORN_API char* VORN_get_text(const char* path, const char* key, size_t* out_len) {
  return guarded<char*>(nullptr, [&]() -> char* {
    // On bad arguments out_len is left unwritten.
    if (!is_text(path) || !is_text(key) || out_len == nullptr) return nullptr;
    Lookup found = lookup(path, key);
    // Every other failure, whether a missing key, a wrong type or a database error, gives null
    // with out_len 0, so the host cannot tell these cases apart.
    char* text = found.value && found.value->is_text() ? new_text(found.value->as_text()) : nullptr;
    *out_len = text != nullptr ? found.value->as_text().size() : 0;
    return text;
  });
}

extern "C" VORN_API uint8_t* VORN_get_bytes(const char* path, const char* key, size_t* out_len) {
  return guarded<uint8_t*>(nullptr, [&]() -> uint8_t* {
    if (!is_text(path) || !is_text(key) || out_len == nullptr) return nullptr;
    Lookup found = lookup(path, key);
    uint8_t* data = nullptr;
    // The bytes are copied into a new array that is handed to the host.
    if (found.value && found.value->is_bytes()) data = new_array<uint8_t>(found.value->as_bytes());
    *out_len = data != nullptr ? found.value->as_bytes().size() : 0;
    return data;
  });
}

extern "C" VORN_API int32_t VORN_get_vector(const char* path, const char* key, float** out_data,
                                            uint16_t* out_dims) {
  return guarded<int32_t>(kKv.caught, [&]() -> int32_t {
    if (!is_text(path) || !is_text(key) || out_data == nullptr || out_dims == nullptr) return kKv.bad_arg;
    Lookup found = lookup(path, key);
    int32_t code = found.code;
    // A value of another type overrides the lookup's success code, while absent or error codes
    // pass through unchanged.
    if (found.value && !found.value->is_vector()) code = kKvWrongType;
    if (code != 1) {
      *out_data = nullptr;
      *out_dims = 0;
      return code;
    }
    // The host reads and releases the array by the stored dimension count, so the array holds
    // exactly that many floats even when a damaged file gave a list of another length.
    const vorn::VectorValue& v = found.value->as_vector();
    std::vector<float> floats(v.dims, 0.0f);
    // For example, with dims 4 and 3 stored floats the fourth is 0.0; with 5 stored floats only
    // the first 4 are kept.
    std::copy_n(v.data.begin(), std::min<size_t>(v.dims, v.data.size()), floats.begin());
    *out_data = new_array<float>(floats);
    *out_dims = v.dims;
    return 1;
  });
}

extern "C" VORN_API double* VORN_get_history_tensor(const char* path, const char* key, size_t* out_len) {
  return guarded<double*>(nullptr, [&]() -> double* {
    if (!is_text(path) || !is_text(key) || out_len == nullptr) return nullptr;
    Result<std::vector<double>> floats = with_db(path, [&](VornDB& db) -> Result<std::vector<double>> {
      VORN_ASSIGN_OR_RETURN(std::vector<Atom> history, db.get_history(key));
      std::vector<double> out;
      out.reserve(history.size());
      for (const Atom& a : history) {
        // Only float entries are kept. A history of 1.0, "a", 2.0 yields [1.0, 2.0] with out_len
        // 2, so out_len can be shorter than the history.
        if (a.is_float()) out.push_back(a.as_float());
      }
      return out;
    });
    // Any failure of get_history, including an unopened database, gives null and out_len 0.
    double* data = floats ? new_array<double>(*floats) : nullptr;
    *out_len = data != nullptr ? floats->size() : 0;
    return data;
  });
}

extern "C" VORN_API int32_t VORN_exists(const char* path, const char* key) {
  return guarded<int32_t>(kKv.caught, [&]() -> int32_t {
    if (!is_text(path) || !is_text(key)) return kKv.bad_arg;
    Result<bool> live = with_db(path, [&](VornDB& db) { return db.exists(key); });
    // The result has three cases: 1 for a live key, 0 for none, and the family's code when exists
    // fails.
    return live ? (*live ? 1 : 0) : error_code(live.error(), kKv);
  });
}

extern "C" VORN_API char** VORN_keys(const char* path, size_t* out_count) {
  return guarded<char**>(nullptr, [&]() -> char** {
    if (!is_text(path) || out_count == nullptr) return nullptr;
    Result<std::vector<std::string>> keys = with_db(path, [](VornDB& db) { return db.keys(); });
    // The key texts are copied into a new array for the host, and out_count holds how many there
    // are.
    char** array = keys ? new_key_array(*keys) : nullptr;
    *out_count = array != nullptr ? keys->size() : 0;
    return array;
  });
}
