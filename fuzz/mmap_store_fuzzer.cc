// The memory-mapped store file as VORN_mmap_vector_store_new opens it: a store that opens is
// counted, searched, grown and checkpointed, and reopens with the same key count.
#include <cstdint>
#include <vector>

#include "fuzz_file.h"
#include "vector/mmap_vector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn;
  const std::span<const uint8_t> in(data, size);
  const std::string path = fuzz::input_file("store.mvec", in);
  MmapVectorConfig config;
  config.dims = fuzz::le16(in, 8);  // the file's own dims, so the open gets past the check
  config.metric = DistanceMetric::Euclidean;
  config.initial_capacity = 1;
  uint64_t len = 0;
  {
    Result<std::unique_ptr<MmapVectorStore>> store = MmapVectorStore::create(path, config);
    if (!store) return 0;
    MmapVectorStore& s = **store;
    const std::vector<float> query(config.dims, 0.5f);
    fuzz::as_export([&] { (void)s.search(query, 4); });
    fuzz::as_export([&] { (void)s.insert("fuzz-new-key", query); });
    fuzz::as_export([&] { (void)s.get_slice("fuzz-new-key"); });
    if (!s.checkpoint()) return 0;
    len = s.len();
  }
  Result<std::unique_ptr<MmapVectorStore>> again = MmapVectorStore::create(path, config);
  fuzz::check(again.has_value(), "a checkpointed store does not reopen");
  fuzz::check((*again)->len() == len, "a checkpointed store reopens with another key count");
  return 0;
}
