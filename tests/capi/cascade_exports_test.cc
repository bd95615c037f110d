// The cascade index exports, driven through the public header as a host does.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include "posix_testutil.h"
#endif
#include "testutil.h"
#include "vorndb/vorndb.h"

namespace {

using vorn::testing::TempDir;

// Four floats per vector, so a query or insert of any other length is a dimension mismatch (the
// 5-float calls below).
constexpr uint16_t kDims = 4;

// The search result text, or "<untouched>" when *out_json was left as it was.
std::string search_json(const std::string& path, const std::vector<float>& query, size_t k, int32_t* code,
                        size_t probes = 16, size_t ef = 80) {
  // Starts as NULL so that a call which never writes *out_json leaves it NULL and yields
  // "<untouched>"; `code` keeps the export's return value either way.
  char* json = nullptr;
  *code = VORN_cascade_search_params(path.c_str(), query.data(), static_cast<uint16_t>(query.size()), k, probes, ef,
                                     &json);
  if (json == nullptr) return "<untouched>";
  std::string text(json);
  VORN_free_json(json);
  return text;
}

TEST(CascadeExportsTest, CreateFillSearchCloseAndReopen) {
  TempDir dir;
  const std::string path = dir.file("idx.casc");
  const char* p = path.c_str();
  // The index is registered under the path string; the file is written only by a save, so none
  // exists yet.
  ASSERT_EQ(VORN_cascade_new(p, kDims), 1);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "idx.casc"));
  EXPECT_EQ(VORN_cascade_len(p), 0);
  int32_t code = 0;
  // An empty index answers with an empty JSON array and code 1, not an error.
  EXPECT_EQ(search_json(path, {1, 0, 0, 0}, 5, &code), "[]");
  EXPECT_EQ(code, 1);

  const std::vector<float> a{1, 0, 0, 0}, b{0, 1, 0, 0}, c{1, 1, 0, 0};
  EXPECT_EQ(VORN_cascade_insert(p, "a", a.data(), kDims), 1);
  EXPECT_EQ(VORN_cascade_insert(p, "b", b.data(), kDims), 1);
  // Returns 1 although the key is present; the later search scores "a" at 0.0 against a, so b was
  // not stored over it.
  EXPECT_EQ(VORN_cascade_insert(p, "a", b.data(), kDims), 1);  // present already: unchanged
  const std::vector<float> longer{1, 0, 0, 0, 0};
  // Five floats against a four-dimension index: 0, and the count stays 2.
  EXPECT_EQ(VORN_cascade_insert(p, "x", longer.data(), kDims + 1), 0);
  EXPECT_EQ(VORN_cascade_len(p), 2);

  // Row 2 has a NULL key: skipped with its row.
  const char* keys[] = {"c", nullptr, "d"};
  std::vector<float> rows = c;
  rows.insert(rows.end(), {9, 9, 9, 9});
  rows.insert(rows.end(), {0, 0, 1, 0});
  // Three rows of kDims floats each; the NULL-keyed row {9,9,9,9} is dropped with its key, so only
  // c and d join and the count goes from 2 to 4.
  EXPECT_EQ(VORN_cascade_insert_batch(p, keys, rows.data(), kDims, 3), 1);
  EXPECT_EQ(VORN_cascade_len(p), 4);

  // The score 0.2928932... equals 1 − 1/√2, one minus the cosine between a=(1,0,0,0) and
  // c=(1,1,0,0); a scores 0.0 against itself, and b and d are orthogonal to a, so they rank below
  // c.
  const std::string want = R"([{"key":"a","score":0.0},{"key":"c","score":0.2928932309150696}])";
  EXPECT_EQ(search_json(path, a, 2, &code), want);
  EXPECT_EQ(code, 1);
  char* json = nullptr;
  // The plain export must give exactly the text the explicit-parameter call gave for probes 16 and
  // ef 80.
  EXPECT_EQ(VORN_cascade_search(p, a.data(), kDims, 2, &json), 1);
  ASSERT_NE(json, nullptr);
  EXPECT_EQ(std::string(json), want);
  VORN_free_json(json);
  // With an ef of 0 the search yields an empty array even though four keys are stored.
  EXPECT_EQ(search_json(path, a, 3, &code, 16, 0), "[]");
  // A three-float query fails with 0 and never writes *out_json.
  EXPECT_EQ(search_json(path, {1, 0, 0}, 3, &code), "<untouched>");
  EXPECT_EQ(code, 0);

  EXPECT_EQ(VORN_cascade_close(p), 1);
  // The first close unregisters the path, so a second close finds nothing open and returns 0.
  EXPECT_EQ(VORN_cascade_close(p), 0);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "idx.casc"));
  // Reopening reads the file the close saved: four keys and the same ranking.
  ASSERT_EQ(VORN_cascade_new(p, kDims), 1);
  EXPECT_EQ(VORN_cascade_len(p), 4);
  EXPECT_EQ(search_json(path, a, 2, &code), want);
  EXPECT_EQ(VORN_cascade_close(p), 1);
}

TEST(CascadeExportsTest, ReplacingAnOpenIndexKeepsItsInserts) {
  TempDir dir;
  const std::string path = dir.file("r.casc");
  const char* p = path.c_str();
  ASSERT_EQ(VORN_cascade_new(p, kDims), 1);
  const std::vector<float> a{1, 2, 3, 4};
  ASSERT_EQ(VORN_cascade_insert(p, "a", a.data(), kDims), 1);
  // Creating over a path that is already open returns 1 and keeps the open index's insert.
  ASSERT_EQ(VORN_cascade_new(p, kDims), 1);
  EXPECT_EQ(VORN_cascade_len(p), 1);
  ASSERT_EQ(VORN_cascade_insert(p, "b", a.data(), kDims), 1);
  EXPECT_EQ(VORN_cascade_flush(p), 1);
  EXPECT_EQ(VORN_cascade_close(p), 1);
  // Flush and close saved both keys, so the reopened file holds 2.
  ASSERT_EQ(VORN_cascade_new(p, kDims), 1);
  EXPECT_EQ(VORN_cascade_len(p), 2);
  EXPECT_EQ(VORN_cascade_close(p), 1);
}

TEST(CascadeExportsTest, BadArgumentsAndClosedPaths) {
  TempDir dir;
  const std::string damaged = dir.file("bad.casc");
  // Eight bytes that are not a valid index: creating over them fails with 0 and registers nothing,
  // so len reports -1.
  vorn::testing::write_file(damaged, {'N', 'O', 'P', 'E', 0, 0, 0, 0});
  const std::string closed = dir.file("closed.casc");
  const char* q = closed.c_str();
  const char* not_utf8 = "\xff";
  const std::vector<float> v(kDims, 1.0f);
  const char* keys[] = {"k"};
  char* json = nullptr;

  // -2 is returned where a path, key, vector or output pointer is NULL or a string is not UTF-8,
  // before any registry lookup.
  EXPECT_EQ(VORN_cascade_new(nullptr, kDims), -2);
  EXPECT_EQ(VORN_cascade_new(not_utf8, kDims), -2);
  EXPECT_EQ(VORN_cascade_new(damaged.c_str(), kDims), 0);
  EXPECT_EQ(VORN_cascade_len(damaged.c_str()), -1);

  EXPECT_EQ(VORN_cascade_insert(nullptr, "k", v.data(), kDims), -2);
  EXPECT_EQ(VORN_cascade_insert(q, nullptr, v.data(), kDims), -2);
  EXPECT_EQ(VORN_cascade_insert(q, not_utf8, v.data(), kDims), -2);
  EXPECT_EQ(VORN_cascade_insert(q, "k", nullptr, 0), -2);
  // Well-formed arguments on a path never opened return 0.
  EXPECT_EQ(VORN_cascade_insert(q, "k", v.data(), kDims), 0);

  // A batch count of 0 counts as a bad argument.
  EXPECT_EQ(VORN_cascade_insert_batch(q, keys, v.data(), kDims, 0), -2);
  EXPECT_EQ(VORN_cascade_insert_batch(q, nullptr, v.data(), kDims, 1), -2);
  EXPECT_EQ(VORN_cascade_insert_batch(q, keys, nullptr, kDims, 1), -2);
  EXPECT_EQ(VORN_cascade_insert_batch(q, keys, v.data(), kDims, 1), 0);

  EXPECT_EQ(VORN_cascade_search_params(nullptr, v.data(), kDims, 1, 16, 80, &json), -2);
  EXPECT_EQ(VORN_cascade_search_params(q, nullptr, kDims, 1, 16, 80, &json), -2);
  EXPECT_EQ(VORN_cascade_search_params(q, v.data(), kDims, 1, 16, 80, nullptr), -2);
  EXPECT_EQ(VORN_cascade_search(q, v.data(), kDims, 1, &json), 0);
  // A failed search leaves *out_json NULL, so the host has nothing to free.
  EXPECT_EQ(json, nullptr);

  EXPECT_EQ(VORN_cascade_len(nullptr), -1);
  EXPECT_EQ(VORN_cascade_len(not_utf8), -1);
  // len returns -1, not -2, for every unusable path, NULL ones included.
  EXPECT_EQ(VORN_cascade_len(q), -1);
  EXPECT_EQ(VORN_cascade_flush(nullptr), -2);
  EXPECT_EQ(VORN_cascade_flush(q), 0);
  EXPECT_EQ(VORN_cascade_close(nullptr), -2);
  EXPECT_EQ(VORN_cascade_close(q), 0);

  // A failed insert in a batch ends it; the rows before it stay.
  ASSERT_EQ(VORN_cascade_new(q, kDims), 1);
  const char* three[] = {"a", "b", "c"};
  std::vector<float> rows(3 * kDims, 1.0f);
  // Three rows of all ones under three new keys fill the index to 3.
  EXPECT_EQ(VORN_cascade_insert_batch(q, three, rows.data(), kDims, 3), 1);
  const char* bad_key[] = {not_utf8};
  // A key that is not UTF-8 ends the batch at its first row, yet the call returns 1; the count
  // stays 3.
  EXPECT_EQ(VORN_cascade_insert_batch(q, bad_key, rows.data(), kDims, 1), 1);
  EXPECT_EQ(VORN_cascade_len(q), 3);
  // A failed reopen leaves the registered index in place.
  vorn::testing::write_file(closed, {'N', 'O', 'P', 'E'});
  // The garbage now at the path does not stop the save: flush and close both succeed.
  EXPECT_EQ(VORN_cascade_flush(q), 1);
  EXPECT_EQ(VORN_cascade_close(q), 1);
}

TEST(CascadeExportsTest, CloseThatCannotSaveKeepsTheIndex) {
  TempDir dir;
  const std::string path = dir.file("c.casc");
  const char* p = path.c_str();
  const std::vector<float> a{1, 0, 0, 0}, b{0, 1, 0, 0};
  ASSERT_EQ(VORN_cascade_new(p, kDims), 1);
  ASSERT_EQ(VORN_cascade_insert(p, "a", a.data(), kDims), 1);
  ASSERT_EQ(VORN_cascade_insert(p, "b", b.data(), kDims), 1);
  // A directory in the file's place: nothing can be renamed over it.
  std::filesystem::create_directory(dir.path() / "c.casc");
  // Both the flush and the close fail, the index stays registered with its two keys, and no
  // temporary file is left.
  EXPECT_EQ(VORN_cascade_flush(p), 0);
  EXPECT_EQ(VORN_cascade_close(p), 0);
  EXPECT_EQ(VORN_cascade_len(p), 2);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "c.casc.tmp"));

  std::filesystem::remove(dir.path() / "c.casc");
  // With the directory gone the pending close saves, and reopening finds both keys.
  EXPECT_EQ(VORN_cascade_close(p), 1);
  ASSERT_EQ(VORN_cascade_new(p, kDims), 1);
  EXPECT_EQ(VORN_cascade_len(p), 2);
  EXPECT_EQ(VORN_cascade_close(p), 1);
}

// Replacing creates and closes from several threads at once: every insert that was acknowledged
// is in the file at the end.
TEST(CascadeExportsTest, ConcurrentCreatesLoseNoAcknowledgedInserts) {
  TempDir dir;
  const std::string path = dir.file("race.casc");
  const char* p = path.c_str();
  // Each thread creates, inserts and closes the same path 60 times; keys join thread and round
  // numbers, so no two inserts share a key.
  constexpr int kThreads = 4;
  constexpr int kRounds = 60;
  std::atomic<int64_t> acknowledged{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::vector<float> v{1.0f + t, 1, 0, 0};
      for (int i = 0; i < kRounds; ++i) {
        if (VORN_cascade_new(p, kDims) != 1) continue;
        const std::string key = std::to_string(t) + "/" + std::to_string(i);
        // Only an insert that returned 1 counts, so the final length must equal this total
        // exactly.
        if (VORN_cascade_insert(p, key.c_str(), v.data(), kDims) == 1) ++acknowledged;
        // Every fourth round closes, interleaving saves and unregistrations with other threads'
        // creates and inserts.
        if (i % 4 == 3) (void)VORN_cascade_close(p);
      }
    });
  }
  for (auto& th : threads) th.join();
  (void)VORN_cascade_close(p);
  ASSERT_EQ(VORN_cascade_new(p, kDims), 1);
  EXPECT_EQ(VORN_cascade_len(p), acknowledged.load());
  EXPECT_EQ(VORN_cascade_close(p), 1);
}

#ifndef _WIN32
TEST(CascadeExportsTest, FailedSavesLeaveTheLastGoodFileAndTheIndex) {
  TempDir dir;
  const std::string path = dir.file("full.casc");
  const char* p = path.c_str();
  ASSERT_EQ(VORN_cascade_new(p, kDims), 1);
  const std::vector<float> v{1, 2, 3, 4};
  for (const char* key : {"a", "b", "c"}) ASSERT_EQ(VORN_cascade_insert(p, key, v.data(), kDims), 1);
  ASSERT_EQ(VORN_cascade_flush(p), 1);
  const std::vector<uint8_t> good = vorn::testing::read_file(path);

  int32_t flushed = -9, closed = -9, replaced = -9;
  int64_t len = -9;
  {
    // A cap on the size of files the process may write, lifted at the end of this scope; 64 bytes
    // over the saved file cannot hold 200 more records.
    vorn::testing::FileSizeLimit limit(good.size() + 64);  // too little for 200 more records
    for (int i = 0; i < 200; ++i) {
      const std::string key = "k" + std::to_string(i);
      (void)VORN_cascade_insert(p, key.c_str(), v.data(), kDims);
    }
    flushed = VORN_cascade_flush(p);
    closed = VORN_cascade_close(p);
    // Creating over the open path fails while it cannot save, and the index keeps all 3 + 200 =
    // 203 keys.
    replaced = VORN_cascade_new(p, kDims);
    len = VORN_cascade_len(p);
  }
  EXPECT_EQ(flushed, 0);
  EXPECT_EQ(closed, 0);
  EXPECT_EQ(replaced, 0);
  EXPECT_EQ(len, 203);
  // The failed saves leave the last good file byte for byte, with no temporary file beside it.
  EXPECT_EQ(vorn::testing::read_file(path), good);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "full.casc.tmp"));

  // Once the cap is lifted, the close saves all 203 keys.
  EXPECT_EQ(VORN_cascade_close(p), 1);
  ASSERT_EQ(VORN_cascade_new(p, kDims), 1);
  EXPECT_EQ(VORN_cascade_len(p), 203);
  EXPECT_EQ(VORN_cascade_close(p), 1);
}

TEST(CascadeExportsTest, CreateFailsWhenThePathCannotBeInspected) {
  TempDir dir;
  // Anything but a missing file fails: an empty index there would later be saved over it.
  std::filesystem::create_symlink("loop_b", dir.path() / "loop_a");
  std::filesystem::create_symlink("loop_a", dir.path() / "loop_b");
  vorn::testing::write_file(dir.file("plain"), {1, 2, 3});
  for (const std::string& path : {dir.file("loop_a"), dir.file("plain") + "/x.casc"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(VORN_cascade_new(path.c_str(), kDims), 0);
    EXPECT_EQ(VORN_cascade_len(path.c_str()), -1);
  }
}

TEST(CascadeExportsTest, SavesThroughASymbolicLinkKeepTheLink) {
  TempDir dir;
  const std::vector<float> v{1, 2, 3, 4};
  struct Case {
    const char* link;
    const char* target;  // relative to the link's directory
    bool target_exists;
  };
  // One link names an existing index file and the other a file not yet created; saves through
  // either write the target and leave the link a link.
  const Case cases[] = {{"link.casc", "real.casc", true}, {"dangling.casc", "later.casc", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    const std::string link = dir.file(c.link);
    if (c.target_exists) {
      ASSERT_EQ(VORN_cascade_new(dir.file(c.target).c_str(), kDims), 1);
      ASSERT_EQ(VORN_cascade_close(dir.file(c.target).c_str()), 1);
    }
    std::filesystem::create_symlink(c.target, dir.path() / c.link);
    ASSERT_EQ(VORN_cascade_new(link.c_str(), kDims), 1);
    ASSERT_EQ(VORN_cascade_insert(link.c_str(), "a", v.data(), kDims), 1);
    EXPECT_EQ(VORN_cascade_flush(link.c_str()), 1);
    EXPECT_EQ(VORN_cascade_close(link.c_str()), 1);
    EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / c.link));
    ASSERT_EQ(VORN_cascade_new(dir.file(c.target).c_str(), kDims), 1);
    // Reading through the target path finds the key inserted through the link.
    EXPECT_EQ(VORN_cascade_len(dir.file(c.target).c_str()), 1);
    EXPECT_EQ(VORN_cascade_close(dir.file(c.target).c_str()), 1);
  }
}
#endif  // _WIN32

}  // namespace
