// The cascade file as VORN_cascade_new loads it: an index that loads is searched, grown and
// saved, and the saved file loads back with the same key count (less the empty key, which a
// save leaves out).
#include <cstdint>
#include <vector>

#include "fuzz_file.h"
#include "index/cascade/index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn;
  using vorn::cascade::CascadeIndex;
  const std::string path = fuzz::input_file("index.cascade", std::span<const uint8_t>(data, size));
  Result<std::unique_ptr<CascadeIndex>> loaded = CascadeIndex::load(path);
  if (!loaded) return 0;
  CascadeIndex& index = **loaded;
  index.detach();  // saved explicitly below, to another file
  const std::vector<float> query(index.config().dims, 0.5f);
  fuzz::as_export([&] { (void)index.search_with_params(query, 5, 4, 20); });
  fuzz::as_export([&] { (void)index.insert("fuzz-new-key", query); });
  // A node under the empty key is not saved (a file cannot name it), so it does not come back.
  const uint64_t len = index.len() - (index.graph().key_to_id().contains("") ? 1 : 0);
  const std::string again = fuzz::scratch_dir() + "/again.cascade";
  if (index.save(again)) {
    Result<std::unique_ptr<CascadeIndex>> reloaded = CascadeIndex::load(again);
    fuzz::check(reloaded.has_value(), "a saved index does not load");
    (*reloaded)->detach();
    fuzz::check((*reloaded)->len() == len, "a saved index loads with another key count");
  }
  return 0;
}
