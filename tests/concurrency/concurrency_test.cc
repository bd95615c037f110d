// Eight threads per family on the real library: every export of the family mixed on one path
// (each thread on keys of its own, so the end state is known), and each thread on a path of its
// own through whole lifecycles. Built with ThreadSanitizer by `make test-tsan`; a data race, a
// lost write or a wrong code fails the test.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"
#include "vorndb/vorndb.h"

namespace {

using vorn::testing::TempDir;

// Thread count for every test. The final checks scale with it, for example kThreads * 5 surviving
// keys and kThreads * (kRounds + kRounds / 6) stored vectors.
constexpr int kThreads = 8;
// Length of every vector written to any store. It is uint16_t because VORN_get_vector reports
// dimensions through a uint16_t out-parameter, which is compared against it.
constexpr uint16_t kDims = 64;

// Runs body(t) on kThreads threads at once and joins them.
void on_threads(const std::function<void(int)>& body) {
  // Start barrier. Each thread bumps the counter and then spins until all kThreads have arrived,
  // so the bodies begin close together and really overlap. Without it, early threads could finish
  // before late ones were even created.
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Captures body and ready by reference and t by value, since the loop variable changes. The
    // references stay valid because every thread is joined before on_threads returns.
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      body(t);
    });
  }
  // An ASSERT_* failure inside body returns only from that thread's lambda. The failure is still
  // recorded and the other threads keep running, so the join always completes.
  for (std::thread& th : threads) th.join();
}

// Builds a repeatable pseudo-random vector from (t, i) with xorshift32 steps. Distinct pairs give
// distinct vectors, which is what lets a top-1 search for vec(t, i) be expected to return the key
// stored with it. Example: t=0, i=0 seeds x=1; the first step gives 270369, and 270369 % 2000 =
// 369 yields -0.631.
std::vector<float> vec(int t, int i) {
  std::vector<float> v(kDims);
  uint32_t x = static_cast<uint32_t>(t * 100003 + i * 7919 + 1);
  for (float& f : v) {
    // The comma operator sequences the three shift-xor steps in order, each one using the result
    // of the one before.
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    // Maps x % 2000 (0..1999) onto -1.000..0.999 in steps of 0.001.
    f = static_cast<float>(x % 2000) / 1000.0f - 1.0f;
  }
  return v;
}

// Copies a JSON result into a std::string and hands the buffer back to the library. A null pointer
// becomes an empty string, so callers can compare against "" and never keep a pointer to freed
// memory.
std::string take(char* json) {
  std::string s = json == nullptr ? "" : json;
  VORN_free_json(json);
  return s;
}

// rfind with start position 0 only matches at the front, so this is a prefix test. The JSON must
// begin with an array whose first object's first field is "key" holding exactly this key. The
// closing quote in the prefix keeps "t1_1" from matching a result for "t1_10".
bool first_is(const std::string& json, const std::string& key) {
  return json.rfind("[{\"key\":\"" + key + "\"", 0) == 0;
}

// ---------------------------------------------------------------------------------------------
// Key/value.

TEST(KvConcurrencyTest, EveryExportOnOnePath) {
  TempDir dir;
  const std::string p = dir.file("shared.log");
  // The store is opened once before the threads start, so every thread addresses the same open
  // store by path only.
  ASSERT_EQ(VORN_open_with_config(p.c_str(), 0), 1);
  constexpr int kRounds = 60;
  on_threads([&](int t) {
    const char* path = p.c_str();
    // A per-thread prefix such as "t3/" keeps the threads' keys disjoint. That is why each
    // thread's final values are known despite the interleaving.
    const std::string pre = "t" + std::to_string(t) + "/";
    // Six keys per thread. The d key is deleted every round, so five survive per thread.
    const std::string kf = pre + "f", ki = pre + "i", ks = pre + "s", kb = pre + "b", kv = pre + "v", kd = pre + "d";
    for (int i = 0; i < kRounds; ++i) {
      // Puts are only required to be non-negative; their exact return value is not checked.
      EXPECT_GE(VORN_put_float(path, kf.c_str(), i + 0.5), 0);
      EXPECT_GE(VORN_put_int(path, ki.c_str(), i), 0);
      EXPECT_GE(VORN_put_text(path, ks.c_str(), std::to_string(i).c_str()), 0);
      const uint8_t bytes[3] = {static_cast<uint8_t>(i), 1, 2};
      EXPECT_GE(VORN_put_bytes(path, kb.c_str(), bytes, 3), 0);
      const std::vector<float> v = vec(t, i);
      EXPECT_GE(VORN_put_vector(path, kv.c_str(), v.data(), kDims), 0);
      const double batch[3] = {1.0 * i, 2.0 * i, 3.0 * i + 0.25};
      // Appends three values to kf in one call, which returns the count written. The last value
      // becomes the one read back. Example: i=2 writes {2, 4, 6.25}, and the get then expects
      // 6.25. Every such value is exactly representable as a double, so EXPECT_EQ on doubles is
      // exact.
      EXPECT_EQ(VORN_put_floats_batch(path, kf.c_str(), batch, 3), 3);
      EXPECT_GE(VORN_put_int(path, kd.c_str(), i), 0);
      // The delete must report 1 because the put just before created the key in the same round.
      // The existence check further down then expects 0.
      EXPECT_EQ(VORN_delete(path, kd.c_str()), 1);
      double d = 0;
      EXPECT_EQ(VORN_get_float(path, kf.c_str(), &d), 1);
      EXPECT_EQ(d, 3.0 * i + 0.25);
      int64_t n = -1;
      EXPECT_EQ(VORN_get_int(path, ki.c_str(), &n), 1);
      EXPECT_EQ(n, i);
      size_t len = 0;
      char* text = VORN_get_text(path, ks.c_str(), &len);
      EXPECT_STREQ(text, std::to_string(i).c_str());
      VORN_free_text(text, len);
      // Only the length of the byte value is checked, not its contents.
      uint8_t* b = VORN_get_bytes(path, kb.c_str(), &len);
      EXPECT_EQ(len, 3u);
      VORN_free_bytes(b, len);
      float* data = nullptr;
      uint16_t dims = 0;
      EXPECT_EQ(VORN_get_vector(path, kv.c_str(), &data, &dims), 1);
      EXPECT_EQ(dims, kDims);
      VORN_free_vector(data, dims);
      EXPECT_EQ(VORN_exists(path, kd.c_str()), 0);
      size_t count = 0;
      // Lists keys across all threads. The count changes while other threads write, so it is only
      // exercised here and checked after the join.
      char** keys = VORN_keys(path, &count);
      VORN_free_keys(keys, count);
      // Every tenth round (i = 0, 10, …, 50) also runs the heavier read exports: history, both
      // query languages and a repeated open.
      if (i % 10 == 0) {
        double* h = VORN_get_history_tensor(path, kf.c_str(), &len);
        VORN_free_tensor(h, len);
        char* json = nullptr;
        const std::string q = "SELECT * FROM '" + pre + "*'";
        EXPECT_EQ(VORN_query_eql(path, q.c_str(), &json, &len), 1);
        VORN_query_free_result(json);
        json = nullptr;
        // EMQ query over the same prefix, keeping entries whose value is at least 0.
        const std::string emq = "{\"from\":\"" + pre + "*\",\"filter\":{\"value\":{\"$gte\":0}}}";
        EXPECT_EQ(VORN_query_emq(path, emq.c_str(), &json, &len), 1);
        VORN_query_free_result(json);
        EXPECT_EQ(VORN_open(path), 1);  // already open: nothing changes
      }
      // Only threads 0 and 4 compact, at i = 19, 39 and 59. That gives six compactions, each
      // racing with the other threads' writes.
      if (i % 20 == 19 && t % 4 == 0) {
        EXPECT_EQ(VORN_compact(path), 1);
      }
    }
  });
  // Every thread's last writes, also after a reopen.
  for (int round = 0; round < 2; ++round) {
    for (int t = 0; t < kThreads; ++t) {
      const std::string pre = "t" + std::to_string(t) + "/";
      double d = 0;
      EXPECT_EQ(VORN_get_float(p.c_str(), (pre + "f").c_str(), &d), 1);
      // The last round is kRounds - 1 = 59, so the batch's last value is 3 * 59 + 0.25 = 177.25.
      EXPECT_EQ(d, 3.0 * (kRounds - 1) + 0.25);
      int64_t n = -1;
      EXPECT_EQ(VORN_get_int(p.c_str(), (pre + "i").c_str(), &n), 1);
      EXPECT_EQ(n, kRounds - 1);
      EXPECT_EQ(VORN_exists(p.c_str(), (pre + "d").c_str()), 0);
    }
    size_t count = 0;
    char** keys = VORN_keys(p.c_str(), &count);
    // Five surviving keys per thread (f, i, s, b, v) times eight threads gives 40.
    EXPECT_EQ(count, static_cast<size_t>(kThreads * 5));
    VORN_free_keys(keys, count);
    ASSERT_EQ(VORN_close(p.c_str()), 1);
    ASSERT_EQ(VORN_open(p.c_str()), 1);
  }
  EXPECT_EQ(VORN_close(p.c_str()), 1);
}

TEST(KvConcurrencyTest, PrivatePathsThroughWholeLifecycles) {
  TempDir dir;
  on_threads([&](int t) {
    const std::string p = dir.file("own" + std::to_string(t) + ".log");
    for (int life = 0; life < 4; ++life) {
      // The config argument alternates between 0 and 1 from one life to the next on the same file.
      ASSERT_EQ(VORN_open_with_config(p.c_str(), life % 2), 1);
      // Every life overwrites the same 20 keys with its own life number, so k19 must read back as
      // the latest life after the compaction, close and reopen.
      for (int i = 0; i < 20; ++i) EXPECT_GE(VORN_put_int(p.c_str(), ("k" + std::to_string(i)).c_str(), life), 0);
      EXPECT_EQ(VORN_compact(p.c_str()), 1);
      EXPECT_EQ(VORN_close(p.c_str()), 1);
      ASSERT_EQ(VORN_open(p.c_str()), 1);
      int64_t n = -1;
      EXPECT_EQ(VORN_get_int(p.c_str(), "k19", &n), 1);
      EXPECT_EQ(n, life);
      EXPECT_EQ(VORN_close(p.c_str()), 1);
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Log-backed vector store.

TEST(VectorStoreConcurrencyTest, EveryExportOnOnePath) {
  TempDir dir;
  const std::string p = dir.file("vectors.log");
  // Created before the threads start; the threads only insert, search and flush.
  ASSERT_EQ(VORN_vector_store_new_with_config(p.c_str(), kDims, 1, 0), 1);
  constexpr int kRounds = 25;
  on_threads([&](int t) {
    const char* path = p.c_str();
    for (int i = 0; i < kRounds; ++i) {
      // Each key is unique per thread and round, so every insert adds a new entry.
      const std::string key = "t" + std::to_string(t) + "_" + std::to_string(i);
      const std::vector<float> v = vec(t, i);
      EXPECT_EQ(VORN_vector_store_insert(path, key.c_str(), v.data(), kDims), 1);
      // Rounds 0, 5, 10, 15 and 20 add a two-row batch. Rounds with i % 10 == 0 use the plain
      // batch insert and rounds 5 and 15 the fast one. Both are picked through the same call
      // expression, so they share a signature.
      if (i % 5 == 0) {
        const std::string b0 = key + "b0", b1 = key + "b1";
        const char* keys[2] = {b0.c_str(), b1.c_str()};
        // Seeds 1000 + i and 2000 + i keep the batch vectors apart from the main ones. The two
        // rows are concatenated row-major into 2 * kDims floats.
        std::vector<float> rows = vec(t, 1000 + i);
        const std::vector<float> r2 = vec(t, 2000 + i);
        rows.insert(rows.end(), r2.begin(), r2.end());
        EXPECT_EQ((i % 10 == 0 ? VORN_vector_store_insert_batch : VORN_vector_store_insert_batch_fast)(
                      path, keys, rows.data(), kDims, 2),
                  2);
      }
      char* json = nullptr;
      // A top-1 search with the exact vector just inserted must return that key first, even while
      // other threads insert.
      EXPECT_EQ(VORN_vector_store_search(path, v.data(), kDims, 1, &json), 1);
      EXPECT_TRUE(first_is(take(json), key));
      EXPECT_EQ(VORN_vector_store_has_index(path), 0);
      // Flushes at rounds 7, 15 and 23, racing with the other threads' inserts.
      if (i % 8 == 7) {
        EXPECT_EQ(VORN_vector_store_flush(path), 1);
      }
    }
  });
  // Closes and reopens without the config form, then samples rounds 0, 6, 12, 18 and 24 of every
  // thread, checking that each reloads and is still found first.
  ASSERT_EQ(VORN_vector_store_close(p.c_str()), 1);
  ASSERT_EQ(VORN_vector_store_new(p.c_str(), kDims, 1), 1);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRounds; i += 6) {
      const std::vector<float> v = vec(t, i);
      char* json = nullptr;
      EXPECT_EQ(VORN_vector_store_search(p.c_str(), v.data(), kDims, 1, &json), 1);
      EXPECT_TRUE(first_is(take(json), "t" + std::to_string(t) + "_" + std::to_string(i)));
    }
  }
  EXPECT_EQ(VORN_vector_store_close(p.c_str()), 1);
}

TEST(VectorStoreConcurrencyTest, PrivatePathsThroughWholeLifecycles) {
  TempDir dir;
  on_threads([&](int t) {
    const std::string p = dir.file("own" + std::to_string(t) + ".log");
    for (int life = 0; life < 3; ++life) {
      // Each life re-runs the configured create on the same file and inserts one key. Only that
      // life's key is checked, after a close and a plain reopen.
      ASSERT_EQ(VORN_vector_store_new_with_config(p.c_str(), kDims, 1, 0), 1);
      const std::vector<float> v = vec(t, life);
      const std::string key = "life" + std::to_string(life);
      EXPECT_EQ(VORN_vector_store_insert(p.c_str(), key.c_str(), v.data(), kDims), 1);
      EXPECT_EQ(VORN_vector_store_close(p.c_str()), 1);
      ASSERT_EQ(VORN_vector_store_new(p.c_str(), kDims, 1), 1);
      char* json = nullptr;
      EXPECT_EQ(VORN_vector_store_search(p.c_str(), v.data(), kDims, 1, &json), 1);
      EXPECT_TRUE(first_is(take(json), key));
      EXPECT_EQ(VORN_vector_store_close(p.c_str()), 1);
    }
  });
}

// A replacing create on a path other threads write to: every acknowledged insert stays.
TEST(VectorStoreConcurrencyTest, ReplacingCreateKeepsConcurrentInserts) {
  TempDir dir;
  const std::string p = dir.file("replaced.log");
  ASSERT_EQ(VORN_vector_store_new_with_config(p.c_str(), kDims, 1, 0), 1);
  on_threads([&](int t) {
    for (int i = 0; i < 20; ++i) {
      // Threads 0 and 1 only re-run the create, three times per round. The other six threads only
      // insert, 20 keys each.
      if (t < 2) {
        for (int again = 0; again < 3; ++again) EXPECT_EQ(VORN_vector_store_new_with_config(p.c_str(), kDims, 1, 0), 1);
        continue;
      }
      const std::vector<float> v = vec(t, i);
      EXPECT_EQ(VORN_vector_store_insert(p.c_str(), ("t" + std::to_string(t) + "_" + std::to_string(i)).c_str(),
                                         v.data(), kDims),
                1);
    }
  });
  // Starts at thread 2 because threads 0 and 1 inserted nothing. All 6 × 20 = 120 keys must still
  // be found first.
  for (int t = 2; t < kThreads; ++t) {
    for (int i = 0; i < 20; ++i) {
      const std::vector<float> v = vec(t, i);
      char* json = nullptr;
      EXPECT_EQ(VORN_vector_store_search(p.c_str(), v.data(), kDims, 1, &json), 1);
      // Streaming t and i into the failure message names the vector that went missing.
      EXPECT_TRUE(first_is(take(json), "t" + std::to_string(t) + "_" + std::to_string(i))) << t << " " << i;
    }
  }
  EXPECT_EQ(VORN_vector_store_close(p.c_str()), 1);
}

// ---------------------------------------------------------------------------------------------
// Memory-mapped store.

TEST(MmapConcurrencyTest, EveryExportOnOnePath) {
  TempDir dir;
  const std::string p = dir.file("store.mvec");
  // Created before the threads; the reopen after the join passes the same arguments.
  ASSERT_EQ(VORN_mmap_vector_store_new(p.c_str(), kDims, 1, 4), 1);
  constexpr int kRounds = 30;
  on_threads([&](int t) {
    const char* path = p.c_str();
    for (int i = 0; i < kRounds; ++i) {
      const std::string key = "t" + std::to_string(t) + "_" + std::to_string(i);
      const std::vector<float> v = vec(t, i);
      EXPECT_EQ(VORN_mmap_vector_store_insert(path, key.c_str(), v.data(), kDims), 1);
      // Rounds 0, 6, 12, 18 and 24 add one extra row each. That is kRounds / 6 = 5 per thread,
      // counted in total below.
      if (i % 6 == 0) {
        const std::string b = key + "b";
        const char* keys[1] = {b.c_str()};
        const std::vector<float> r = vec(t, 1000 + i);
        EXPECT_EQ(VORN_mmap_vector_store_insert_batch(path, keys, r.data(), kDims, 1), 1);
      }
      char* json = nullptr;
      size_t len = 0;
      EXPECT_EQ(VORN_mmap_vector_store_search(path, v.data(), kDims, 1, &json, &len), 1);
      EXPECT_TRUE(first_is(take(json), key));
      // The store is never empty here, because this thread's own insert has already succeeded.
      EXPECT_GT(VORN_mmap_vector_store_len(path), 0);
      // Flushes at rounds 9, 19 and 29 while other threads insert.
      if (i % 10 == 9) {
        EXPECT_EQ(VORN_mmap_vector_store_flush(path), 1);
      }
    }
  });
  // 8 × (30 + 5) = 280. Every insert uses a distinct key, so the count is exact.
  const int64_t total = kThreads * (kRounds + kRounds / 6);
  EXPECT_EQ(VORN_mmap_vector_store_len(p.c_str()), total);
  ASSERT_EQ(VORN_mmap_vector_store_close(p.c_str()), 1);
  // Reopening with the same create call must find all 280 rows in the file.
  ASSERT_EQ(VORN_mmap_vector_store_new(p.c_str(), kDims, 1, 4), 1);
  EXPECT_EQ(VORN_mmap_vector_store_len(p.c_str()), total);
  EXPECT_EQ(VORN_mmap_vector_store_close(p.c_str()), 1);
}

TEST(MmapConcurrencyTest, PrivatePathsThroughWholeLifecycles) {
  TempDir dir;
  on_threads([&](int t) {
    const std::string p = dir.file("own" + std::to_string(t) + ".mvec");
    for (int life = 0; life < 3; ++life) {
      // Re-runs the create on the same file at the start of each life. Keys k(life*10+i) never
      // repeat across lives.
      ASSERT_EQ(VORN_mmap_vector_store_new(p.c_str(), kDims, 1, 2), 1);
      for (int i = 0; i < 5; ++i) {
        const std::vector<float> v = vec(t, life * 10 + i);
        EXPECT_EQ(VORN_mmap_vector_store_insert(p.c_str(), ("k" + std::to_string(life * 10 + i)).c_str(), v.data(),
                                                kDims),
                  1);
      }
      EXPECT_EQ(VORN_mmap_vector_store_close(p.c_str()), 1);
      ASSERT_EQ(VORN_mmap_vector_store_new(p.c_str(), kDims, 1, 2), 1);
      // The length grows by five per life (5, 10, 15), so the test expects each create on an
      // existing file to keep the earlier rows.
      EXPECT_EQ(VORN_mmap_vector_store_len(p.c_str()), 5 * (life + 1));
      EXPECT_EQ(VORN_mmap_vector_store_close(p.c_str()), 1);
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Sparse store.

TEST(SparseConcurrencyTest, EveryExportOnOneName) {
  TempDir dir;
  const std::string file = dir.file("shared.svs");
  // Sparse stores are addressed by a name, not a path. The file is used only as the target of
  // svs_save and the source of svs_open.
  ASSERT_EQ(svs_new("concurrency-shared"), 1);
  constexpr int kRounds = 40;
  on_threads([&](int t) {
    const char* name = "concurrency-shared";
    for (int i = 0; i < kRounds; ++i) {
      // Keys cycle through i % 10, so each thread re-indexes its ten keys four times over the 40
      // rounds.
      const std::string key = "t" + std::to_string(t) + "_" + std::to_string(i % 10);
      // The first term is unique per thread and round; for example, t=2, i=7 gives 102007. Terms 1
      // and 2 are shared by every document.
      const uint32_t terms[3] = {static_cast<uint32_t>(100000 + t * 1000 + i), 1, 2};
      const float weights[3] = {1.0f, 0.5f, 0.25f};
      EXPECT_GE(svs_index(name, key.c_str(), terms, weights, 3), 0);
      char* keys[3] = {};
      float scores[3] = {};
      uint32_t n = 0;
      // The test expects exactly one hit, this round's key, since only it carries this round's
      // first term.
      EXPECT_EQ(svs_search(name, terms, weights, 1, 3, keys, scores, &n), 1);
      EXPECT_EQ(n, 1u);
      if (n >= 1) {
        EXPECT_STREQ(keys[0], key.c_str());
      }
      // Every returned key is released, however many came back.
      for (uint32_t j = 0; j < n; ++j) svs_free_key(keys[j]);
      uint32_t docs = 0, terms_n = 0, postings = 0;
      float avg = 0;
      EXPECT_EQ(svs_stats(name, &docs, &terms_n, &postings, &avg), 1);
      EXPECT_GT(svs_len(name), 0);
      EXPECT_EQ(svs_exists(name), 1);
      // Rounds 5, 15, 25 and 35 delete this thread's key _9. At round 5 it has not been indexed
      // yet, so the result may vary and only -100 is ruled out.
      if (i % 10 == 5) {
        EXPECT_NE(svs_delete(name, ("t" + std::to_string(t) + "_9").c_str()), -100);
      }
      // Rounds 14 and 29 save to one shared file from several threads at once.
      if (i % 15 == 14) {
        EXPECT_EQ(svs_save(name, file.c_str()), 1);
      }
    }
    // Each thread ends with its ten keys, the ninth deleted at the end.
    EXPECT_EQ(svs_delete(name, ("t" + std::to_string(t) + "_9").c_str()), 1);
  });
  // Keys _0 to _8 remain per thread, giving 8 × 9 = 72. _9 was re-indexed at round 39 and then
  // deleted by each thread's final call.
  EXPECT_EQ(svs_len("concurrency-shared"), kThreads * 9);
  // Saves, closes and reopens from the file; the count must survive the round trip.
  ASSERT_EQ(svs_save("concurrency-shared", file.c_str()), 1);
  EXPECT_EQ(svs_close("concurrency-shared"), 1);
  ASSERT_EQ(svs_open("concurrency-shared", file.c_str()), 1);
  EXPECT_EQ(svs_len("concurrency-shared"), kThreads * 9);
  EXPECT_EQ(svs_close("concurrency-shared"), 1);
}

TEST(SparseConcurrencyTest, PrivateNamesThroughWholeLifecycles) {
  TempDir dir;
  on_threads([&](int t) {
    const std::string name = "concurrency-own" + std::to_string(t);
    const std::string file = dir.file(name + ".svs");
    // Each thread owns its name and file, so the four lives run entirely in parallel.
    ASSERT_EQ(svs_new(name.c_str()), 1);
    for (int life = 0; life < 4; ++life) {
      const uint32_t terms[1] = {static_cast<uint32_t>(life)};
      const float weights[1] = {1.0f};
      EXPECT_GE(svs_index(name.c_str(), ("k" + std::to_string(life)).c_str(), terms, weights, 1), 0);
      EXPECT_EQ(svs_save(name.c_str(), file.c_str()), 1);
      EXPECT_EQ(svs_close(name.c_str()), 1);
      ASSERT_EQ(svs_open(name.c_str(), file.c_str()), 1);
      // One key is added per life and the earlier ones come back from the file, giving lengths 1
      // to 4.
      EXPECT_EQ(svs_len(name.c_str()), life + 1);
    }
    EXPECT_EQ(svs_close(name.c_str()), 1);
  });
}

// ---------------------------------------------------------------------------------------------
// Gravity-well index.

void initialize_gwi(const std::string& p) {
  // Flattens 16 sample vectors row-major into 16 * kDims floats. Seed 99 matches no worker thread,
  // so the samples differ from the inserted vectors.
  std::vector<float> samples;
  for (int i = 0; i < 16; ++i) {
    const std::vector<float> v = vec(99, i);
    samples.insert(samples.end(), v.begin(), v.end());
  }
  // On failure, ASSERT_EQ returns only from this helper; the calling test continues.
  ASSERT_EQ(VORN_gwi_initialize(p.c_str(), samples.data(), 16, kDims), 1);
}

TEST(GwiConcurrencyTest, EveryExportOnOnePath) {
  TempDir dir;
  const std::string p = dir.file("index.gwi");
  // Created and initialized with samples before any thread inserts.
  ASSERT_EQ(VORN_gwi_new(p.c_str(), kDims, 4, 2, 8), 1);
  initialize_gwi(p);
  constexpr int kRounds = 30;
  on_threads([&](int t) {
    const char* path = p.c_str();
    for (int i = 0; i < kRounds; ++i) {
      const std::string key = "t" + std::to_string(t) + "_" + std::to_string(i);
      const std::vector<float> v = vec(t, i);
      EXPECT_EQ(VORN_gwi_insert(path, key.c_str(), v.data(), kDims), 1);
      // Rounds 0, 6, 12, 18 and 24 add a batch of one, included in total below.
      if (i % 6 == 0) {
        const std::string b = key + "b";
        const char* keys[1] = {b.c_str()};
        const std::vector<float> r = vec(t, 1000 + i);
        EXPECT_EQ(VORN_gwi_insert_batch(path, keys, r.data(), kDims, 1), 1);
      }
      char* json = nullptr;
      // Sixteen probes are expected to reach the just-inserted vector and return its key first.
      EXPECT_EQ(VORN_gwi_search_nprobe(path, v.data(), kDims, 1, 16, &json), 1);
      EXPECT_TRUE(first_is(take(json), key));
      json = nullptr;
      EXPECT_GE(VORN_gwi_search(path, v.data(), kDims, 3, &json), 0);  // three probes may miss the key
      // Even a search that misses the key must return non-empty JSON.
      EXPECT_NE(take(json), "");
      EXPECT_GT(VORN_gwi_len(path), 0);
      // Flushes at rounds 9, 19 and 29 while other threads insert.
      if (i % 10 == 9) {
        EXPECT_EQ(VORN_gwi_flush(path), 1);
      }
    }
  });
  // 8 × (30 + 5) = 280 entries, checked live and again after close and reopen.
  const int64_t total = kThreads * (kRounds + kRounds / 6);
  EXPECT_EQ(VORN_gwi_len(p.c_str()), total);
  ASSERT_EQ(VORN_gwi_close(p.c_str()), 1);
  ASSERT_EQ(VORN_gwi_open(p.c_str()), 1);
  EXPECT_EQ(VORN_gwi_len(p.c_str()), total);
  EXPECT_EQ(VORN_gwi_close(p.c_str()), 1);
}

TEST(GwiConcurrencyTest, PrivatePathsThroughWholeLifecycles) {
  TempDir dir;
  on_threads([&](int t) {
    const std::string p = dir.file("own" + std::to_string(t) + ".gwi");
    // Each thread creates and initializes its own index once. The three lives only close and
    // reopen it.
    ASSERT_EQ(VORN_gwi_new(p.c_str(), kDims, 2, 1, 2), 1);
    initialize_gwi(p);
    for (int life = 0; life < 3; ++life) {
      for (int i = 0; i < 5; ++i) {
        const std::vector<float> v = vec(t, life * 10 + i);
        EXPECT_EQ(VORN_gwi_insert(p.c_str(), ("k" + std::to_string(life * 10 + i)).c_str(), v.data(), kDims), 1);
      }
      EXPECT_EQ(VORN_gwi_close(p.c_str()), 1);
      ASSERT_EQ(VORN_gwi_open(p.c_str()), 1);
      // Entries accumulate across reopens: 5, 10 and then 15.
      EXPECT_EQ(VORN_gwi_len(p.c_str()), 5 * (life + 1));
    }
    EXPECT_EQ(VORN_gwi_close(p.c_str()), 1);
  });
}

// Opens and creates of a path other threads insert into: nothing acknowledged is lost, nothing
// crashes.
TEST(GwiConcurrencyTest, ReplacingOpenKeepsConcurrentInserts) {
  TempDir dir;
  const std::string p = dir.file("replaced.gwi");
  ASSERT_EQ(VORN_gwi_new(p.c_str(), kDims, 4, 2, 8), 1);
  initialize_gwi(p);
  // Atomic because the six inserting threads bump it concurrently. Only inserts that returned 1
  // are counted, and the reopened index must hold exactly that many.
  std::atomic<int64_t> acked{0};
  on_threads([&](int t) {
    for (int i = 0; i < 20; ++i) {
      // Threads 0 and 1 only re-open the already open path, 20 times each, racing with the
      // inserts.
      if (t < 2) {
        EXPECT_EQ(VORN_gwi_open(p.c_str()), 1);
        continue;
      }
      const std::vector<float> v = vec(t, i);
      if (VORN_gwi_insert(p.c_str(), ("t" + std::to_string(t) + "_" + std::to_string(i)).c_str(), v.data(), kDims) ==
          1)
        acked.fetch_add(1);
    }
  });
  ASSERT_EQ(VORN_gwi_close(p.c_str()), 1);
  ASSERT_EQ(VORN_gwi_open(p.c_str()), 1);
  EXPECT_EQ(VORN_gwi_len(p.c_str()), acked.load());
  EXPECT_EQ(VORN_gwi_close(p.c_str()), 1);
}

// Creates of one path on every thread at once, each followed by inserts: codes only, no crash.
TEST(GwiConcurrencyTest, ConcurrentCreatesOfOnePath) {
  TempDir dir;
  const std::string p = dir.file("created.gwi");
  on_threads([&](int t) {
    for (int i = 0; i < 15; ++i) {
      // Every thread creates the same path; either 1 or 0 is accepted.
      const int32_t created = VORN_gwi_new(p.c_str(), kDims, 2, 1, 2);
      EXPECT_TRUE(created == 1 || created == 0) << created;
      // Each thread initializes with four samples of its own, so several different initializations
      // race.
      std::vector<float> samples;
      for (int s = 0; s < 4; ++s) {
        const std::vector<float> v = vec(t, s);
        samples.insert(samples.end(), v.begin(), v.end());
      }
      const int32_t initialized = VORN_gwi_initialize(p.c_str(), samples.data(), 4, kDims);
      EXPECT_TRUE(initialized == 1 || initialized == 0 || initialized == -1) << initialized;
      // All threads insert the same ten keys k0 to k9; only the return codes are checked, not the
      // stored contents.
      for (int k = 0; k < 10; ++k) {
        const std::vector<float> v = vec(t, 100 + k);
        const int32_t inserted = VORN_gwi_insert(p.c_str(), ("k" + std::to_string(k)).c_str(), v.data(), kDims);
        EXPECT_TRUE(inserted == 1 || inserted == 0 || inserted == -1) << inserted;
      }
    }
  });
  // The path must still be open after all the racing creates, so a single close succeeds.
  EXPECT_EQ(VORN_gwi_close(p.c_str()), 1);
}

// ---------------------------------------------------------------------------------------------
// Cascade index.

TEST(CascadeConcurrencyTest, EveryExportOnOnePath) {
  TempDir dir;
  const std::string p = dir.file("index.cascade");
  // The same create call is used later to reopen the file.
  ASSERT_EQ(VORN_cascade_new(p.c_str(), kDims), 1);
  constexpr int kRounds = 25;
  on_threads([&](int t) {
    const char* path = p.c_str();
    for (int i = 0; i < kRounds; ++i) {
      const std::string key = "t" + std::to_string(t) + "_" + std::to_string(i);
      const std::vector<float> v = vec(t, i);
      EXPECT_EQ(VORN_cascade_insert(path, key.c_str(), v.data(), kDims), 1);
      // Rounds 0, 5, 10, 15 and 20 add a batch of one, so kRounds / 5 = 5 extra per thread.
      if (i % 5 == 0) {
        const std::string b = key + "b";
        const char* keys[1] = {b.c_str()};
        const std::vector<float> r = vec(t, 1000 + i);
        EXPECT_EQ(VORN_cascade_insert_batch(path, keys, r.data(), kDims, 1), 1);
      }
      char* json = nullptr;
      EXPECT_EQ(VORN_cascade_search(path, v.data(), kDims, 3, &json), 1);
      // take is used here only to release the JSON; results are not checked for this index.
      take(json);
      // The earlier buffer was already released by take, so reusing json for the next
      // out-parameter leaks nothing.
      EXPECT_EQ(VORN_cascade_search_params(path, v.data(), kDims, 3, 8, 40, &json), 1);
      take(json);
      EXPECT_GT(VORN_cascade_len(path), 0);
      // Flushes at rounds 11 and 23.
      if (i % 12 == 11) {
        EXPECT_EQ(VORN_cascade_flush(path), 1);
      }
    }
  });
  // 8 × (25 + 5) = 240 entries, checked before closing and after a create reopens the file.
  const int64_t total = kThreads * (kRounds + kRounds / 5);
  EXPECT_EQ(VORN_cascade_len(p.c_str()), total);
  ASSERT_EQ(VORN_cascade_close(p.c_str()), 1);
  ASSERT_EQ(VORN_cascade_new(p.c_str(), kDims), 1);
  EXPECT_EQ(VORN_cascade_len(p.c_str()), total);
  EXPECT_EQ(VORN_cascade_close(p.c_str()), 1);
}

TEST(CascadeConcurrencyTest, PrivatePathsThroughWholeLifecycles) {
  TempDir dir;
  on_threads([&](int t) {
    const std::string p = dir.file("own" + std::to_string(t) + ".cascade");
    for (int life = 0; life < 3; ++life) {
      ASSERT_EQ(VORN_cascade_new(p.c_str(), kDims), 1);
      for (int i = 0; i < 5; ++i) {
        const std::vector<float> v = vec(t, life * 10 + i);
        EXPECT_EQ(VORN_cascade_insert(p.c_str(), ("k" + std::to_string(life * 10 + i)).c_str(), v.data(), kDims), 1);
      }
      EXPECT_EQ(VORN_cascade_close(p.c_str()), 1);
      ASSERT_EQ(VORN_cascade_new(p.c_str(), kDims), 1);
      // Lengths 5, 10 and 15 across lives, so the test expects each create on an existing file to
      // keep the earlier entries.
      EXPECT_EQ(VORN_cascade_len(p.c_str()), 5 * (life + 1));
      EXPECT_EQ(VORN_cascade_close(p.c_str()), 1);
    }
  });
}

TEST(CascadeConcurrencyTest, ReplacingCreateKeepsConcurrentInserts) {
  TempDir dir;
  const std::string p = dir.file("replaced.cascade");
  ASSERT_EQ(VORN_cascade_new(p.c_str(), kDims), 1);
  std::atomic<int64_t> acked{0};
  on_threads([&](int t) {
    for (int i = 0; i < 20; ++i) {
      if (t < 2) {
        // Threads 0 and 1 only re-run the create on the open path, 20 times each.
        EXPECT_EQ(VORN_cascade_new(p.c_str(), kDims), 1);
        continue;
      }
      const std::vector<float> v = vec(t, i);
      if (VORN_cascade_insert(p.c_str(), ("t" + std::to_string(t) + "_" + std::to_string(i)).c_str(), v.data(),
                              kDims) == 1)
        acked.fetch_add(1);
    }
  });
  // The count is checked both live and after a close and reopen, so neither the racing creates nor
  // the reload may drop an acknowledged insert.
  EXPECT_EQ(VORN_cascade_len(p.c_str()), acked.load());
  ASSERT_EQ(VORN_cascade_close(p.c_str()), 1);
  ASSERT_EQ(VORN_cascade_new(p.c_str(), kDims), 1);
  EXPECT_EQ(VORN_cascade_len(p.c_str()), acked.load());
  EXPECT_EQ(VORN_cascade_close(p.c_str()), 1);
}

// ---------------------------------------------------------------------------------------------
// Feature store.

TEST(FeatureStoreConcurrencyTest, EveryExportOnOnePath) {
  TempDir dir;
  const std::string p = dir.file("features.log");
  ASSERT_EQ(VORN_fs_new(p.c_str()), 1);
  constexpr int kRounds = 60;
  on_threads([&](int t) {
    const char* path = p.c_str();
    // One entity per thread; every thread uses the same group "g" and feature names.
    const std::string entity = "e" + std::to_string(t);
    for (int i = 0; i < kRounds; ++i) {
      // Timestamps start at 1 and rise by one per round, so each round's timestamp picks exactly
      // that round's value.
      const uint64_t ts = static_cast<uint64_t>(i + 1);
      EXPECT_EQ(VORN_fs_ingest_float(path, "g", entity.c_str(), "f", i + 0.5, ts), 1);
      EXPECT_EQ(VORN_fs_ingest_int(path, "g", entity.c_str(), "n", i, ts), 1);
      double d = -1;
      EXPECT_EQ(VORN_fs_serve_float(path, "g", entity.c_str(), "f", &d), 1);
      EXPECT_EQ(d, i + 0.5);
      d = -1;
      EXPECT_EQ(VORN_fs_get_at_timestamp(path, "g", entity.c_str(), "f", ts, &d), 1);
      EXPECT_EQ(d, i + 0.5);
      d = -1;
      // Version 1 is the first ingest, 0.5 from round 0. Example: at i=10 the served value is 10.5
      // while version 1 still reads 0.5.
      EXPECT_EQ(VORN_fs_get_at_version(path, "g", entity.c_str(), "f", 1, &d), 1);
      EXPECT_EQ(d, 0.5);
      // Rounds 19, 39 and 59 flush, racing with other threads' ingests.
      if (i % 20 == 19) {
        EXPECT_EQ(VORN_fs_flush(path), 1);
        EXPECT_EQ(VORN_fs_new(path), 1);  // already open: nothing changes
      }
    }
  });
  EXPECT_EQ(VORN_fs_close(p.c_str()), 1);
  // Every ingested value is in the log.
  ASSERT_EQ(VORN_open(p.c_str()), 1);
  // The log opens as a plain key/value store. It must hold 16 keys, one per entity and feature
  // across eight threads and two features, however many rounds were ingested.
  size_t count = 0;
  char** keys = VORN_keys(p.c_str(), &count);
  EXPECT_EQ(count, static_cast<size_t>(kThreads * 2));
  VORN_free_keys(keys, count);
  EXPECT_EQ(VORN_close(p.c_str()), 1);
}

TEST(FeatureStoreConcurrencyTest, PrivatePathsThroughWholeLifecycles) {
  TempDir dir;
  on_threads([&](int t) {
    const std::string p = dir.file("own" + std::to_string(t) + ".log");
    for (int life = 0; life < 4; ++life) {
      // Each life re-runs the create on the same file. Timestamps restart at 1 every life, yet the
      // served value must be that life's last ingest, e.g. 209 in life 2.
      ASSERT_EQ(VORN_fs_new(p.c_str()), 1);
      for (int i = 0; i < 10; ++i)
        EXPECT_EQ(VORN_fs_ingest_float(p.c_str(), "g", "e", "f", life * 100 + i, static_cast<uint64_t>(i + 1)), 1);
      double d = -1;
      EXPECT_EQ(VORN_fs_serve_float(p.c_str(), "g", "e", "f", &d), 1);
      EXPECT_EQ(d, life * 100 + 9);
      EXPECT_EQ(VORN_fs_flush(p.c_str()), 1);
      EXPECT_EQ(VORN_fs_close(p.c_str()), 1);
    }
  });
}

#if defined(VORN_TEST_HAVE_MODEL_REGISTRY)
// ---------------------------------------------------------------------------------------------
// Model registry and experiment tracker.

std::string model_bytes(int t, int i) { return std::string(static_cast<size_t>(100 + i * 37), static_cast<char>('a' + t)); }

TEST(ModelRegistryConcurrencyTest, EveryExportOnOnePath) {
  TempDir dir;
  const std::string p = dir.file("models.log");
  ASSERT_EQ(VORN_model_registry_open(p.c_str()), 1);
  constexpr int kVersions = 6;
  on_threads([&](int t) {
    const char* path = p.c_str();
    const std::string model = "m" + std::to_string(t);
    for (int i = 0; i < kVersions; ++i) {
      const std::string data = model_bytes(t, i);
      uint32_t version = 0;
      char* checksum = nullptr;
      size_t checksum_len = 0;
      ASSERT_EQ(VORN_model_save(path, model.c_str(), reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                "{\"k\":\"v\"}", &version, &checksum, &checksum_len),
                1);
      VORN_free_text(checksum, checksum_len);
      // Every thread saves under its own model name, so versions run 1 to 6 per model with no gaps
      // from other threads.
      EXPECT_EQ(version, static_cast<uint32_t>(i + 1));
      uint8_t* got = nullptr;
      size_t len = 0;
      char* meta = nullptr;
      size_t meta_len = 0;
      // Version 0 loads the model's latest save; it must equal the bytes just saved.
      EXPECT_EQ(VORN_model_load(path, model.c_str(), 0, &got, &len, &meta, &meta_len), 1);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(got), len), data);
      VORN_free_bytes(got, len);
      VORN_free_text(meta, meta_len);
      char* json = nullptr;
      // The return value is the number of versions listed, i + 1 after this round's save.
      EXPECT_EQ(VORN_model_list(path, model.c_str(), &json, &len), i + 1);
      VORN_free_json(json);
      EXPECT_EQ(VORN_model_set_stage(path, model.c_str(), version, static_cast<uint32_t>(i % 4)), 1);
    }
  });
  // Opening the already open registry again must still succeed; then all six versions of every
  // model must be listed.
  ASSERT_EQ(VORN_model_registry_open(p.c_str()), 1);
  for (int t = 0; t < kThreads; ++t) {
    const std::string model = "m" + std::to_string(t);
    char* json = nullptr;
    size_t len = 0;
    EXPECT_EQ(VORN_model_list(p.c_str(), model.c_str(), &json, &len), kVersions);
    VORN_free_json(json);
    uint8_t* got = nullptr;
    char* meta = nullptr;
    size_t meta_len = 0;
    // Version 3 was saved in round i = 2, so it must match model_bytes(t, 2).
    EXPECT_EQ(VORN_model_load(p.c_str(), model.c_str(), 3, &got, &len, &meta, &meta_len), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), len), model_bytes(t, 2));
    VORN_free_bytes(got, len);
    VORN_free_text(meta, meta_len);
  }
}

TEST(ExperimentConcurrencyTest, EveryExportOnOnePath) {
  TempDir dir;
  const std::string p = dir.file("runs.log");
  ASSERT_EQ(VORN_exp_tracker_open(p.c_str()), 1);
  on_threads([&](int t) {
    const char* path = p.c_str();
    for (int r = 0; r < 3; ++r) {
      char* id = nullptr;
      size_t len = 0;
      // Experiment names x0 to x2 are shared by several threads, so runs start concurrently within
      // one experiment.
      ASSERT_EQ(VORN_exp_start_run(path, ("x" + std::to_string(t % 3)).c_str(), "[\"a\"]", &id, &len), 1);
      // The run id is copied out before the library buffer is freed and then reused for every log
      // call.
      const std::string run(id, len);
      VORN_free_text(id, len);
      for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(VORN_exp_log_param(path, run.c_str(), ("p" + std::to_string(i)).c_str(), "v"), 1);
        EXPECT_EQ(VORN_exp_log_metric(path, run.c_str(), "loss", 1.0 / (i + 1), i), 1);
        const uint8_t bytes[4] = {1, 2, 3, static_cast<uint8_t>(i)};
        EXPECT_EQ(VORN_exp_log_artifact(path, run.c_str(), "a", bytes, 4), 1);
      }
      EXPECT_EQ(VORN_exp_end_run(path, run.c_str(), 1), 1);
      // Logging a parameter returns 0 once the run has been ended.
      EXPECT_EQ(VORN_exp_log_param(path, run.c_str(), "late", "v"), 0);  // ended
    }
  });
}

TEST(ModelRegistryConcurrencyTest, PrivatePathsThroughWholeLifecycles) {
  TempDir dir;
  on_threads([&](int t) {
    const std::string models = dir.file("models" + std::to_string(t) + ".log");
    const std::string runs = dir.file("runs" + std::to_string(t) + ".log");
    for (int life = 0; life < 3; ++life) {
      // The registry is opened again each life without a close; versions keep counting, life + 1,
      // so earlier saves persist.
      ASSERT_EQ(VORN_model_registry_open(models.c_str()), 1);
      const std::string data = model_bytes(t, life);
      uint32_t version = 0;
      char* checksum = nullptr;
      size_t len = 0;
      ASSERT_EQ(VORN_model_save(models.c_str(), "m", reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                nullptr, &version, &checksum, &len),
                1);
      VORN_free_text(checksum, len);
      EXPECT_EQ(version, static_cast<uint32_t>(life + 1));
      // The tracker uses its own per-thread file, apart from the registry.
      ASSERT_EQ(VORN_exp_tracker_open(runs.c_str()), 1);
      char* id = nullptr;
      ASSERT_EQ(VORN_exp_start_run(runs.c_str(), "x", nullptr, &id, &len), 1);
      EXPECT_EQ(VORN_exp_end_run(runs.c_str(), id, 1), 1);
      VORN_free_text(id, len);
    }
  });
}
#endif

// ---------------------------------------------------------------------------------------------
// Key/value writes and compactions beside a vector store on the same file.

TEST(SharedFileConcurrencyTest, KeyValueCompactionsBesideVectorStore) {
  TempDir dir;
  const std::string p = dir.file("both.log");
  // Key/value store and vector store are both opened on one file before the threads start.
  ASSERT_EQ(VORN_open_with_config(p.c_str(), 0), 1);
  ASSERT_EQ(VORN_vector_store_new_with_config(p.c_str(), kDims, 1, 0), 1);
  constexpr int kRounds = 20;
  on_threads([&](int t) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string key = "t" + std::to_string(t) + "_" + std::to_string(i);
      // Even threads write ints and compact at rounds 4, 9, 14 and 19. Odd threads only insert
      // vectors, so compactions race with vector appends on the same file.
      if (t % 2 == 0) {
        EXPECT_GE(VORN_put_int(p.c_str(), key.c_str(), i), 0);
        if (i % 5 == 4) {
          EXPECT_EQ(VORN_compact(p.c_str()), 1);
        }
      } else {
        const std::vector<float> v = vec(t, i);
        EXPECT_EQ(VORN_vector_store_insert(p.c_str(), key.c_str(), v.data(), kDims), 1);
      }
    }
  });
  // The vector store is closed before the key/value store, and both are reopened before checking
  // every key each thread wrote.
  ASSERT_EQ(VORN_vector_store_close(p.c_str()), 1);
  ASSERT_EQ(VORN_close(p.c_str()), 1);
  ASSERT_EQ(VORN_open(p.c_str()), 1);
  ASSERT_EQ(VORN_vector_store_new(p.c_str(), kDims, 1), 1);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string key = "t" + std::to_string(t) + "_" + std::to_string(i);
      if (t % 2 == 0) {
        int64_t n = -1;
        EXPECT_EQ(VORN_get_int(p.c_str(), key.c_str(), &n), 1) << key;
        EXPECT_EQ(n, i);
      } else {
        const std::vector<float> v = vec(t, i);
        char* json = nullptr;
        EXPECT_EQ(VORN_vector_store_search(p.c_str(), v.data(), kDims, 1, &json), 1);
        EXPECT_TRUE(first_is(take(json), key)) << key;
      }
    }
  }
  EXPECT_EQ(VORN_vector_store_close(p.c_str()), 1);
  EXPECT_EQ(VORN_close(p.c_str()), 1);
}

}  // namespace
