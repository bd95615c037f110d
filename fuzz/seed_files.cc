// Writes the seed corpus of the file-format targets: small valid files of every format, made by
// the library's own writers, into <dir>/<target>/. Run by the fuzz build.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "index/cascade/index.h"
#include "index/gwi.h"
#include "log/engine.h"
#include "vector/hnsw.h"
#include "vector/mmap_vector.h"
#include "vector/sparse_vector_store.h"

namespace {

namespace fs = std::filesystem;
using namespace vorn;

// Builds a repeatable vector of `dims` floats from `seed` with an xorshift sequence; x % 2001
// gives 0..2000, so each float lies in -1.0..1.0 in steps of 0.001. The + 1 keeps seed 0 from a
// zero state, which xorshift never leaves.
std::vector<float> vec(uint64_t seed, size_t dims) {
  std::vector<float> v(dims);
  uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (float& f : v) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    f = static_cast<float>(x % 2001) / 1000.0f - 1.0f;
  }
  return v;
}

// Any writer that fails ends the whole run here with exit status 1, after naming the step on
// standard error.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "seed_files: %s\n", what.c_str());
  std::exit(1);
}

void must(const Status& st, const std::string& what) {
  if (!st) fail(what);
}

// The Result form hands back the value moved out, so a caller can keep an owning pointer such as a
// created store.
template <class T>
T must(Result<T> r, const std::string& what) {
  if (!r) fail(what);
  return std::move(*r);
}

// Four graphs: an empty one and one for each metric, with small neighbour counts and beams so the
// files stay small.
void hnsw_seeds(const fs::path& dir) {
  struct Shape { const char* name; uint16_t dims; DistanceMetric metric; int nodes; };
  for (const Shape& s : {Shape{"empty", 4, DistanceMetric::Cosine, 0}, Shape{"cosine", 8, DistanceMetric::Cosine, 24},
                         Shape{"euclid", 4, DistanceMetric::Euclidean, 12},
                         Shape{"dot", 6, DistanceMetric::DotProduct, 8}}) {
    HnswConfig config;
    config.max_neighbors_layer0 = 4;
    config.max_neighbors_upper = 2;
    config.ef_construction = 16;
    config.ef_search = 16;
    HnswIndex index(s.dims, s.metric, config, 7);
    for (int i = 0; i < s.nodes; ++i) index.insert("k" + std::to_string(i), vec(i, s.dims));
    // Each seed is named after its shape with no extension, so the cleanup in main, which drops
    // names holding a dot, keeps it.
    must(index.save((dir / s.name).string()), "hnsw save");
  }
}

// Stores of 0, 3 and 7 entries at 64 dims, the smallest dimension the stores accept.
void mmap_seeds(const fs::path& dir) {
  for (int n : {0, 3, 7}) {
    MmapVectorConfig config;
    config.dims = 64;
    config.metric = DistanceMetric::Euclidean;
    config.initial_capacity = 1;
    config.checkpoint_interval_secs = 0;
    const std::string path = (dir / ("entries" + std::to_string(n))).string();
    auto store = must(MmapVectorStore::create(path, config), "mmap create");
    for (int i = 0; i < n; ++i) must(store->insert("key" + std::to_string(i), vec(i, 64)), "mmap insert");
    // Only a checkpoint writes the header, so without it the appended entries would not be seen
    // when the file is opened.
    must(store->checkpoint(), "mmap checkpoint");
  }
}

// One empty store and one of 12 documents whose terms overlap (i, i + 1, and 100 + i % 3), so
// posting lists hold several documents.
void sparse_seeds(const fs::path& dir) {
  SparseVectorStore empty;
  must(empty.save((dir / "empty").string()), "sparse save");
  SparseVectorStore s;
  for (uint32_t i = 0; i < 12; ++i) {
    const uint32_t terms[] = {i, i + 1, 100 + i % 3};
    const float weights[] = {1.0f, 0.5f, 0.25f * static_cast<float>(i + 1)};
    // For i = 3, 7 and 11 the document has no key, so the file also holds keyless documents; every
    // weight is above 0, so none is dropped.
    if (i % 4 == 3) (void)s.index(SparseVector::from_pairs(terms, weights));
    else (void)s.index_with_key("doc" + std::to_string(i), SparseVector::from_pairs(terms, weights));
  }
  (void)s.remove("doc1");
  must(s.save((dir / "docs").string()), "sparse save");
}

// Indexes with 2 children per attractor and one level, built from 4 sample vectors.
void gwi_seeds(const fs::path& dir) {
  for (int entries : {0, 6}) {
    GwiConfig config;
    config.dims = 64;
    config.branching_factor = 2;
    config.num_levels = 1;
    config.initial_capacity = 4;
    config.kmeans_iterations = 2;
    const std::string path = (dir / ("entries" + std::to_string(entries))).string();
    auto index = must(GravityWellIndex::create(path, config), "gwi create");
    std::vector<std::vector<float>> samples;
    for (int i = 0; i < 4; ++i) samples.push_back(vec(100 + i, 64));
    must(index->initialize_attractors(samples), "gwi initialize");
    // Keys cycle through g0..g3, so with 6 entries g0 and g1 are filed twice.
    for (int i = 0; i < entries; ++i) must(index->insert("g" + std::to_string(i % 4), vec(i, 64)), "gwi insert");
    must(index->write_header(), "gwi header");
    must(index->flush(), "gwi flush");
  }
  // An index created but never given attractors.
  GwiConfig config;
  config.dims = 64;
  config.branching_factor = 2;
  config.num_levels = 1;
  config.initial_capacity = 1;
  auto bare = must(GravityWellIndex::create((dir / "uninitialized").string(), config), "gwi create");
}

// Indexes of 0, 5 and 30 keys at 8 dims, with small bucket and neighbour limits.
void cascade_seeds(const fs::path& dir) {
  for (int n : {0, 5, 30}) {
    cascade::CascadeConfig config;
    config.dims = 8;
    config.num_bits = 3;
    config.num_tables = 2;
    config.max_bucket_size = 4;
    config.max_neighbors = 3;
    config.max_reverse_neighbors = 4;
    const std::string path = (dir / ("keys" + std::to_string(n))).string();
    auto index = must(cascade::CascadeIndex::create(path, config), "cascade create");
    for (int i = 0; i < n; ++i) must(index->insert("c" + std::to_string(i), vec(i, 8)), "cascade insert");
    must(index->save(path), "cascade save");
    index->detach();
  }
}

// Three logs: plain, compressed with float differences, and the latter compacted; the third
// DbConfig field turns syncing off.
void log_seeds(const fs::path& dir) {
  struct Shape { const char* name; bool compression, delta, compact; };
  for (const Shape& s : {Shape{"plain", false, false, false}, Shape{"packed", true, true, false},
                         Shape{"compacted", true, true, true}}) {
    const std::string path = (dir / s.name).string();
    auto db = must(VornDB::with_config(path, DbConfig{s.compression, s.delta, false}), "log open");
    must(db->append("f", Atom::from_float(1.5)), "append");
    must(db->append("f", Atom::from_float(2.25)), "append");
    // The batch carries -0.0 and infinity, so the float record forms meet values that differ bit
    // for bit.
    must(db->append_floats_batch("f", {3.0, 3.5, -0.0, INFINITY}), "batch");
    must(db->append("i", Atom::from_int(-42)), "append");
    must(db->append("t", Atom::from_text("h\xc3\xa9llo " + std::string(300, 'z'))), "append");
    must(db->append("b", Atom::from_bytes({0, 1, 2, 255})), "append");
    must(db->append("v", Atom::from_vector({0.5f, -1.0f, 2.0f}, 3)), "append");
    must(db->append("n", Atom::null()), "append");
    // Key i ends as a tombstone, and f below changes from floats to an integer, so replay sees
    // deletion and a change of type.
    must(db->delete_key("i"), "delete");
    must(db->append("f", Atom::from_int(7)), "append");
    if (s.compact) must(db->compact(), "compact");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: seed_files <dir>\n");
    return 2;
  }
  const fs::path root = argv[1];
  struct Target { const char* name; void (*write)(const fs::path&); };
  for (const Target& t : {Target{"hnsw_file_fuzzer", hnsw_seeds}, Target{"mmap_store_fuzzer", mmap_seeds},
                          Target{"sparse_store_fuzzer", sparse_seeds}, Target{"gwi_file_fuzzer", gwi_seeds},
                          Target{"cascade_file_fuzzer", cascade_seeds}, Target{"log_replay_fuzzer", log_seeds}}) {
    const fs::path dir = root / t.name;
    // Each target directory starts empty, so no seed left by an earlier run stays in the corpus.
    fs::remove_all(dir);
    fs::create_directories(dir);
    t.write(dir);
    // Side files (a graph, a compaction leftover) are not seeds of this target.
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().find('.') != std::string::npos) fs::remove(e.path());
  }
  return 0;
}
