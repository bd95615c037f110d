// The gravity-well index exports, driven through the public header as a host does.
#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"
#include "vorndb/vorndb.h"

namespace {

using vorn::testing::TempDir;

constexpr uint16_t kDims = 64;

std::vector<float> at(float x, size_t pos = 0) {
  std::vector<float> v(kDims, 0.0f);
  v[pos] = x;
  return v;
}

// The search result text, or "<untouched>" when *out_json was left as it was.
std::string search_json(const std::string& path, const std::vector<float>& query, size_t k, size_t nprobe,
                        int32_t* code) {
  char* json = nullptr;
  *code = VORN_gwi_search_nprobe(path.c_str(), query.data(), static_cast<uint16_t>(query.size()), k, nprobe, &json);
  if (json == nullptr) return "<untouched>";
  std::string text(json);
  VORN_free_json(json);
  return text;
}

// An index created under `name` with B = 2, L = 1 and initialised from e_0 and e_1; closed at
// the end of the test.
class OpenIndex {
 public:
  OpenIndex(const TempDir& dir, const std::string& name) : path_(dir.file(name)) {
    EXPECT_EQ(VORN_gwi_new(c(), kDims, 2, 1, 4), 1);
    std::vector<float> samples = at(1);
    const std::vector<float> second = at(1, 1);
    samples.insert(samples.end(), second.begin(), second.end());
    EXPECT_EQ(VORN_gwi_initialize(c(), samples.data(), 2, kDims), 1);
  }
  ~OpenIndex() { VORN_gwi_close(c()); }
  const std::string& path() const { return path_; }
  const char* c() const { return path_.c_str(); }

 private:
  std::string path_;
};

TEST(GwiExportsTest, CreateDefaultsAndRefusals) {
  TempDir dir;
  const std::string path = dir.file("d.gwi");
  ASSERT_EQ(VORN_gwi_new(path.c_str(), 128, 0, 0, 0), 1);
  // B 16, L 3, room for 10,000 entries of 4 * 128 + 20 bytes.
  const uint64_t data_start = 64 + 4369ull * 128 * 4 + 16 * 4096;
  EXPECT_EQ(std::filesystem::file_size(vorn::testing::fs_path(path)), data_start + 532 * 10000);
  EXPECT_EQ(VORN_gwi_len(path.c_str()), 0);
  EXPECT_EQ(VORN_gwi_close(path.c_str()), 1);
  const std::vector<uint8_t> header = vorn::testing::read_file(path);
  EXPECT_EQ(header[10], 16);
  EXPECT_EQ(header[12], 3);
  EXPECT_EQ(header[13], 0);

  const std::string small = dir.file("small.gwi");
  EXPECT_EQ(VORN_gwi_new(small.c_str(), 32, 0, 0, 0), 0);
  EXPECT_EQ(VORN_gwi_len(small.c_str()), -1);
  EXPECT_FALSE(std::filesystem::exists(vorn::testing::fs_path(small)));
  EXPECT_EQ(VORN_gwi_new(dir.file("wide.gwi").c_str(), 64, 300, 2, 1), 0);  // 90,000 leaves
  EXPECT_EQ(VORN_gwi_open(dir.file("missing.gwi").c_str()), 0);
  EXPECT_EQ(VORN_gwi_new(nullptr, 64, 0, 0, 0), -2);
  EXPECT_EQ(VORN_gwi_new("\xc3\x28", 64, 0, 0, 0), -2);
  EXPECT_EQ(VORN_gwi_open(nullptr), -2);
}

TEST(GwiExportsTest, ArgumentAndLookupCodes) {
  TempDir dir;
  OpenIndex index(dir, "a.gwi");
  const std::string unknown = dir.file("unknown.gwi");
  const std::vector<float> v = at(1);
  const char* keys[] = {"a", nullptr, "c"};
  const char* bad_keys[] = {"a", "\xff"};
  char* json = nullptr;
  struct Case {
    const char* name;
    int64_t got;
    int64_t want;
  };
  const Case cases[] = {
      {"initialize NULL path", VORN_gwi_initialize(nullptr, v.data(), 1, kDims), -2},
      {"initialize NULL vectors, count 0", VORN_gwi_initialize(index.c(), nullptr, 0, kDims), -2},
      {"initialize dims 0", VORN_gwi_initialize(index.c(), v.data(), 1, 0), -100},
      {"initialize count 0", VORN_gwi_initialize(index.c(), v.data(), 0, kDims), 0},
      {"initialize wrong dims", VORN_gwi_initialize(index.c(), v.data(), 1, kDims - 1), 0},
      {"initialize not open", VORN_gwi_initialize(unknown.c_str(), v.data(), 1, kDims), -1},
      {"insert NULL vector, dims 0", VORN_gwi_insert(index.c(), "a", nullptr, 0), -2},
      {"insert NULL key", VORN_gwi_insert(index.c(), nullptr, v.data(), kDims), -2},
      {"insert key not UTF-8", VORN_gwi_insert(index.c(), "\xed\xa0\x80", v.data(), kDims), -2},
      {"insert wrong dims", VORN_gwi_insert(index.c(), "a", v.data(), kDims - 1), 0},
      {"insert not open", VORN_gwi_insert(unknown.c_str(), "a", v.data(), kDims), -1},
      {"batch NULL keys", VORN_gwi_insert_batch(index.c(), nullptr, v.data(), kDims, 0), -2},
      {"batch NULL vectors", VORN_gwi_insert_batch(index.c(), keys, nullptr, kDims, 1), -2},
      {"batch NULL third key", VORN_gwi_insert_batch(index.c(), keys, v.data(), 1, 3), -2},
      {"batch key not UTF-8", VORN_gwi_insert_batch(index.c(), bad_keys, v.data(), 1, 2), -2},
      {"batch dims 0, count 0", VORN_gwi_insert_batch(index.c(), keys, nullptr, 0, 0), -100},
      {"batch empty", VORN_gwi_insert_batch(index.c(), keys, nullptr, kDims, 0), 0},
      {"batch empty, not open", VORN_gwi_insert_batch(unknown.c_str(), keys, nullptr, kDims, 0), -1},
      {"search NULL query", VORN_gwi_search(index.c(), nullptr, 0, 1, &json), -2},
      {"search NULL out_json", VORN_gwi_search_nprobe(index.c(), v.data(), kDims, 1, 3, nullptr), -2},
      {"search not open", VORN_gwi_search(unknown.c_str(), v.data(), kDims, 1, &json), -1},
      {"search wrong dims", VORN_gwi_search(index.c(), v.data(), kDims - 1, 1, &json), 0},
      {"len NULL", VORN_gwi_len(nullptr), -2},
      {"len not open", VORN_gwi_len(unknown.c_str()), -1},
      {"flush not open", VORN_gwi_flush(unknown.c_str()), -1},
      {"flush not UTF-8", VORN_gwi_flush("\xf5\x80\x80\x80"), -2},
      {"close not open", VORN_gwi_close(unknown.c_str()), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  EXPECT_EQ(json, nullptr);
  EXPECT_EQ(VORN_gwi_len(index.c()), 0);  // none of the above inserted anything
  EXPECT_EQ(VORN_gwi_flush(index.c()), 1);
}

TEST(GwiExportsTest, InsertBeforeInitializeIsRefused) {
  TempDir dir;
  const std::string path = dir.file("n.gwi");
  ASSERT_EQ(VORN_gwi_new(path.c_str(), kDims, 2, 1, 1), 1);
  const std::vector<float> v = at(1);
  EXPECT_EQ(VORN_gwi_insert(path.c_str(), "k", v.data(), kDims), 0);
  int32_t code = 1;
  EXPECT_EQ(search_json(path, v, 5, 3, &code), "<untouched>");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(VORN_gwi_close(path.c_str()), 1);
  EXPECT_EQ(VORN_gwi_close(path.c_str()), -1);
}

TEST(GwiExportsTest, SearchResultText) {
  TempDir dir;
  OpenIndex index(dir, "s.gwi");
  const std::vector<float> a = at(1), b = at(2, 1), q = at(1);
  ASSERT_EQ(VORN_gwi_insert(index.c(), "a", a.data(), kDims), 1);
  ASSERT_EQ(VORN_gwi_insert(index.c(), "b\"\n", b.data(), kDims), 1);
  int32_t code = 0;
  EXPECT_EQ(search_json(index.path(), q, 10, 2, &code), R"([{"key":"a","score":0.0},{"key":"b\"\n","score":1.0}])");
  EXPECT_EQ(code, 2);
  // The plain search is the nprobe-3 search.
  for (size_t k : {size_t{0}, size_t{1}, size_t{5}}) {
    SCOPED_TRACE(k);
    char* plain = nullptr;
    const int32_t plain_code = VORN_gwi_search(index.c(), q.data(), kDims, k, &plain);
    int32_t probe_code = -7;
    EXPECT_EQ(search_json(index.path(), q, k, 3, &probe_code), plain);
    EXPECT_EQ(plain_code, probe_code);
    VORN_free_json(plain);
  }
  EXPECT_EQ(search_json(index.path(), q, 0, 3, &code), "[]");
  EXPECT_EQ(code, 0);
}

TEST(GwiExportsTest, BatchStopsAtTheFirstFailure) {
  TempDir dir;
  OpenIndex index(dir, "b.gwi");
  std::vector<float> rows = at(1);
  const std::vector<float> second = at(1, 1);
  rows.insert(rows.end(), second.begin(), second.end());
  const std::string long_key(65536, 'k');
  const char* keys[] = {"first", long_key.c_str()};
  EXPECT_EQ(VORN_gwi_insert_batch(index.c(), keys, rows.data(), kDims, 2), 0);
  EXPECT_EQ(VORN_gwi_len(index.c()), 1);
  const char* good[] = {"x", "x"};
  EXPECT_EQ(VORN_gwi_insert_batch(index.c(), good, rows.data(), kDims, 2), 2);
  EXPECT_EQ(VORN_gwi_len(index.c()), 3);
  EXPECT_EQ(VORN_gwi_insert_batch(index.c(), good, rows.data(), kDims - 1, 2), 0);
}

// Entries reach a later open only through the header, rewritten by close; a new or open on a
// registered path text takes the file over cleanly.
TEST(GwiExportsTest, CloseReopenAndReplacement) {
  TempDir dir;
  const std::string path = dir.file("r.gwi");
  {
    OpenIndex index(dir, "r.gwi");
    const std::vector<float> v = at(1);
    ASSERT_EQ(VORN_gwi_insert(index.c(), "k", v.data(), kDims), 1);
    ASSERT_EQ(VORN_gwi_insert(index.c(), "k", v.data(), kDims), 1);
    EXPECT_EQ(VORN_gwi_len(index.c()), 2);
    // Opening the registered text again sees every entry, though only flush ran.
    EXPECT_EQ(VORN_gwi_flush(index.c()), 1);
    EXPECT_EQ(VORN_gwi_open(index.c()), 1);
    EXPECT_EQ(VORN_gwi_len(index.c()), 2);
    ASSERT_EQ(VORN_gwi_insert(index.c(), "j", v.data(), kDims), 1);
  }
  ASSERT_EQ(VORN_gwi_open(path.c_str()), 1);
  EXPECT_EQ(VORN_gwi_len(path.c_str()), 3);
  int32_t code = 0;
  EXPECT_EQ(search_json(path, at(1), 10, 2, &code),
            R"([{"key":"k","score":0.0},{"key":"k","score":0.0},{"key":"j","score":0.0}])");

  // A refused create keeps the registered index; a new one replaces it, and the replaced
  // index's end writes nothing into the new file.
  EXPECT_EQ(VORN_gwi_new(path.c_str(), 32, 0, 0, 0), 0);
  EXPECT_EQ(VORN_gwi_len(path.c_str()), 3);
  ASSERT_EQ(VORN_gwi_new(path.c_str(), 128, 4, 1, 1), 1);
  EXPECT_EQ(VORN_gwi_len(path.c_str()), 0);
  EXPECT_EQ(VORN_gwi_close(path.c_str()), 1);
  ASSERT_EQ(VORN_gwi_open(path.c_str()), 1);
  EXPECT_EQ(VORN_gwi_len(path.c_str()), 0);
  const std::vector<float> wide(128, 1.0f);
  std::vector<float> samples(wide);
  EXPECT_EQ(VORN_gwi_initialize(path.c_str(), samples.data(), 1, 128), 1);
  EXPECT_EQ(VORN_gwi_insert(path.c_str(), "w", wide.data(), 128), 1);
  EXPECT_EQ(VORN_gwi_close(path.c_str()), 1);
}

// The registry key is the text as passed: two spellings of one file are two indexes.
TEST(GwiExportsTest, PathTextIsTheKey) {
  TempDir dir;
  vorn::testing::InDirectory here(dir.path());
  ASSERT_EQ(VORN_gwi_new("x.gwi", kDims, 2, 1, 1), 1);
  EXPECT_EQ(VORN_gwi_len("./x.gwi"), -1);
  EXPECT_EQ(VORN_gwi_close("./x.gwi"), -1);
  EXPECT_EQ(VORN_gwi_close("x.gwi"), 1);
}

// How many results of a search that probes every leaf carry `key`.
size_t listed(const std::string& path, const std::string& key) {
  int32_t code = 0;
  const std::string json = search_json(path, at(1), 1000000, 2, &code);
  const std::string needle = "\"key\":\"" + key + "\"";
  size_t n = 0;
  for (size_t at = json.find(needle); at != std::string::npos; at = json.find(needle, at + 1)) ++n;
  return n;
}

// Two spellings of one file would give two indexes writing over each other's entries, and a
// create under the second one would truncate the file under the first one's map: both are
// refused, the file left exactly as it was.
TEST(GwiExportsTest, SecondSpellingOfAMappedFileIsRefused) {
  TempDir dir;
  vorn::testing::InDirectory here(dir.path());
  ASSERT_EQ(VORN_gwi_new("x.gwi", kDims, 2, 1, 4), 1);
  const std::vector<float> samples = at(1);
  ASSERT_EQ(VORN_gwi_initialize("x.gwi", samples.data(), 1, kDims), 1);
  ASSERT_EQ(VORN_gwi_insert("x.gwi", "a", samples.data(), kDims), 1);
  ASSERT_EQ(VORN_gwi_flush("x.gwi"), 1);
  const std::vector<uint8_t> before = vorn::testing::read_file("x.gwi");
  const std::string absolute = dir.file("x.gwi");
  for (const char* other : {"./x.gwi", absolute.c_str()}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(VORN_gwi_new(other, kDims, 2, 1, 1), 0);
    EXPECT_EQ(VORN_gwi_open(other), 0);
    EXPECT_EQ(VORN_gwi_len(other), -1);
  }
  EXPECT_EQ(vorn::testing::read_file("x.gwi"), before);
  ASSERT_EQ(VORN_gwi_insert("x.gwi", "b", samples.data(), kDims), 1);
  EXPECT_EQ(VORN_gwi_close("x.gwi"), 1);
  ASSERT_EQ(VORN_gwi_open("./x.gwi"), 1);
  EXPECT_EQ(VORN_gwi_len("./x.gwi"), 2);
  EXPECT_EQ(VORN_gwi_close("./x.gwi"), 1);
}

// A create that fails after making the file removes it again.
TEST(GwiExportsTest, FailedCreateLeavesNoFileBehind) {
  TempDir dir;
  const std::string path = dir.file("huge.gwi");
  EXPECT_EQ(VORN_gwi_new(path.c_str(), kDims, 2, 1, size_t{1} << 50), 0);
  EXPECT_FALSE(std::filesystem::exists(vorn::testing::fs_path(path)));
  EXPECT_EQ(VORN_gwi_new(path.c_str(), kDims, 2, 1, 4), 1);
  EXPECT_EQ(VORN_gwi_close(path.c_str()), 1);
}

// After a flush the entries are on disk with a header that covers them: a copy of the file taken
// then (what a crash would leave) opens with every entry.
TEST(GwiExportsTest, FlushedEntriesAreSeenByALaterOpen) {
  TempDir dir;
  OpenIndex index(dir, "f.gwi");
  const std::vector<float> v = at(1);
  for (const char* key : {"a", "b", "c"}) ASSERT_EQ(VORN_gwi_insert(index.c(), key, v.data(), kDims), 1);
  ASSERT_EQ(VORN_gwi_flush(index.c()), 1);
  const std::string copy = dir.file("copy.gwi");
  vorn::testing::write_file(copy, vorn::testing::read_file(index.path()));
  ASSERT_EQ(VORN_gwi_open(copy.c_str()), 1);
  EXPECT_EQ(VORN_gwi_len(copy.c_str()), 3);
  EXPECT_EQ(listed(copy, "c"), 1u);
  EXPECT_EQ(VORN_gwi_close(copy.c_str()), 1);
}

// Creates on one path from several threads: each replaces the last inside one critical section,
// so none truncates a file another index still has mapped, and the survivor works.
TEST(GwiExportsTest, ConcurrentCreatesOnOnePath) {
  TempDir dir;
  const std::string path = dir.file("race.gwi");
  const std::vector<float> v = at(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Each thread its own capacity: a create of a smaller file truncates the larger one.
        if (VORN_gwi_new(path.c_str(), kDims, 2, 1, 64 + 4000 * t) != 1) continue;
        (void)VORN_gwi_initialize(path.c_str(), v.data(), 1, kDims);
        for (int j = 0; j < 20; ++j) (void)VORN_gwi_insert(path.c_str(), "k", v.data(), kDims);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(VORN_gwi_initialize(path.c_str(), v.data(), 1, kDims), 1);
  ASSERT_EQ(VORN_gwi_insert(path.c_str(), "last", v.data(), kDims), 1);
  ASSERT_EQ(VORN_gwi_close(path.c_str()), 1);
  ASSERT_EQ(VORN_gwi_open(path.c_str()), 1);
  EXPECT_EQ(listed(path, "last"), 1u);
  EXPECT_EQ(VORN_gwi_close(path.c_str()), 1);
}

// Inserts racing with replacing opens and closes: every insert acknowledged with 1 is in the file
// afterwards, as no open can read the file while the index it replaces still takes inserts.
TEST(GwiExportsTest, ReplacingOpensLoseNoAcknowledgedInsert) {
  TempDir dir;
  const std::string path = dir.file("open.gwi");
  const std::vector<float> v = at(1);
  ASSERT_EQ(VORN_gwi_new(path.c_str(), kDims, 2, 1, 16), 1);
  ASSERT_EQ(VORN_gwi_initialize(path.c_str(), v.data(), 1, kDims), 1);
  std::atomic<bool> done{false};
  std::vector<std::string> acknowledged;
  std::thread writer([&] {
    // Inserts while the index is closed answer -1; go on until enough were acknowledged.
    for (int i = 0; acknowledged.size() < 2000 && i < 1000000; ++i) {
      const std::string key = "k" + std::to_string(i);
      if (VORN_gwi_insert(path.c_str(), key.c_str(), v.data(), kDims) == 1) acknowledged.push_back(key);
    }
    done = true;
  });
  std::vector<std::thread> openers;
  for (int t = 0; t < 3; ++t) {
    openers.emplace_back([&, t] {
      while (!done) {
        if (t < 2) (void)VORN_gwi_close(path.c_str());
        (void)VORN_gwi_open(path.c_str());
      }
    });
  }
  writer.join();
  for (std::thread& t : openers) t.join();
  (void)VORN_gwi_close(path.c_str());
  ASSERT_EQ(VORN_gwi_open(path.c_str()), 1);
  ASSERT_FALSE(acknowledged.empty());
  EXPECT_EQ(VORN_gwi_len(path.c_str()), static_cast<int64_t>(acknowledged.size()));
  int32_t code = 0;
  const std::string json = search_json(path, v, 1000000, 2, &code);
  for (const std::string& key : acknowledged) {
    if (json.find("\"key\":\"" + key + "\"") == std::string::npos) ADD_FAILURE() << "lost " << key;
  }
  EXPECT_EQ(VORN_gwi_close(path.c_str()), 1);
}

}  // namespace
