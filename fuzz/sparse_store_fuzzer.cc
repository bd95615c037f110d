// The sparse store file as svs_open loads it: a store that loads is searched, grown, saved, and
// the saved file loads back with the same counts.
#include <cstdint>
#include <vector>

#include "fuzz_file.h"
#include "vector/sparse_vector_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn;
  const std::string path = fuzz::input_file("store.svs", std::span<const uint8_t>(data, size));
  Result<std::unique_ptr<SparseVectorStore>> loaded = SparseVectorStore::load(path);
  if (!loaded) return 0;
  SparseVectorStore& s = **loaded;
  // Terms 0..3 meet the seed documents' terms, while 1000 matches none; every weight is positive,
  // so none is dropped.
  const uint32_t terms[] = {0, 1, 2, 3, 1000};
  const float weights[] = {1.0f, 0.5f, 2.0f, 0.25f, 1.0f};
  const SparseVector q = SparseVector::from_pairs(terms, weights);
  // All four steps share one call, so an internal failure in one skips the steps after it.
  fuzz::as_export([&] {
    (void)s.search(q, 10);
    (void)s.mean_weights_per_document();
    (void)s.index_with_key("fuzz-new-key", q);
    (void)s.search(q, 3);
  });
  // Counts are taken after the growth, so whatever the steps left is what the saved file must
  // reproduce.
  const uint64_t docs = s.document_count(), terms_n = s.term_count(), postings = s.posting_count();
  const std::string again = fuzz::scratch_dir() + "/again.svs";
  // A save that fails is not a finding; only a saved file that fails to load or loads with other
  // counts aborts.
  if (s.save(again)) {
    Result<std::unique_ptr<SparseVectorStore>> reloaded = SparseVectorStore::load(again);
    fuzz::check(reloaded.has_value(), "a saved store does not load");
    fuzz::check((*reloaded)->document_count() == docs && (*reloaded)->term_count() == terms_n &&
                    (*reloaded)->posting_count() == postings,
                "a saved store loads with other counts");
  }
  return 0;
}
