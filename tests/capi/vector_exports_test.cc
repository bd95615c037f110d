// The vector store exports, driven through the public header as a host does.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <atomic>
#include <vector>

#include "testutil.h"
#include "vorndb/vorndb.h"

namespace {

using vorn::testing::TempDir;

constexpr uint16_t kDims = 64;

// prefix followed by n in decimal.
std::string numbered(const char* prefix, int64_t n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

std::vector<float> at(float x, size_t pos = 0) {
  std::vector<float> v(kDims, 0.0f);
  v[pos] = x;
  return v;
}

// The search result text, or "<failed: code>" when *out_json was left untouched.
std::string search_json(const std::string& path, const std::vector<float>& query, size_t k, int32_t* code) {
  char* json = nullptr;
  *code = VORN_vector_store_search(path.c_str(), query.data(), static_cast<uint16_t>(query.size()), k, &json);
  if (json == nullptr) return "<untouched>";
  std::string text(json);
  VORN_free_json(json);
  return text;
}

int32_t search_count(const std::string& path, const std::vector<float>& query, size_t k) {
  int32_t code = 0;
  search_json(path, query, k, &code);
  return code;
}

// A store whose registry key is removed at the end of the test.
class OpenStore {
 public:
  OpenStore(const TempDir& dir, const std::string& name, int32_t metric = 1)
      : path_(dir.file(name)) {
    EXPECT_EQ(VORN_vector_store_new_with_config(path_.c_str(), kDims, metric, 0), 1);
  }
  ~OpenStore() { VORN_vector_store_close(path_.c_str()); }
  const std::string& path() const { return path_; }
  const char* c() const { return path_.c_str(); }

 private:
  std::string path_;
};

TEST(VectorExportsTest, CreateCodes) {
  TempDir dir;
  const std::string good = dir.file("v.db");
  const std::string missing_parent = dir.file("no/such/v.db");
  struct Case {
    const char* name;
    const char* path;
    uint16_t dims;
    int32_t want;
  };
  const Case cases[] = {
      {"NULL path", nullptr, 64, -2},
      {"path not UTF-8", "v\xff.db", 64, -2},
      {"parent missing", missing_parent.c_str(), 64, -2},
      {"dims below 64", good.c_str(), 32, 0},
      {"dims above 8192", good.c_str(), 8193, 0},
      {"dims 64", good.c_str(), 64, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VORN_vector_store_new(c.path, c.dims, 0), c.want);
    EXPECT_EQ(VORN_vector_store_new_with_config(c.path, c.dims, 0, 0), c.want);
  }
  EXPECT_EQ(VORN_vector_store_close(good.c_str()), 1);
  // A refused dims registers nothing.
  const std::string small = dir.file("small.db");
  EXPECT_EQ(VORN_vector_store_new(small.c_str(), 32, 0), 0);
  EXPECT_EQ(VORN_vector_store_has_index(small.c_str()), -1);
  EXPECT_EQ(VORN_vector_store_close(small.c_str()), -1);
}

TEST(VectorExportsTest, CreateTakesAnyDimensionOverStoredVectors) {
  // A create whose dims differ from those of the vectors the file holds opens it (replacing the
  // store open under the path), and searches score every vector over the length it shares with
  // the query.
  TempDir dir;
  const std::string path = dir.file("v.db");
  const std::vector<float> a = at(3.0f);
  std::vector<float> b(128, 0.0f);
  b[0] = 1.0f;
  b[100] = 50.0f;  // beyond the first 64: counts only against a query of 128
  ASSERT_EQ(VORN_vector_store_new(path.c_str(), kDims, 1), 1);
  ASSERT_EQ(VORN_vector_store_insert(path.c_str(), "a", a.data(), kDims), 1);

  ASSERT_EQ(VORN_vector_store_new(path.c_str(), 128, 1), 1);
  EXPECT_EQ(VORN_vector_store_insert(path.c_str(), "b", b.data(), 128), 1);
  EXPECT_EQ(VORN_vector_store_insert(path.c_str(), "c", a.data(), kDims), 0);  // the store's dims are 128 now
  int32_t code = 0;
  std::string json = search_json(path, std::vector<float>(128, 0.0f), 10, &code);
  EXPECT_EQ(code, 2);
  EXPECT_TRUE(json.starts_with(R"([{"key":"a","score":3.0,"vector":[3.0,)")) << json;
  EXPECT_NE(json.find(R"({"key":"b","score":50.0099983215332,"vector":[1.0,)"), std::string::npos) << json;
  ASSERT_EQ(VORN_vector_store_close(path.c_str()), 1);

  ASSERT_EQ(VORN_vector_store_new(path.c_str(), kDims, 1), 1);
  json = search_json(path, at(0.0f), 10, &code);
  EXPECT_EQ(code, 2);
  EXPECT_TRUE(json.starts_with(R"([{"key":"b","score":1.0,"vector":[1.0,)")) << json;
  EXPECT_EQ(VORN_vector_store_close(path.c_str()), 1);
}

TEST(VectorExportsTest, ArgumentAndLookupCodes) {
  TempDir dir;
  OpenStore store(dir, "v.db");
  const std::string unknown = dir.file("unknown.db");
  const std::vector<float> v = at(1.0f);
  const char* keys[] = {"a"};
  char* json = nullptr;
  struct Case {
    const char* name;
    int32_t got;
    int32_t want;
  };
  const Case cases[] = {
      {"insert NULL path", VORN_vector_store_insert(nullptr, "a", v.data(), kDims), -2},
      {"insert NULL key", VORN_vector_store_insert(store.c(), nullptr, v.data(), kDims), -2},
      {"insert key not UTF-8", VORN_vector_store_insert(store.c(), "\xc0\xaf", v.data(), kDims), -2},
      {"insert NULL vector", VORN_vector_store_insert(store.c(), "a", nullptr, kDims), -2},
      {"insert NULL vector, dims 0", VORN_vector_store_insert(store.c(), "a", nullptr, 0), 0},
      {"insert wrong dims", VORN_vector_store_insert(store.c(), "a", v.data(), kDims - 1), 0},
      {"insert not open", VORN_vector_store_insert(unknown.c_str(), "a", v.data(), kDims), -1},
      {"batch NULL keys", VORN_vector_store_insert_batch(store.c(), nullptr, v.data(), kDims, 1), -2},
      {"batch NULL vectors", VORN_vector_store_insert_batch(store.c(), keys, nullptr, kDims, 1), -2},
      {"batch NULL vectors, count 0", VORN_vector_store_insert_batch(store.c(), keys, nullptr, kDims, 0), 0},
      {"batch not open", VORN_vector_store_insert_batch(unknown.c_str(), keys, v.data(), kDims, 1), -1},
      {"fast batch NULL path", VORN_vector_store_insert_batch_fast(nullptr, keys, v.data(), kDims, 1), -2},
      {"search NULL query", VORN_vector_store_search(store.c(), nullptr, 0, 1, &json), -2},
      {"search NULL out_json", VORN_vector_store_search(store.c(), v.data(), kDims, 1, nullptr), -2},
      {"search not open", VORN_vector_store_search(unknown.c_str(), v.data(), kDims, 1, &json), -1},
      {"build not open", VORN_vector_store_build_index(unknown.c_str()), -1},
      {"build path not UTF-8", VORN_vector_store_build_index("\xed\xa0\x80"), -2},
      {"has_index NULL", VORN_vector_store_has_index(nullptr), -2},
      {"flush not open", VORN_vector_store_flush(unknown.c_str()), -1},
      {"flush NULL", VORN_vector_store_flush(nullptr), -2},
      {"close not UTF-8", VORN_vector_store_close("\xf5\x80\x80\x80"), -2},
      {"close never opened", VORN_vector_store_close(unknown.c_str()), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  EXPECT_EQ(json, nullptr);
  EXPECT_EQ(search_count(store.path(), v, 10), 0);  // none of the above stored anything
}

TEST(VectorExportsTest, BatchCodes) {
  TempDir dir;
  OpenStore store(dir, "v.db");
  std::vector<float> rows;
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) {
    auto v = at(static_cast<float>(i));
    rows.insert(rows.end(), v.begin(), v.end());
    names.push_back(numbered("k", i));
  }
  std::vector<const char*> keys;
  for (auto& n : names) keys.push_back(n.c_str());

  // One NULL key among ten refuses the whole call.
  std::vector<const char*> holed = keys;
  holed[6] = nullptr;
  EXPECT_EQ(VORN_vector_store_insert_batch(store.c(), holed.data(), rows.data(), kDims, 10), -2);
  EXPECT_EQ(search_count(store.path(), at(0.0f), 100), 0);

  // dims 0 is an internal failure, reported on standard error.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(VORN_vector_store_insert_batch(store.c(), keys.data(), rows.data(), 0, 3), -100);
  EXPECT_EQ(VORN_vector_store_insert_batch_fast(store.c(), keys.data(), nullptr, 0, 0), -100);
  EXPECT_NE(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(VORN_vector_store_insert_batch(store.c(), keys.data(), rows.data(), kDims, 0), 0);

  EXPECT_EQ(VORN_vector_store_insert_batch(store.c(), keys.data(), rows.data(), kDims, 4), 4);
  EXPECT_EQ(VORN_vector_store_insert_batch_fast(store.c(), keys.data(), rows.data(), kDims, 10), 6);
  EXPECT_EQ(search_count(store.path(), at(0.0f), 100), 10);
  // Rows of another dimension fail in the store.
  EXPECT_EQ(VORN_vector_store_insert_batch(store.c(), keys.data(), rows.data(), kDims - 1, 2), 0);
}

TEST(VectorExportsTest, SearchResultText) {
  TempDir dir;
  OpenStore store(dir, "v.db");
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Elements chosen for their number forms; b differs from a by 2.0 in its last element.
  std::vector<float> a = at(0.1f);
  a[1] = -0.0f;
  a[2] = 1e-5f;
  a[3] = 1e16f;
  a[4] = 1.5f;
  std::vector<float> b = a;
  b[63] = 2.0f;
  std::vector<float> c = at(nan, 5);
  ASSERT_EQ(VORN_vector_store_insert(store.c(), "c", c.data(), kDims), 1);
  ASSERT_EQ(VORN_vector_store_insert(store.c(), "b\"\n", b.data(), kDims), 1);
  ASSERT_EQ(VORN_vector_store_insert(store.c(), "a", a.data(), kDims), 1);

  auto zeros = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += ",0.0";
    return s;
  };
  const std::string head = "0.10000000149011612,-0.0,9.999999747378752e-6,1.0000000272564224e+16,1.5";
  const std::string want = "[{\"key\":\"a\",\"score\":0.0,\"vector\":[" + head + zeros(59) +
                           "]},{\"key\":\"b\\\"\\n\",\"score\":2.0,\"vector\":[" + head + zeros(58) +
                           ",2.0]},{\"key\":\"c\",\"score\":null,\"vector\":[0.0,0.0,0.0,0.0,0.0,null" + zeros(58) +
                           "]}]";
  int32_t code = 0;
  EXPECT_EQ(search_json(store.path(), a, 10, &code), want);
  EXPECT_EQ(code, 3);

  EXPECT_EQ(search_json(store.path(), a, 0, &code), "[]");
  EXPECT_EQ(code, 0);
  // A failed search leaves *out_json untouched.
  EXPECT_EQ(search_json(store.path(), std::vector<float>(kDims - 1), 1, &code), "<untouched>");
  EXPECT_EQ(code, 0);
}

TEST(VectorExportsTest, ReplacingCreateKeepsEveryAcknowledgedInsert) {
  // One thread inserts while another replaces the store again and again: the store registered
  // at the end holds every vector an insert acknowledged, whichever store took it.
  TempDir dir;
  const std::string path = dir.file("v.db");
  ASSERT_EQ(VORN_vector_store_new_with_config(path.c_str(), kDims, 1, 0), 1);
  constexpr int kInserts = 2000;
  std::atomic<bool> done{false};
  int acknowledged = 0;
  std::thread writer([&] {
    for (int i = 0; i < kInserts; ++i) {
      const std::vector<float> v = at(static_cast<float>(i));
      if (VORN_vector_store_insert(path.c_str(), numbered("k", i).c_str(), v.data(), kDims) == 1) ++acknowledged;
    }
    done = true;
  });
  while (!done) EXPECT_EQ(VORN_vector_store_new_with_config(path.c_str(), kDims, 1, 0), 1);
  writer.join();
  EXPECT_EQ(acknowledged, kInserts);
  EXPECT_EQ(search_count(path, at(0.0f), kInserts + 10), acknowledged);
  EXPECT_EQ(VORN_vector_store_close(path.c_str()), 1);
}

TEST(VectorExportsTest, MetricArgument) {
  TempDir dir;
  struct Case {
    int32_t metric;
    const char* want;  // the score of at(2) against a stored at(1)
  };
  const Case cases[] = {{0, "0.0"}, {7, "0.0"}, {-1, "0.0"}, {1, "1.0"}, {2, "-2.0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metric);
    OpenStore store(dir, numbered("m", c.metric) + ".db", c.metric);
    ASSERT_EQ(VORN_vector_store_insert(store.c(), "x", at(1.0f).data(), kDims), 1);
    int32_t code = 0;
    const std::string json = search_json(store.path(), at(2.0f), 1, &code);
    EXPECT_NE(json.find(std::string("\"score\":") + c.want + ","), std::string::npos) << json;
  }
}

TEST(VectorExportsTest, RelativeAndAbsolutePathsNameOneStore) {
  // A store in the current directory, named by a bare file name and by its absolute path.
  const std::string relative = numbered("vector-exports-", static_cast<int64_t>(std::random_device{}())) + ".db";
  const std::string absolute = std::filesystem::absolute(relative).string();
  ASSERT_EQ(VORN_vector_store_new_with_config(relative.c_str(), kDims, 1, 0), 1);
  EXPECT_EQ(VORN_vector_store_insert(absolute.c_str(), "a", at(1.0f).data(), kDims), 1);
  EXPECT_EQ(search_count(relative, at(0.0f), 5), 1);
  const std::string dotted = "./" + relative;
  EXPECT_EQ(VORN_vector_store_has_index(dotted.c_str()), 0);
  EXPECT_EQ(VORN_vector_store_build_index(relative.c_str()), 1);
  EXPECT_EQ(VORN_vector_store_has_index(absolute.c_str()), 1);
  EXPECT_EQ(VORN_vector_store_flush(dotted.c_str()), 1);
  EXPECT_EQ(VORN_vector_store_close(absolute.c_str()), 1);
  EXPECT_EQ(VORN_vector_store_close(relative.c_str()), -1);
  std::filesystem::remove(relative);
  std::filesystem::remove(relative + ".hnsw");
}

TEST(VectorExportsTest, CloseAndFlushNeedTheFileToExist) {
#if defined(_WIN32)
  GTEST_SKIP() << "an open file cannot be removed here";
#endif
  TempDir dir;
  const std::string path = dir.file("gone.db");
  ASSERT_EQ(VORN_vector_store_new_with_config(path.c_str(), kDims, 1, 0), 1);
  std::filesystem::remove(path);
  // The plain canonicalisation fails and the raw text is no registry key...
  const std::string spelled = dir.path().string() + "/./gone.db";
  EXPECT_EQ(VORN_vector_store_close(spelled.c_str()), -1);
  EXPECT_EQ(VORN_vector_store_flush(spelled.c_str()), -1);
  // ...while the other exports still reach the store through the parent's canonical form.
  EXPECT_EQ(VORN_vector_store_has_index(spelled.c_str()), 0);
  // Once a file is there again, close finds the store.
  vorn::testing::write_file(path, {});
  EXPECT_EQ(VORN_vector_store_close(spelled.c_str()), 1);
}

// One 10,000-key store through its life: the graph taking over at the threshold, searches above
// ef_search, save-on-drop on replacement and close, reopen with a matching and a stale side file.
TEST(VectorExportsTest, GraphLifecycle) {
  TempDir dir;
  const std::string path = dir.file("big.db");
  const std::string side = path + ".hnsw";
  const char* p = path.c_str();
  ASSERT_EQ(VORN_vector_store_new_with_config(p, kDims, 1, 0), 1);

  std::vector<std::string> names;
  std::vector<float> rows;
  for (int i = 0; i < 9999; ++i) {
    names.push_back(numbered("k", i));
    std::vector<float> v(kDims);
    for (int d = 0; d < kDims; ++d) v[d] = std::sin(static_cast<float>(i * 31 + d * 7));
    rows.insert(rows.end(), v.begin(), v.end());
  }
  std::vector<const char*> keys;
  for (auto& n : names) keys.push_back(n.c_str());
  ASSERT_EQ(VORN_vector_store_insert_batch(p, keys.data(), rows.data(), kDims, keys.size()), 9999);
  EXPECT_EQ(VORN_vector_store_has_index(p), 0);
  EXPECT_EQ(search_count(path, at(0.0f), 500), 500);  // exact: min(k, keys)

  ASSERT_EQ(VORN_vector_store_insert(p, "k9999", at(0.5f).data(), kDims), 1);
  EXPECT_EQ(VORN_vector_store_has_index(p), 1);
  ASSERT_TRUE(std::filesystem::exists(side));
  const auto built_size = std::filesystem::file_size(side);
  EXPECT_EQ(search_count(path, at(0.0f), 500), 100);  // the graph answers, at most ef_search

  // A new key makes the graph dirty; replacing the store saves it on the way out. The new store
  // read the side file before that save (10,000 nodes for 10,001 keys) and so has no graph.
  ASSERT_EQ(VORN_vector_store_insert(p, "k10000", at(0.25f).data(), kDims), 1);
  EXPECT_EQ(std::filesystem::file_size(side), built_size);
  ASSERT_EQ(VORN_vector_store_new_with_config(p, kDims, 1, 0), 1);
  const auto saved_size = std::filesystem::file_size(side);
  EXPECT_GT(saved_size, built_size);
  EXPECT_EQ(VORN_vector_store_has_index(p), 0);

  // Reopened, the side file matches the key count and is used as it is.
  ASSERT_EQ(VORN_vector_store_close(p), 1);
  ASSERT_EQ(VORN_vector_store_new_with_config(p, kDims, 1, 0), 1);
  EXPECT_EQ(VORN_vector_store_has_index(p), 1);
  EXPECT_EQ(std::filesystem::file_size(side), saved_size);

  // Closing saves a dirty graph too.
  ASSERT_EQ(VORN_vector_store_insert(p, "k10001", at(0.125f).data(), kDims), 1);
  ASSERT_EQ(VORN_vector_store_close(p), 1);
  EXPECT_GT(std::filesystem::file_size(side), saved_size);
  ASSERT_EQ(VORN_vector_store_new_with_config(p, kDims, 1, 0), 1);
  EXPECT_EQ(VORN_vector_store_has_index(p), 1);

  // A batch leaves the graph behind the key count: the next open ignores the side file.
  const char* extra[] = {"x0", "x1"};
  std::vector<float> two(2 * kDims, 0.75f);
  ASSERT_EQ(VORN_vector_store_insert_batch(p, extra, two.data(), kDims, 2), 2);
  EXPECT_EQ(VORN_vector_store_flush(p), 1);
  ASSERT_EQ(VORN_vector_store_close(p), 1);
  ASSERT_EQ(VORN_vector_store_new_with_config(p, kDims, 1, 0), 1);
  EXPECT_EQ(VORN_vector_store_has_index(p), 0);
  EXPECT_EQ(VORN_vector_store_close(p), 1);
}

}  // namespace
