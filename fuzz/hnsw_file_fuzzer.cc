// The HNSW side file as the dense stores load it: a graph that loads is searched, grown and saved,
// and the saved file loads back to the same node count. A damaged graph may stop an operation
// with an internal failure (the export's -100), never crash.
#include <cstdint>
#include <vector>

#include "fuzz_file.h"
#include "vector/hnsw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn;
  const std::span<const uint8_t> in(data, size);
  const std::string path = fuzz::input_file("store.hnsw", in);
  // The stores ask for their own dims and metric; take the file's, so loading gets past them.
  const uint16_t dims = fuzz::le16(in, 6);
  const uint8_t code = size > 8 ? data[8] : 0;
  const DistanceMetric metric = code == 1 ? DistanceMetric::Euclidean : code == 2 ? DistanceMetric::DotProduct
                                                                                  : DistanceMetric::Cosine;
  Result<std::unique_ptr<HnswIndex>> loaded = HnswIndex::load_validated(path, dims, metric);
  if (!loaded) return 0;
  HnswIndex& index = **loaded;
  const std::vector<float> query(dims, 0.25f);
  fuzz::as_export([&] { (void)index.search(query, 5); });
  fuzz::as_export([&] {
    index.insert("fuzz-new-key", query);
    (void)index.search(query, 3);
  });
  const size_t nodes = index.size();
  const std::string again = fuzz::scratch_dir() + "/again.hnsw";
  if (index.save(again)) {
    Result<std::unique_ptr<HnswIndex>> reloaded = HnswIndex::load_validated(again, dims, metric);
    fuzz::check(reloaded.has_value(), "a saved graph does not load");
    fuzz::check((*reloaded)->size() == nodes, "a saved graph loads with another node count");
  }
  return 0;
}
