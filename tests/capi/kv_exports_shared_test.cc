// A key/value database and a vector store on one file, through the exports: compaction by one
// family must not lose what the other writes before or after it.
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "testutil.h"
#include "vorndb/vorndb.h"

namespace {

using vorn::testing::TempDir;

constexpr uint16_t kDims = 64;

// Windows refuses to rename over a file that another handle holds open: there a compaction while
// the other family has the file open fails (0) and changes nothing.
#ifdef _WIN32
constexpr int32_t kCompacted = 0;
#else
constexpr int32_t kCompacted = 1;
#endif

std::vector<float> vector_of(int seed) {
  std::vector<float> v(kDims);
  for (uint16_t i = 0; i < kDims; ++i) v[i] = static_cast<float>(seed * 100 + i);
  return v;
}

std::set<std::string> live_keys(const char* path) {
  size_t n = 0;
  char** keys = VORN_keys(path, &n);
  std::set<std::string> out;
  for (size_t i = 0; i < n; ++i) out.insert(keys[i]);
  VORN_free_keys(keys, n);
  return out;
}

// The smallest case: a vector stored after a compaction by the key/value family used to go to
// the replaced, unnamed file, and one stored just before it was missing from the new file.
TEST(KvSharedFileTest, VectorsAroundACompactionSurvive) {
  TempDir dir;
  const std::string path = dir.file("both.log");
  const char* p = path.c_str();
  ASSERT_EQ(VORN_open(p), 1);
  ASSERT_EQ(VORN_vector_store_new(p, kDims, 0), 1);
  ASSERT_EQ(VORN_vector_store_insert(p, "before", vector_of(1).data(), kDims), 1);
  ASSERT_EQ(VORN_compact(p), kCompacted);
  ASSERT_EQ(VORN_vector_store_insert(p, "after", vector_of(2).data(), kDims), 1);
  ASSERT_EQ(VORN_vector_store_close(p), 1);
  ASSERT_EQ(VORN_close(p), 1);

  ASSERT_EQ(VORN_open(p), 1);
  EXPECT_EQ(live_keys(p), (std::set<std::string>{"vec/before", "vec/after"}));
  ASSERT_EQ(VORN_close(p), 1);
}

// Both families write in turn and compact now and then; every write they acknowledged is in
// the file afterwards, with its latest value.
TEST(KvSharedFileTest, InterleavedWritesAndCompactionsKeepEveryAcknowledgedWrite) {
  TempDir dir;
  const std::string path = dir.file("both.log");
  const char* p = path.c_str();
  ASSERT_EQ(VORN_open(p), 1);
  ASSERT_EQ(VORN_vector_store_new_with_config(p, kDims, 0, 0), 1);
  std::mt19937 rng(7);
  std::map<std::string, double> floats;
  std::map<std::string, int> vectors;
  for (int step = 0; step < 300; ++step) {
    const int key = static_cast<int>(rng() % 20);
    switch (rng() % 5) {
      case 0:
      case 1: {
        const std::string k = "f" + std::to_string(key);
        ASSERT_GE(VORN_put_float(p, k.c_str(), step), 0);
        floats[k] = step;
        break;
      }
      case 2:
      case 3: {
        const std::string k = "v" + std::to_string(key);
        ASSERT_EQ(VORN_vector_store_insert(p, k.c_str(), vector_of(step).data(), kDims), 1);
        vectors["vec/" + k] = step;
        break;
      }
      default:
        ASSERT_EQ(VORN_compact(p), kCompacted);
    }
  }
  ASSERT_EQ(VORN_vector_store_close(p), 1);
  ASSERT_EQ(VORN_close(p), 1);

  ASSERT_EQ(VORN_open(p), 1);
  std::set<std::string> want;
  for (const auto& [k, v] : floats) {
    want.insert(k);
    double got = 0;
    ASSERT_EQ(VORN_get_float(p, k.c_str(), &got), 1) << k;
    EXPECT_EQ(got, v) << k;
  }
  for (const auto& [k, seed] : vectors) {
    want.insert(k);
    float* data = nullptr;
    uint16_t dims = 0;
    ASSERT_EQ(VORN_get_vector(p, k.c_str(), &data, &dims), 1) << k;
    ASSERT_EQ(dims, kDims);
    EXPECT_EQ(std::vector<float>(data, data + dims), vector_of(seed)) << k;
    VORN_free_vector(data, dims);
  }
  EXPECT_EQ(live_keys(p), want);
  ASSERT_EQ(VORN_close(p), 1);
}

}  // namespace
