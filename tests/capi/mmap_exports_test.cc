// The memory-mapped vector store exports, driven through the public header as a host does.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "testutil.h"
#include "vorndb/vorndb.h"

namespace {

using vorn::testing::read_file;
using vorn::testing::TempDir;

constexpr uint16_t kDims = 64;

std::vector<float> at(float x, size_t pos = 0) {
  std::vector<float> v(kDims, 0.0f);
  v[pos] = x;
  return v;
}

// The search result text, or "<untouched>" when *out_json was left alone.
std::string search_json(const std::string& path, const std::vector<float>& query, size_t k, int32_t* code) {
  char* json = nullptr;
  size_t len = 12345;
  *code = VORN_mmap_vector_store_search(path.c_str(), query.data(), static_cast<uint16_t>(query.size()), k, &json,
                                        &len);
  if (json == nullptr) {
    EXPECT_EQ(len, 12345u);
    return "<untouched>";
  }
  std::string text(json, len);
  EXPECT_EQ(std::strlen(json), len);
  VORN_free_json(json);
  return text;
}

uint64_t header_u64(const std::string& path, size_t at) {
  const std::vector<uint8_t> bytes = read_file(path);
  uint64_t v = 0;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

// A store whose registry entry is removed at the end of the test.
class OpenStore {
 public:
  OpenStore(const TempDir& dir, const std::string& name, int32_t metric = 1) : path_(dir.file(name)) {
    EXPECT_EQ(VORN_mmap_vector_store_new(path_.c_str(), kDims, metric, 8), 1);
  }
  ~OpenStore() { VORN_mmap_vector_store_close(path_.c_str()); }
  const std::string& path() const { return path_; }
  const char* c() const { return path_.c_str(); }

 private:
  std::string path_;
};

TEST(MmapExportsTest, CreateCodes) {
  TempDir dir;
  const std::string good = dir.file("v.mvec");
  const std::string missing_parent = dir.file("no/such/v.mvec");
  const std::string small = dir.file("small.mvec");
  struct Case {
    const char* name;
    const char* path;
    uint16_t dims;
    int32_t want;
  };
  const Case cases[] = {
      {"NULL path", nullptr, 64, -2},
      {"path not UTF-8", "v\xff.mvec", 64, -2},
      {"parent missing", missing_parent.c_str(), 64, 0},
      {"dims 63", small.c_str(), 63, 0},
      {"dims 8193", small.c_str(), 8193, 0},
      {"dims 64", good.c_str(), 64, 1},
      {"reopened with other dims", good.c_str(), 65, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VORN_mmap_vector_store_new(c.path, c.dims, 0, 0), c.want);
  }
  // A refused create registers nothing and leaves a registered store in place.
  EXPECT_EQ(VORN_mmap_vector_store_len(small.c_str()), int64_t{-1});
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "small.mvec"));
  EXPECT_EQ(VORN_mmap_vector_store_len(good.c_str()), 0);
  EXPECT_EQ(VORN_mmap_vector_store_close(good.c_str()), 1);
  EXPECT_EQ(VORN_mmap_vector_store_close(good.c_str()), -1);
}

TEST(MmapExportsTest, ArgumentAndLookupCodes) {
  TempDir dir;
  OpenStore store(dir, "v.mvec");
  const std::string unknown = dir.file("unknown.mvec");
  const std::vector<float> v = at(1.0f);
  const std::vector<float> three(3 * kDims, 1.0f);
  const char* keys[] = {"a", "b", "c"};
  const char* third_null[] = {"a", "b", nullptr};
  const char* second_bad[] = {"a", "\xc0\xaf", "c"};
  char* json = nullptr;
  size_t len = 0;
  struct Case {
    const char* name;
    int64_t got;
    int64_t want;
  };
  const Case cases[] = {
      {"insert NULL path", VORN_mmap_vector_store_insert(nullptr, "a", v.data(), kDims), -2},
      {"insert path not UTF-8", VORN_mmap_vector_store_insert("\xff", "a", v.data(), kDims), -2},
      {"insert NULL key", VORN_mmap_vector_store_insert(store.c(), nullptr, v.data(), kDims), -2},
      {"insert key not UTF-8", VORN_mmap_vector_store_insert(store.c(), "\xc0\xaf", v.data(), kDims), -2},
      {"insert NULL vector", VORN_mmap_vector_store_insert(store.c(), "a", nullptr, kDims), -2},
      {"insert wrong dims", VORN_mmap_vector_store_insert(store.c(), "a", v.data(), kDims - 1), -6},
      {"insert not open", VORN_mmap_vector_store_insert(unknown.c_str(), "a", v.data(), kDims), -1},
      {"batch NULL keys", VORN_mmap_vector_store_insert_batch(store.c(), nullptr, three.data(), kDims, 3), -2},
      {"batch NULL vectors", VORN_mmap_vector_store_insert_batch(store.c(), keys, nullptr, kDims, 3), -2},
      {"batch count 0", VORN_mmap_vector_store_insert_batch(store.c(), keys, three.data(), kDims, 0), -2},
      {"batch third key NULL", VORN_mmap_vector_store_insert_batch(store.c(), third_null, three.data(), kDims, 3), -2},
      {"batch key not UTF-8", VORN_mmap_vector_store_insert_batch(store.c(), second_bad, three.data(), kDims, 3), -2},
      {"batch wrong dims", VORN_mmap_vector_store_insert_batch(store.c(), keys, three.data(), kDims - 1, 3), 0},
      {"batch not open", VORN_mmap_vector_store_insert_batch(unknown.c_str(), keys, three.data(), kDims, 3), -1},
      {"search NULL query", VORN_mmap_vector_store_search(store.c(), nullptr, kDims, 1, &json, &len), -2},
      {"search NULL out_json", VORN_mmap_vector_store_search(store.c(), v.data(), kDims, 1, nullptr, &len), -2},
      {"search NULL out_len", VORN_mmap_vector_store_search(store.c(), v.data(), kDims, 1, &json, nullptr), -2},
      {"search not open", VORN_mmap_vector_store_search(unknown.c_str(), v.data(), kDims, 1, &json, &len), -1},
      {"build NULL", VORN_mmap_vector_store_build_index(nullptr), -2},
      {"build not open", VORN_mmap_vector_store_build_index(unknown.c_str()), -1},
      {"flush not UTF-8", VORN_mmap_vector_store_flush("\xff"), -2},
      {"flush not open", VORN_mmap_vector_store_flush(unknown.c_str()), -1},
      {"close NULL", VORN_mmap_vector_store_close(nullptr), -2},
      {"close not open", VORN_mmap_vector_store_close(unknown.c_str()), -1},
      {"len NULL", VORN_mmap_vector_store_len(nullptr), -2},
      {"len not open", VORN_mmap_vector_store_len(unknown.c_str()), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  EXPECT_EQ(json, nullptr);
  // Every refused call appended nothing.
  EXPECT_EQ(VORN_mmap_vector_store_len(store.c()), 0);
  // A name is the text as passed: another spelling of the same file is not registered.
  const std::string other = (dir.path() / "." / "v.mvec").string();
  EXPECT_EQ(VORN_mmap_vector_store_len(other.c_str()), -1);
}

TEST(MmapExportsTest, InsertBatchSearchAndJson) {
  TempDir dir;
  OpenStore store(dir, "v.mvec");
  int32_t code = 0;
  EXPECT_EQ(search_json(store.path(), at(0.0f), 5, &code), "[]");
  EXPECT_EQ(code, 0);

  EXPECT_EQ(VORN_mmap_vector_store_insert(store.c(), "a", at(1.0f).data(), kDims), 1);
  EXPECT_EQ(VORN_mmap_vector_store_insert(store.c(), "a", at(9.0f).data(), kDims), 1);  // kept as it is
  std::vector<float> rows;
  for (float x : {3.0f, 0.1f, 2.0f, 5.0f}) {
    const std::vector<float> v = at(x);
    rows.insert(rows.end(), v.begin(), v.end());
  }
  const char* keys[] = {"c", "q\"uote", "b", "c"};
  EXPECT_EQ(VORN_mmap_vector_store_insert_batch(store.c(), keys, rows.data(), kDims, 4), 3);
  EXPECT_EQ(VORN_mmap_vector_store_len(store.c()), 4);

  // Euclidean distances from the origin: 0.1f widened, then 1, 2.
  EXPECT_EQ(search_json(store.path(), at(0.0f), 3, &code),
            "[{\"key\":\"q\\\"uote\",\"score\":0.10000000149011612},{\"key\":\"a\",\"score\":1.0},"
            "{\"key\":\"b\",\"score\":2.0}]");
  EXPECT_EQ(code, 3);
  EXPECT_EQ(search_json(store.path(), at(0.0f), 0, &code), "[]");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(search_json(store.path(), std::vector<float>(kDims + 1), 3, &code), "<untouched>");
  EXPECT_EQ(code, -6);

  std::vector<float> inf = at(std::numeric_limits<float>::infinity());
  EXPECT_EQ(VORN_mmap_vector_store_insert(store.c(), "inf", inf.data(), kDims), 1);
  const std::string all = search_json(store.path(), at(0.0f), 10, &code);
  EXPECT_EQ(code, 5);
  EXPECT_TRUE(all.ends_with(",{\"key\":\"inf\",\"score\":null}]")) << all;
}

TEST(MmapExportsTest, FlushCloseAndReplacementKeepEveryEntry) {
  TempDir dir;
  const std::string path = dir.file("v.mvec");
  ASSERT_EQ(VORN_mmap_vector_store_new(path.c_str(), kDims, 1, 4), 1);
  EXPECT_EQ(VORN_mmap_vector_store_insert(path.c_str(), "a", at(1.0f).data(), kDims), 1);
  EXPECT_EQ(header_u64(path, 16), 0u);
  EXPECT_EQ(VORN_mmap_vector_store_flush(path.c_str()), 1);
  EXPECT_EQ(header_u64(path, 16), 1u);

  // A later create under the same text replaces the store; entries appended after the old store's
  // last checkpoint are kept too.
  EXPECT_EQ(VORN_mmap_vector_store_insert(path.c_str(), "b", at(2.0f).data(), kDims), 1);
  ASSERT_EQ(VORN_mmap_vector_store_new(path.c_str(), kDims, 1, 4), 1);
  EXPECT_EQ(VORN_mmap_vector_store_len(path.c_str()), 2);
  EXPECT_EQ(VORN_mmap_vector_store_insert(path.c_str(), "c", at(3.0f).data(), kDims), 1);
  // A failed create leaves the registered store as it is.
  EXPECT_EQ(VORN_mmap_vector_store_new(path.c_str(), kDims + 1, 1, 4), 0);
  EXPECT_EQ(VORN_mmap_vector_store_len(path.c_str()), 3);
  EXPECT_EQ(VORN_mmap_vector_store_close(path.c_str()), 1);

  ASSERT_EQ(VORN_mmap_vector_store_new(path.c_str(), kDims, 1, 4), 1);
  EXPECT_EQ(VORN_mmap_vector_store_len(path.c_str()), 3);
  int32_t code = 0;
  EXPECT_EQ(search_json(path, at(3.5f), 1, &code), "[{\"key\":\"c\",\"score\":0.5}]");
  EXPECT_EQ(VORN_mmap_vector_store_build_index(path.c_str()), 1);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "v.mvec.hnsw"));
  EXPECT_EQ(VORN_mmap_vector_store_close(path.c_str()), 1);
}

// Two spellings of one file would give two stores writing over each other's entries: the second
// is refused and the file left exactly as it was, until the first store is closed.
TEST(MmapExportsTest, SecondSpellingOfAMappedFileIsRefused) {
  TempDir dir;
  vorn::testing::InDirectory here(dir.path());
  ASSERT_EQ(VORN_mmap_vector_store_new("x.mvec", kDims, 1, 4), 1);
  ASSERT_EQ(VORN_mmap_vector_store_insert("x.mvec", "a", at(1.0f).data(), kDims), 1);
  ASSERT_EQ(VORN_mmap_vector_store_flush("x.mvec"), 1);
  const std::vector<uint8_t> before = read_file("x.mvec");
  const std::string absolute = dir.file("x.mvec");
  for (const char* other : {"./x.mvec", absolute.c_str()}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(VORN_mmap_vector_store_new(other, kDims, 1, 100000), 0);  // would pre-size the file
    EXPECT_EQ(VORN_mmap_vector_store_len(other), -1);
  }
  EXPECT_EQ(read_file("x.mvec"), before);
  EXPECT_EQ(VORN_mmap_vector_store_insert("x.mvec", "b", at(2.0f).data(), kDims), 1);
  EXPECT_EQ(VORN_mmap_vector_store_new("x.mvec", kDims, 1, 4), 1);  // the same text replaces
  EXPECT_EQ(VORN_mmap_vector_store_close("x.mvec"), 1);
  ASSERT_EQ(VORN_mmap_vector_store_new("./x.mvec", kDims, 1, 4), 1);
  EXPECT_EQ(VORN_mmap_vector_store_len("./x.mvec"), 2);
  EXPECT_EQ(VORN_mmap_vector_store_close("./x.mvec"), 1);
}

// A create that fails after making the file removes it again, so the path stays usable.
TEST(MmapExportsTest, FailedCreateLeavesNoFileBehind) {
  TempDir dir;
  const std::string path = dir.file("huge.mvec");
  EXPECT_EQ(VORN_mmap_vector_store_new(path.c_str(), kDims, 1, size_t{1} << 50), 0);
  EXPECT_FALSE(std::filesystem::exists(vorn::testing::fs_path(path)));
  ASSERT_EQ(VORN_mmap_vector_store_new(path.c_str(), kDims, 1, 4), 1);
  EXPECT_EQ(VORN_mmap_vector_store_insert(path.c_str(), "a", at(1.0f).data(), kDims), 1);
  EXPECT_EQ(VORN_mmap_vector_store_close(path.c_str()), 1);
  // A file that was there before is never removed by a failing create.
  const std::vector<uint8_t> before = read_file(path);
  EXPECT_EQ(VORN_mmap_vector_store_new(path.c_str(), kDims, 1, size_t{1} << 50), 0);
  EXPECT_EQ(read_file(path), before);
}

// Opens a store at `path` of entries "a" and "b" whose graph changed since it was saved, with a
// directory standing at its side file `side`, so that its next checkpoint fails.
void open_store_whose_checkpoint_fails(const std::string& path, const std::filesystem::path& side) {
  ASSERT_EQ(VORN_mmap_vector_store_new(path.c_str(), kDims, 1, 4), 1);
  ASSERT_EQ(VORN_mmap_vector_store_insert(path.c_str(), "a", at(1.0f).data(), kDims), 1);
  ASSERT_EQ(VORN_mmap_vector_store_build_index(path.c_str()), 1);
  ASSERT_EQ(VORN_mmap_vector_store_insert(path.c_str(), "b", at(2.0f).data(), kDims), 1);  // graph changed
  std::filesystem::remove(side);
  std::filesystem::create_directory(side);
}

// A close whose checkpoint fails (here the graph's side file cannot be saved) reports it and
// keeps the store registered, so a retry can still write everything.
TEST(MmapExportsTest, FailedCloseKeepsTheStore) {
  TempDir dir;
  const std::string path = dir.file("v.mvec");
  const std::filesystem::path side = dir.path() / "v.mvec.hnsw";
  ASSERT_NO_FATAL_FAILURE(open_store_whose_checkpoint_fails(path, side));
  EXPECT_EQ(VORN_mmap_vector_store_close(path.c_str()), 0);
  EXPECT_EQ(VORN_mmap_vector_store_len(path.c_str()), 2);
  std::filesystem::remove(side);
  EXPECT_EQ(VORN_mmap_vector_store_close(path.c_str()), 1);
  ASSERT_EQ(VORN_mmap_vector_store_new(path.c_str(), kDims, 1, 4), 1);
  EXPECT_EQ(VORN_mmap_vector_store_len(path.c_str()), 2);
  EXPECT_EQ(VORN_mmap_vector_store_close(path.c_str()), 1);
}

// A create that replaces a store whose checkpoint fails does not drop it either: it returns 0 and
// the registered store keeps working until a replacement can write what it holds.
TEST(MmapExportsTest, FailedCheckpointKeepsTheStoreAReplacementWouldDrop) {
  TempDir dir;
  const std::string path = dir.file("v.mvec");
  const std::filesystem::path side = dir.path() / "v.mvec.hnsw";
  ASSERT_NO_FATAL_FAILURE(open_store_whose_checkpoint_fails(path, side));
  EXPECT_EQ(VORN_mmap_vector_store_new(path.c_str(), kDims, 1, 4), 0);
  EXPECT_EQ(VORN_mmap_vector_store_len(path.c_str()), 2);
  EXPECT_EQ(VORN_mmap_vector_store_insert(path.c_str(), "c", at(3.0f).data(), kDims), 1);
  int32_t code = 0;
  EXPECT_EQ(search_json(path, at(1.75f), 1, &code), "[{\"key\":\"b\",\"score\":0.25}]");
  std::filesystem::remove(side);
  ASSERT_EQ(VORN_mmap_vector_store_new(path.c_str(), kDims, 1, 4), 1);
  EXPECT_EQ(VORN_mmap_vector_store_len(path.c_str()), 3);
  EXPECT_EQ(search_json(path, at(1.75f), 1, &code), "[{\"key\":\"b\",\"score\":0.25}]");
  EXPECT_EQ(VORN_mmap_vector_store_close(path.c_str()), 1);
}

}  // namespace
