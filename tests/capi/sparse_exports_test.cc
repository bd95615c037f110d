// The sparse store exports, driven through the public header as a host does.
#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"
#include "vorndb/vorndb.h"

namespace {

using vorn::testing::hex;
using vorn::testing::TempDir;
using vorn::testing::write_file;

// A name unique to this process run, so tests never meet each other's stores.
std::string fresh_name(const char* what) {
  // Shared by all callers, so each call takes the next suffix even from several threads: the first
  // call for "life" gives "svs-test-life-0".
  static std::atomic<int> counter{0};
  return std::string("svs-test-") + what + "-" + std::to_string(counter++);
}

// A store registered under a fresh name for the test's lifetime.
class Store {
 public:
  // The destructor's close is not checked, so a store some test already closed leaves nothing to
  // fail here.
  explicit Store(const char* what) : name_(fresh_name(what)) { EXPECT_EQ(svs_new(name_.c_str()), 1); }
  ~Store() { svs_close(name_.c_str()); }
  const char* c() const { return name_.c_str(); }

  // terms and weights must be the same length, since only terms.size() is passed as the count. The
  // result is svs_index's own: the new document's id (0, 1, 2, … in IndexSearchDelete) or a
  // negative code.
  int64_t index(const char* key, std::vector<uint32_t> terms, std::vector<float> weights) const {
    return svs_index(c(), key, terms.data(), weights.data(), static_cast<uint32_t>(terms.size()));
  }

 private:
  std::string name_;
};

// code is svs_search's return value; ranking stays empty unless code is 1.
struct Hits {
  int32_t code;
  std::string ranking;  // "key=score ..." best first
};

// Empty term lists go in as pointers to local dummies, because svs_search refuses NULL indices
// with -1 even when the count is 0.
Hits search(const char* name, std::vector<uint32_t> terms, std::vector<float> weights, uint32_t k) {
  // Stand-in arrays one entry larger than k, to see that nothing past the results is written.
  std::vector<char*> keys(k + 1, nullptr);
  std::vector<float> scores(k + 1, -7.0f);
  // A value no real result can have, so a failed call that wrote the count is caught below.
  uint32_t count = 12345;
  uint32_t dummy_term = 0;
  float dummy_weight = 0.0f;
  Hits hits{svs_search(name, terms.empty() ? &dummy_term : terms.data(), weights.empty() ? &dummy_weight : weights.data(),
                       static_cast<uint32_t>(terms.size()), k, keys.data(), scores.data(), &count),
            ""};
  if (hits.code != 1) {
    EXPECT_EQ(count, 12345u);
    return hits;
  }
  EXPECT_LE(count, k);
  // Each returned key belongs to the library and is copied before svs_free_key releases it. Scores
  // print with six decimals, as std::to_string gives: 1.9 becomes "1.900000".
  for (uint32_t j = 0; j < count; ++j) {
    if (j > 0) hits.ranking += ' ';
    hits.ranking += std::string(keys[j]) + "=" + std::to_string(scores[j]);
    svs_free_key(keys[j]);
  }
  // Every slot from count through k must still hold the NULL and -7 it started with.
  for (uint32_t j = count; j <= k; ++j) {
    EXPECT_EQ(keys[j], nullptr);
    EXPECT_EQ(scores[j], -7.0f);
  }
  return hits;
}

TEST(SparseExportsTest, RegistryLifecycle) {
  TempDir dir;
  const std::string name = fresh_name("life");
  const std::string missing = dir.file("missing.svs");
  EXPECT_EQ(svs_exists(name.c_str()), 0);
  // -100 is a failed file read, and it leaves the name unregistered.
  EXPECT_EQ(svs_open(name.c_str(), missing.c_str()), -100);
  EXPECT_EQ(svs_exists(name.c_str()), 0);

  EXPECT_EQ(svs_new(name.c_str()), 1);
  // -4 means the name is already registered; -3 (below) means it is not.
  EXPECT_EQ(svs_new(name.c_str()), -4);
  EXPECT_EQ(svs_open(name.c_str(), missing.c_str()), -4);  // the file is not even looked at
  EXPECT_EQ(svs_exists(name.c_str()), 1);

  const uint32_t t = 1;
  const float w = 1.0f;
  // The first document in a store gets id 0.
  EXPECT_EQ(svs_index(name.c_str(), "k", &t, &w, 1), 0);
  EXPECT_EQ(svs_close(name.c_str()), 1);
  EXPECT_EQ(svs_close(name.c_str()), -3);
  EXPECT_EQ(svs_len(name.c_str()), -3);
  EXPECT_EQ(svs_exists(name.c_str()), 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // closing saved nothing

  // The name is free again, and a new store under it starts empty.
  EXPECT_EQ(svs_new(name.c_str()), 1);
  EXPECT_EQ(svs_len(name.c_str()), 0);
  EXPECT_EQ(svs_close(name.c_str()), 1);
}

TEST(SparseExportsTest, BadArguments) {
  Store store("args");
  const char* s = store.c();
  const char* bad = "n\xc0\xaf";  // overlong form
  const uint32_t t = 1;
  const float w = 1.0f;
  char* keys[1];
  float scores[1];
  uint32_t count = 0;
  uint32_t u = 0;
  float f = 0.0f;
  struct Case {
    const char* name;
    int64_t got;
  };
  // Every call runs while the array is built, in this order, before any result is checked.
  const Case cases[] = {
      {"new NULL", svs_new(nullptr)},
      {"new not UTF-8", svs_new(bad)},
      {"open NULL path", svs_open("svs-test-x", nullptr)},
      {"open path not UTF-8", svs_open("svs-test-x", bad)},
      {"save NULL path", svs_save(s, nullptr)},
      {"close NULL", svs_close(nullptr)},
      {"exists not UTF-8", svs_exists(bad)},
      {"len NULL", svs_len(nullptr)},
      {"index NULL key", svs_index(s, nullptr, &t, &w, 1)},
      {"index key not UTF-8", svs_index(s, bad, &t, &w, 1)},
      {"index NULL indices, count 0", svs_index(s, "k", nullptr, &w, 0)},
      {"index NULL values, count 0", svs_index(s, "k", &t, nullptr, 0)},
      {"delete NULL key", svs_delete(s, nullptr)},
      {"search NULL indices, count 0", svs_search(s, nullptr, &w, 0, 1, keys, scores, &count)},
      {"search NULL out_keys", svs_search(s, &t, &w, 1, 1, nullptr, scores, &count)},
      {"search NULL out_scores", svs_search(s, &t, &w, 1, 1, keys, nullptr, &count)},
      {"search NULL out_count", svs_search(s, &t, &w, 1, 1, keys, scores, nullptr)},
      {"stats NULL output", svs_stats(s, &u, &u, nullptr, &f)},
      {"stats name not UTF-8", svs_stats(bad, &u, &u, &u, &f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, -1);
  }
  // The refused open did not register its name. A length of 0 shows that none of the refused index
  // calls stored a document.
  EXPECT_EQ(svs_exists("svs-test-x"), 0);
  EXPECT_EQ(svs_len(s), 0);
}

TEST(SparseExportsTest, NotRegistered) {
  const std::string name = fresh_name("absent");
  const char* n = name.c_str();
  const uint32_t t = 1;
  const float w = 1.0f;
  char* keys[1];
  float scores[1];
  uint32_t count = 0;
  uint32_t u = 0;
  float f = 0.0f;
  TempDir dir;
  const std::string path = dir.file("s.svs");
  EXPECT_EQ(svs_save(n, path.c_str()), -3);
  EXPECT_EQ(svs_len(n), -3);
  EXPECT_EQ(svs_index(n, "k", &t, &w, 1), -3);
  EXPECT_EQ(svs_delete(n, "k"), -3);
  EXPECT_EQ(svs_search(n, &t, &w, 1, 1, keys, scores, &count), -3);
  EXPECT_EQ(svs_stats(n, &u, &u, &u, &f), -3);
  // A save under an unregistered name fails before any file is created.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(SparseExportsTest, IndexSearchDelete) {
  Store store("flow");
  EXPECT_EQ(store.index("a", {1, 2, 3, 4}, {0.5f, 0.0f, -1.0f, 2.0f}), 0);
  // b holds term 7 twice. The search below scores b as 1.0 + 0.9 = 1.9, so the later 0.9 entry
  // counts, not the sum 1.1.
  EXPECT_EQ(store.index("b", {7, 7, 1}, {0.2f, 0.9f, 1.0f}), 1);
  // The replacement gets a fresh id (2), while the length stays at 3.
  EXPECT_EQ(store.index("a", {1, 4}, {1.0f, 1.0f}), 2);  // replaces a's document
  const uint32_t t = 0;
  const float w = 0.0f;
  // Real pointers with count 0 index an empty document. NULL pointers with count 0 are refused
  // (BadArguments).
  EXPECT_EQ(svs_index(store.c(), "empty", &t, &w, 0), 3);  // count 0: an empty document
  EXPECT_EQ(svs_len(store.c()), 3);

  // Only a and b share a term with the query. The empty document, with score 0, is not listed even
  // though k is 10.
  EXPECT_EQ(search(store.c(), {1, 7}, {1.0f, 1.0f}, 10).ranking, "b=1.900000 a=1.000000");
  EXPECT_EQ(search(store.c(), {1, 7}, {1.0f, 1.0f}, 1).ranking, "b=1.900000");
  // Query weight 2.0 times a's weight 1.0 for term 4 gives 2.0.
  EXPECT_EQ(search(store.c(), {4}, {2.0f}, 5).ranking, "a=2.000000");
  for (uint32_t k : {0u, 3u}) {
    Hits none = search(store.c(), {}, {}, k);
    EXPECT_EQ(none.code, 1);
    EXPECT_EQ(none.ranking, "");
  }
  // Both a and b score -1.0 here, and neither is returned.
  EXPECT_EQ(search(store.c(), {1}, {-1.0f}, 3).ranking, "");

  uint32_t docs = 0, terms = 0, postings = 0;
  float avg = -1.0f;
  ASSERT_EQ(svs_stats(store.c(), &docs, &terms, &postings, &avg), 1);
  EXPECT_EQ(docs, 3u);
  EXPECT_EQ(terms, 3u);     // 1, 4, 7
  EXPECT_EQ(postings, 4u);  // a: 1, 4; b: 1, 7
  // Four postings over three documents, with the empty one counted.
  EXPECT_EQ(avg, 4.0f / 3.0f);

  EXPECT_EQ(svs_delete(store.c(), "b"), 1);
  EXPECT_EQ(svs_delete(store.c(), "b"), -3);
  EXPECT_EQ(svs_delete(store.c(), "never"), -3);
  EXPECT_EQ(search(store.c(), {1, 7}, {1.0f, 1.0f}, 10).ranking, "a=1.000000");
  svs_free_key(nullptr);
}

TEST(SparseExportsTest, StatsOfEmptyStore) {
  Store store("empty");
  uint32_t docs = 9, terms = 9, postings = 9;
  float avg = 9.0f;
  // An empty store reports an average of 0.0, not a division by zero.
  ASSERT_EQ(svs_stats(store.c(), &docs, &terms, &postings, &avg), 1);
  EXPECT_EQ(docs, 0u);
  EXPECT_EQ(terms, 0u);
  EXPECT_EQ(postings, 0u);
  EXPECT_EQ(avg, 0.0f);
}

TEST(SparseExportsTest, SaveAndOpen) {
  TempDir dir;
  const std::string path = dir.file("store.svs");
  const std::string copy = fresh_name("copy");
  {
    Store store("save");
    store.index("a", {1}, {1.0f});
    store.index("b", {1, 2}, {2.0f, 1.0f});
    EXPECT_EQ(svs_delete(store.c(), "a"), 1);
    EXPECT_EQ(svs_save(store.c(), path.c_str()), 1);
    // The directory does not exist, so the write fails with -100.
    EXPECT_EQ(svs_save(store.c(), dir.file("no/such/dir.svs").c_str()), -100);
  }
  ASSERT_EQ(svs_open(copy.c_str(), path.c_str()), 1);
  EXPECT_EQ(svs_len(copy.c_str()), 1);
  // b scores 2.0 × 1 for term 1 plus 1.0 × 1 for term 2.
  EXPECT_EQ(search(copy.c_str(), {1, 2}, {1.0f, 1.0f}, 5).ranking, "b=3.000000");
  const uint32_t t = 3;
  const float w = 1.0f;
  // Ids 0 and 1 were used before the save, so c gets 2 even though only b was saved.
  EXPECT_EQ(svs_index(copy.c_str(), "c", &t, &w, 1), 2);  // ids stay unique across the save
  EXPECT_EQ(svs_close(copy.c_str()), 1);

  // A damaged file registers nothing.
  write_file(path, hex("53565300 02000000 0000000000000000 00000000 00000000"));
  // The name stays free after the failed open, so a later open under it can still succeed.
  EXPECT_EQ(svs_open(copy.c_str(), path.c_str()), -100);
  EXPECT_EQ(svs_exists(copy.c_str()), 0);
}

// Stores only a hand-made file can hold: a key with a zero byte cannot cross as a C string, and
// ids past the int64_t range would read as error codes. Both calls fail without writing.
TEST(SparseExportsTest, UnrepresentableResults) {
  TempDir dir;
  const std::string path = dir.file("odd.svs");
  write_file(path, hex("53565300 01000000 0100000000000000"
                       "01000000 03000000 610062 0000000000000000"
                       "01000000 0000000000000000 0c000000 01000000 01000000 0000803f"));
  const std::string name = fresh_name("nul");
  ASSERT_EQ(svs_open(name.c_str(), path.c_str()), 1);
  // The whole search fails with -100 when a matched key cannot be handed back. The helper's checks
  // confirm that the count and the output slots are left untouched.
  EXPECT_EQ(search(name.c_str(), {1}, {1.0f}, 2).code, -100);
  // A query matching nothing succeeds, so the failure above did not break the store.
  EXPECT_EQ(search(name.c_str(), {9}, {1.0f}, 2).code, 1);  // the store stays usable
  EXPECT_EQ(svs_close(name.c_str()), 1);

  write_file(path, hex("53565300 01000000 0000000000000080 00000000 00000000"));
  ASSERT_EQ(svs_open(name.c_str(), path.c_str()), 1);
  const uint32_t t = 1;
  const float w = 1.0f;
  // -100 here, with the length still 0, shows the failed index left nothing behind.
  EXPECT_EQ(svs_index(name.c_str(), "k", &t, &w, 1), -100);
  EXPECT_EQ(svs_len(name.c_str()), 0);
  EXPECT_EQ(svs_close(name.c_str()), 1);
}

// Repeated over 20 fresh names so that different thread interleavings get a chance to occur.
TEST(SparseExportsTest, ConcurrentCreatesOfOneName) {
  for (int round = 0; round < 20; ++round) {
    const std::string name = fresh_name("race");
    // Atomic because all four threads may increment it at once.
    std::atomic<int> created{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        const int32_t code = svs_new(name.c_str());
        if (code == 1) {
          ++created;
        } else {
          EXPECT_EQ(code, -4);
        }
      });
    }
    for (std::thread& th : threads) th.join();
    // Exactly one create wins. Every other thread must see -4, never a second success or another
    // code.
    EXPECT_EQ(created.load(), 1);
    // The one winning store is closed so the name is released before the next round.
    EXPECT_EQ(svs_close(name.c_str()), 1);
  }
}

}  // namespace
