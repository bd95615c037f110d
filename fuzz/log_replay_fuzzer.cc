// A whole log file replayed as VORN_open replays it (every record, damaged tails and all): every
// live key is read with its history; when every read succeeds, compaction keeps each current
// value, and so does a reopen of the compacted file.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "fuzz_file.h"
#include "log/engine.h"
#include "log/types.h"

namespace {
// Bit equality through the record form (a NaN equals itself).
bool same(const vorn::Atom& a, const vorn::Atom& b) { return vorn::encode_atom(a) == vorn::encode_atom(b); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn;
  const std::string path = fuzz::input_file("data.log", std::span<const uint8_t>(data, size));
  // Compression and float differences on, so every record form is read back.
  const DbConfig config{.enable_compression = true, .enable_delta = true, .sync_on_write = false};
  std::map<std::string, Atom> current;
  bool all_read = true;
  {
    Result<std::unique_ptr<VornDB>> db = VornDB::with_config(path, config);
    if (!db) return 0;
    for (const std::string& key : (*db)->keys()) {
      Result<std::optional<Atom>> value = (*db)->get(key);
      (void)(*db)->get_history(key);
      if (!value) {
        all_read = false;
        continue;
      }
      fuzz::check(value->has_value(), "a listed key has no value");
      current.emplace(key, **value);
    }
    if (!all_read) return 0;
    if (!(*db)->compact()) return 0;
    for (const auto& [key, value] : current) {
      Result<std::optional<Atom>> after = (*db)->get(key);
      fuzz::check(after.has_value() && after->has_value() && same(**after, value), "compaction changed a value");
    }
  }
  Result<std::unique_ptr<VornDB>> again = VornDB::with_config(path, config);
  fuzz::check(again.has_value(), "a compacted log does not open");
  fuzz::check((*again)->keys().size() == current.size(), "a compacted log reopens with another key count");
  for (const auto& [key, value] : current) {
    Result<std::optional<Atom>> after = (*again)->get(key);
    fuzz::check(after.has_value() && after->has_value() && same(**after, value), "a reopened value differs");
  }
  return 0;
}
