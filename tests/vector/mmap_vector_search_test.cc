// The memory-mapped store's exact search scores its entries where they lie in the mapping, at
// whatever byte address the keys before them leave them. These tests hold it to the plain
// search it replaces, row for row and bit for bit: every stored vector copied into aligned
// memory, scored with distance_many and ranked by score (IEEE total order, NaN last, ties in file
// order).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "testutil.h"
#include "vector/distance.h"
#include "vector/distance_kernels.h"
#include "vector/mmap_vector.h"

namespace vorn {
namespace {

using testing::TempDir;

constexpr DistanceMetric kMetrics[] = {DistanceMetric::Cosine, DistanceMetric::Euclidean, DistanceMetric::DotProduct};

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

bool same_bits(std::span<const float> a, std::span<const float> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size_bytes()) == 0;
}

// Values that upset sums and orderings: NaNs of both signs and another payload, infinities,
// signed zeros, denormals, overflowing and vanishing magnitudes.
float awkward(std::mt19937& rng) {
  static const float kValues[] = {std::numeric_limits<float>::quiet_NaN(),
                                  -std::numeric_limits<float>::quiet_NaN(),
                                  std::bit_cast<float>(0x7FA00001u),  // a signalling NaN's payload
                                  std::numeric_limits<float>::infinity(),
                                  -std::numeric_limits<float>::infinity(),
                                  0.0f,
                                  -0.0f,
                                  std::numeric_limits<float>::denorm_min(),
                                  -std::numeric_limits<float>::denorm_min(),
                                  std::numeric_limits<float>::max(),
                                  -std::numeric_limits<float>::max(),
                                  1e-20f,
                                  -1e-20f,
                                  1.0f,
                                  -1.0f};
  std::uniform_int_distribution<size_t> pick(0, std::size(kValues) - 1);
  return kValues[pick(rng)];
}

enum class Data { Random, Adversarial };

// `count` vectors of `dims` floats. Adversarial data mixes awkward values into ordinary ones
// (sparsely, so that not every score is NaN) and repeats vectors, whose scores then tie.
std::vector<std::vector<float>> make_vectors(Data data, size_t count, size_t dims, std::mt19937& rng) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<int> percent(0, 99);
  std::vector<std::vector<float>> out;
  for (size_t i = 0; i < count; ++i) {
    if (data == Data::Adversarial && i > 0 && percent(rng) < 10) {
      out.push_back(out[std::uniform_int_distribution<size_t>(0, i - 1)(rng)]);
      continue;
    }
    std::vector<float> v(dims);
    const int kind = data == Data::Random ? 0 : percent(rng) % 5;
    for (float& x : v) {
      switch (kind) {
        case 1: x = 0.0f; break;                               // a zero vector (cosine's 1.0)
        case 2: x = -0.0f; break;                              // and its negative twin
        case 3: x = percent(rng) < 2 ? awkward(rng) : normal(rng); break;
        default: x = normal(rng); break;
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

// The exact search as the store did it while it copied every entry out first, kept as the
// reference: each stored vector copied into aligned memory (get_slice), scored sixteen at a time
// through distance_many, then all of them ranked stably by distance_key (the IEEE total order,
// every NaN last), each with a copy of its vector. A search for k gives the first k rows.
std::vector<MmapSearchResult> reference_ranking(const MmapVectorStore& store,
                                                const std::vector<std::string>& file_order,
                                                std::span<const float> query) {
  const size_t n = store.config().dims;
  std::vector<std::vector<float>> copies;
  for (const std::string& key : file_order) copies.push_back(store.get_slice(key).value());
  std::vector<float> scores(copies.size());
  for (size_t i = 0; i < copies.size(); i += 16) {
    const size_t m = std::min<size_t>(16, copies.size() - i);
    const float* lanes[16];
    for (size_t j = 0; j < m; ++j) lanes[j] = copies[i + j].data();
    distance_many(store.config().metric, query, n, lanes, m, scores.data() + i);
  }
  std::vector<size_t> order(copies.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return distance_key(scores[a]) < distance_key(scores[b]); });
  std::vector<MmapSearchResult> out;
  for (size_t i = 0; i < order.size(); ++i) {
    out.push_back({file_order[order[i]], copies[order[i]], scores[order[i]]});
  }
  return out;
}

// `got` is the first min(k, all) rows of the ranking `want`.
void expect_same_rows(const std::vector<MmapSearchResult>& got, const std::vector<MmapSearchResult>& want,
                      size_t k) {
  ASSERT_EQ(got.size(), std::min(k, want.size()));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].key, want[i].key) << "row " << i;
    EXPECT_EQ(bits(got[i].score), bits(want[i].score)) << "row " << i;
    EXPECT_TRUE(same_bits(got[i].vector, want[i].vector)) << "row " << i;
  }
}

// Where each entry's floats begin in the file: after the 64-byte header, entries lie back to back
// as (u16 key length, key, floats).
std::vector<uint64_t> float_offsets(const std::vector<std::string>& keys, size_t dims) {
  std::vector<uint64_t> out;
  uint64_t offset = kMmapVectorHeaderSize;
  for (const std::string& key : keys) {
    out.push_back(offset + 2 + key.size());
    offset += 2 + key.size() + 4 * dims;
  }
  return out;
}

TEST(MmapVectorSearchTest, ExactSearchGivesThePlainSearchRowsAtEveryEntryAlignment) {
  struct Case {
    DistanceMetric metric;
    uint16_t dims;  // 64 fills whole 8-float loads; 67 and 133 leave a tail of 3 and 5
    Data data;
  };
  std::vector<Case> cases;
  for (DistanceMetric m : kMetrics) {
    for (uint16_t dims : {uint16_t{64}, uint16_t{67}, uint16_t{133}}) {
      for (Data data : {Data::Random, Data::Adversarial}) cases.push_back({m, dims, data});
    }
  }
  // No multiple of the scan's block of 16 or the kernel's groups of 8: the last batch is a partial one.
  constexpr size_t kEntries = 613;
  TempDir dir;
  std::mt19937 rng(20240615);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << metric_name(c.metric) << " dims " << c.dims
                                      << (c.data == Data::Random ? " random" : " adversarial"));
    // Keys of 0 to 66 bytes put the entries' floats at every offset modulo 64 (the lanes of a
    // 32-byte load, the positions in a cache line), as the check below confirms.
    std::vector<std::string> keys;
    std::uniform_int_distribution<size_t> pad(0, 63);
    keys.push_back("");
    while (keys.size() < kEntries) keys.push_back(std::to_string(keys.size()) + std::string(pad(rng), 'x'));
    std::set<uint64_t> alignments;
    for (uint64_t offset : float_offsets(keys, c.dims)) alignments.insert(offset % 64);
    ASSERT_EQ(alignments.size(), 64u);

    const std::vector<std::vector<float>> vectors = make_vectors(c.data, kEntries, c.dims, rng);
    std::vector<std::vector<float>> queries = make_vectors(c.data, 6, c.dims, rng);
    queries.push_back(vectors[kEntries / 2]);                  // a stored vector: a zero distance
    queries.push_back(std::vector<float>(c.dims, 0.0f));       // every cosine score 1.0, ties
    queries.push_back(std::vector<float>(c.dims, std::numeric_limits<float>::infinity()));
    queries.push_back(std::vector<float>(c.dims, std::numeric_limits<float>::quiet_NaN()));  // all NaN

    MmapVectorConfig config;
    config.dims = c.dims;
    config.metric = c.metric;
    config.index_threshold = 0;  // never a graph: every search is exact
    config.initial_capacity = 64;  // small, so the file also grows while it fills
    const std::string path = dir.file(std::string(metric_name(c.metric)) + "-" + std::to_string(c.dims) +
                                      (c.data == Data::Random ? "-random" : "-adversarial") + ".mvec");
    for (bool reopened : {false, true}) {
      SCOPED_TRACE(reopened ? "reopened: entries listed from the file" : "entries appended by this store");
      auto created = MmapVectorStore::create(path, config);
      ASSERT_TRUE(created) << created.error().message();
      MmapVectorStore& store = **created;
      if (!reopened) {
        for (size_t i = 0; i < kEntries; ++i) ASSERT_TRUE(store.insert(keys[i], vectors[i]));
      }
      ASSERT_EQ(store.len(), kEntries);
      for (size_t q = 0; q < queries.size(); ++q) {
        const std::vector<MmapSearchResult> want = reference_ranking(store, keys, queries[q]);
        for (size_t k : {size_t{1}, size_t{10}, size_t{33}, kEntries, kEntries + 5}) {
          SCOPED_TRACE(::testing::Message() << "query " << q << " k " << k);
          auto got = store.search(queries[q], k);
          ASSERT_TRUE(got) << got.error().message();
          expect_same_rows(*got, want, k);
          if (::testing::Test::HasFailure()) return;  // one failing search tells the story
        }
      }
    }
  }
}

// Each kernel reading vectors in place gives, for floats at any byte address, the bits its aligned
// twin gives for the same floats; NaN payloads included, which the portable and the AVX2 kernels
// may propagate differently from each other.
TEST(MmapVectorSearchTest, UnalignedKernelsMatchTheAlignedOnesAtEveryByteOffset) {
  using Aligned = void (*)(DistanceMetric, const float*, size_t, const float* const*, size_t, float*) noexcept;
  using Unaligned = void (*)(DistanceMetric, const float*, size_t, const uint8_t* const*, size_t, float*) noexcept;
  struct Kernel {
    const char* name;
    Aligned aligned;
    Unaligned unaligned;
  };
  std::vector<Kernel> kernels = {
      {"dispatched",
       [](DistanceMetric m, const float* q, size_t n, const float* const* v, size_t count, float* out) noexcept {
         distance_many(m, std::span<const float>(q, n), n, v, count, out);
       },
       [](DistanceMetric m, const float* q, size_t n, const uint8_t* const* v, size_t count, float* out) noexcept {
         distance_many_unaligned(m, std::span<const float>(q, n), n, v, count, out);
       }},
      {"portable", kernels::distance_many_portable, kernels::distance_many_unaligned_portable},
  };
  if (kernels::avx2_available()) {
    kernels.push_back({"avx2", kernels::distance_many_avx2, kernels::distance_many_unaligned_avx2});
  }

  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<int> percent(0, 99);
  const size_t lengths[] = {0, 1, 7, 9, 64, 67, 133};
  const size_t counts[] = {1, 7, 8, 9, 16, 31, 32, 33, 40};  // partial, whole and several groups of 8
  for (DistanceMetric m : kMetrics) {
    for (size_t n : lengths) {
      for (size_t count : counts) {
        std::vector<std::vector<float>> vectors(count, std::vector<float>(n));
        for (auto& v : vectors) {
          for (float& x : v) x = percent(rng) < 5 ? awkward(rng) : normal(rng);
        }
        std::vector<float> query(n);
        for (float& x : query) x = percent(rng) < 3 ? awkward(rng) : normal(rng);
        if (count > 1) vectors[1] = query;
        std::vector<const float*> aligned;
        for (const auto& v : vectors) aligned.push_back(v.data());

        // Vector j starts `shift` bytes into the buffer plus j strides of an odd length, so the
        // vectors of one call lie at different alignments too.
        const size_t stride = 4 * n + 1;
        std::vector<uint8_t> bytes(64 + count * stride);
        for (const Kernel& kernel : kernels) {
          std::vector<float> want(count);
          kernel.aligned(m, query.data(), n, aligned.data(), count, want.data());
          for (size_t shift = 0; shift < 64; ++shift) {
            SCOPED_TRACE(::testing::Message() << kernel.name << " " << metric_name(m) << " n " << n << " count "
                                              << count << " shift " << shift);
            std::vector<const uint8_t*> lanes;
            for (size_t j = 0; j < count; ++j) {
              uint8_t* at = bytes.data() + shift + j * stride;
              if (n > 0) std::memcpy(at, vectors[j].data(), 4 * n);
              lanes.push_back(at);
            }
            std::vector<float> got(count);
            kernel.unaligned(m, query.data(), n, lanes.data(), count, got.data());
            for (size_t j = 0; j < count; ++j) ASSERT_EQ(bits(got[j]), bits(want[j])) << "vector " << j;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace vorn
