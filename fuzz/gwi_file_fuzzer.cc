// The gravity-well file as VORN_gwi_open opens it: an index that opens is searched, grown and
// closed (header written, map flushed), and opens again with the same entry count.
#include <cstdint>
#include <vector>

#include "fuzz_file.h"
#include "index/gwi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn;
  const std::string path = fuzz::input_file("index.gwi", std::span<const uint8_t>(data, size));
  uint64_t entries = 0;
  {
    Result<std::unique_ptr<GravityWellIndex>> opened = GravityWellIndex::open(path);
    if (!opened) return 0;
    GravityWellIndex& index = **opened;
    const std::vector<float> query(index.config().dims, 0.5f);
    fuzz::as_export([&] { (void)index.search_with_nprobe(query, 5, 1); });
    fuzz::as_export([&] { (void)index.search_with_nprobe(query, 5, 4); });
    fuzz::as_export([&] { (void)index.insert("fuzz-new-key", query); });
    if (!index.write_header() || !index.flush()) return 0;
    entries = index.entry_count();
  }
  Result<std::unique_ptr<GravityWellIndex>> again = GravityWellIndex::open(path);
  fuzz::check(again.has_value(), "a closed index does not open again");
  fuzz::check((*again)->entry_count() == entries, "a closed index opens with another entry count");
  return 0;
}
