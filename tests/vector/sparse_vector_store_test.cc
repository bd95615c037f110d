/*
 * Exercises the sparse store from two sides: its in-memory index of documents under ids,
 * optionally bound to string keys, and its save/load file. The index tests mutate a store through
 * index, index_with_key, remove and remove_by_id, then check it with expect_consistent, which
 * rebuilds the expected term postings from a map of live documents and probes the store one term
 * at a time. Searches are compared as strings from ranking, which puts a keyed document under its
 * key and a keyless one under its id. The file tests build exact byte images with hex and
 * svs_file, then check what save writes, which damaged or truncated files load rejects, and how
 * load repairs inconsistent sections.
 */
#include "vector/sparse_vector_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "testutil.h"

namespace vorn {
namespace {

using testing::hex;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Goes through from_pairs, so non-positive or NaN weights are dropped, a repeated term keeps its
// later weight, and entries come out in ascending term order.
SparseVector vec(std::vector<uint32_t> terms, std::vector<float> weights) {
  return SparseVector::from_pairs(terms, weights);
}

// The results as "key=score" pairs, best first.
std::string ranking(const std::vector<SparseSearchResult>& results) {
  // std::to_string prints six decimals, so a score of 2 renders as "2.000000". A keyless document
  // shows its numeric id where a key would be.
  std::string out;
  for (const SparseSearchResult& r : results) {
    if (!out.empty()) out += ' ';
    out += r.key + "=" + std::to_string(r.score);
  }
  return out;
}

// Checks the postings against the documents through the public counts and a probe search per
// term: every document holding a term is found by a query of that term alone, with its weight.
void expect_consistent(const SparseVectorStore& store, const std::map<uint64_t, SparseVector>& want) {
  // A removed or replaced document must leave no trace: the document, posting and term counts, and
  // every per-term probe, must match the map exactly.
  ASSERT_EQ(store.document_count(), want.size());
  std::map<uint32_t, std::map<uint64_t, float>> by_term;
  // Counts entries, not their sum: each stored weight is one posting.
  uint64_t weights = 0;
  for (const auto& [id, v] : want) {
    weights += v.size();
    for (const SparseVector::Entry& e : v.entries()) by_term[e.term][id] = e.weight;
  }
  EXPECT_EQ(store.posting_count(), weights);
  EXPECT_EQ(store.term_count(), by_term.size());
  for (const auto& [term, docs] : by_term) {
    const std::vector<uint32_t> t = {term};
    const std::vector<float> one = {1.0f};
    std::map<uint64_t, float> got;
    // SIZE_MAX asks for every match. With a query weight of 1.0 each score equals the document's
    // own weight for that term, so the map compares weights directly.
    for (const SparseSearchResult& r : store.search(SparseVector::from_pairs(t, one), SIZE_MAX)) got[r.id] = r.score;
    EXPECT_EQ(got, docs) << "term " << term;
  }
}

TEST(SparseVectorStoreTest, ReindexedKeyGetsNewIdAndLosesOldPostings) {
  SparseVectorStore store;
  // Ids start at 0. Reindexing a key makes a fresh id, 1, and drops document 0 entirely rather
  // than updating it in place.
  EXPECT_EQ(store.index_with_key("a", vec({1, 2}, {1.0f, 1.0f})), 0u);
  EXPECT_EQ(store.index_with_key("a", vec({2, 3}, {2.0f, 2.0f})), 1u);
  EXPECT_EQ(store.document(0), nullptr);
  EXPECT_EQ(store.id_of("a"), 1u);
  expect_consistent(store, {{1, vec({2, 3}, {2.0f, 2.0f})}});
  // Term 1 belonged only to the replaced document.
  EXPECT_TRUE(store.search(vec({1}, {1.0f}), 10).empty());
  // Only term 2 is shared, giving a score of 1 * 2 = 2. Term 1 contributes nothing because its old
  // posting is gone.
  EXPECT_EQ(ranking(store.search(vec({1, 2}, {1.0f, 1.0f}), 10)), "a=2.000000");
}

TEST(SparseVectorStoreTest, DeleteRemovesOnlyItsPostings) {
  SparseVectorStore store;
  // The ids are assigned in order: a is 0, b is 1 and the keyless c is 2. The terms are 1, 2 and
  // 42, hence three.
  store.index_with_key("a", vec({1, 42}, {1.0f, 1.0f}));
  store.index_with_key("b", vec({1, 2}, {2.0f, 1.0f}));
  const uint64_t c = store.index(vec({1}, {3.0f}));
  EXPECT_EQ(store.term_count(), 3u);

  EXPECT_TRUE(store.remove("a"));
  EXPECT_FALSE(store.remove("a"));
  EXPECT_FALSE(store.remove("never"));
  // An unknown id is reported as false, not as an error.
  EXPECT_FALSE(store.remove_by_id(99));
  EXPECT_EQ(store.term_count(), 2u);  // term 42 went with its only document
  EXPECT_EQ(store.id_of("a"), std::nullopt);
  expect_consistent(store, {{1, vec({1, 2}, {2.0f, 1.0f})}, {c, vec({1}, {3.0f})}});

  EXPECT_TRUE(store.remove_by_id(1));
  EXPECT_EQ(store.id_of("b"), std::nullopt);
  // Ids are never reused.
  EXPECT_EQ(store.index_with_key("b", vec({5}, {1.0f})), 3u);
}

// The ids are low 0, high 1, keyless 2, other 3, tie 4 and empty 5. With q = {1: 2, 2: 0.5}: high
// scores 2*1 + 0.5*4 = 4; low and tie score 2 each, with the lower id first; id 2 scores 0.5*1 =
// 0.5. other and empty share no term and are left out.
TEST(SparseVectorStoreTest, SearchRanking) {
  SparseVectorStore store;
  store.index_with_key("low", vec({1}, {1.0f}));
  store.index_with_key("high", vec({1, 2}, {1.0f, 4.0f}));
  store.index(vec({2}, {1.0f}));  // id 2, reported under its id
  store.index_with_key("other", vec({7}, {9.0f}));
  store.index_with_key("tie", vec({1}, {1.0f}));
  store.index_with_key("empty", vec({}, {}));

  const SparseVector q = vec({1, 2}, {2.0f, 0.5f});
  struct Case {
    const char* name;
    size_t k;
    std::string want;
  };
  const Case cases[] = {
      {"all scored, ties by id", 10, "high=4.000000 low=2.000000 tie=2.000000 2=0.500000"},
      {"first k", 2, "high=4.000000 low=2.000000"},
      {"k zero", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ranking(store.search(q, c.k)), c.want);
  }
  // from_pairs drops both weights, so the query is empty and matches nothing.
  EXPECT_TRUE(store.search(vec({1, 2}, {0.0f, -1.0f}), 10).empty());
  EXPECT_TRUE(store.search(vec({100}, {1.0f}), 10).empty());
  EXPECT_TRUE(SparseVectorStore().search(q, 10).empty());
}

TEST(SparseVectorStoreTest, Counts) {
  SparseVectorStore store;
  // An empty store reports 0 rather than dividing by zero.
  EXPECT_EQ(store.mean_weights_per_document(), 0.0f);
  store.index(vec({1, 2, 3}, {1, 1, 1}));
  store.index(vec({3}, {1}));
  store.index(vec({}, {}));
  EXPECT_EQ(store.document_count(), 3u);
  EXPECT_EQ(store.term_count(), 3u);
  EXPECT_EQ(store.posting_count(), 4u);
  // There are 3 + 1 + 0 = 4 postings over 3 documents; the empty document still counts toward the
  // divisor.
  EXPECT_EQ(store.mean_weights_per_document(), 4.0f / 3.0f);
}

// A random corpus with many deletions (so ids become sparse) against a plain scan: the scores
// must be bit-equal, summed in ascending term order.
TEST(SparseVectorStoreTest, SearchMatchesScanAfterChurn) {
  // The fixed seed makes the corpus and the queries the same on every run.
  std::mt19937 rng(7);
  std::uniform_int_distribution<uint32_t> term(0, 199);
  std::uniform_real_distribution<float> weight(0.01f, 1.0f);
  std::uniform_int_distribution<int> len(0, 12);
  auto random_vector = [&] {
    std::vector<uint32_t> t;
    std::vector<float> w;
    for (int i = len(rng); i > 0; --i) {
      t.push_back(term(rng));
      w.push_back(weight(rng));
    }
    return SparseVector::from_pairs(t, w);
  };

  for (bool churn : {false, true}) {
    SCOPED_TRACE(churn ? "few documents left" : "dense ids");
    SparseVectorStore store;
    std::map<uint64_t, SparseVector> docs;
    for (int i = 0; i < 6000; ++i) {
      SparseVector v = random_vector();
      // Keys k0..k1999 are indexed twice, so the second pass replaces them. That leaves 4000 live
      // documents with ids spread over 0..5999.
      const std::string key = "k" + std::to_string(i % 4000);  // later keys replace earlier ones
      if (auto old = store.id_of(key)) docs.erase(*old);
      docs[store.index_with_key(key, v)] = v;
    }
    if (churn) {
      for (auto it = docs.begin(); it != docs.end();) {
        // Keeps only ids divisible by 20, so the surviving ids are sparse.
        if (it->first % 20 != 0) {
          ASSERT_TRUE(store.remove_by_id(it->first));
          it = docs.erase(it);
        } else {
          ++it;
        }
      }
    }
    expect_consistent(store, docs);

    for (int qi = 0; qi < 20; ++qi) {
      const SparseVector q = random_vector();
      std::vector<std::pair<float, uint64_t>> scan;
      for (const auto& [id, v] : docs) {
        float s = 0.0f;
        bool shared = false;
        for (const SparseVector::Entry& e : q.entries()) {
          const float w = v.weight(e.term);
          // Stored weights are always positive, since from_pairs drops the rest, so w > 0 marks a
          // term the document shares with the query.
          if (w > 0.0f) {
            // Products are accumulated in the query's ascending term order, the order the store
            // must also use for the sums to be bit-equal.
            s = e.weight * w + s;
            shared = true;
          }
        }
        // The score is negated so that an ascending sort gives highest score first, with equal
        // scores by ascending id.
        if (shared) scan.push_back({-s, id});
      }
      std::sort(scan.begin(), scan.end());
      const std::vector<SparseSearchResult> got = store.search(q, 25);
      // The store returns at most k = 25 results, and fewer when fewer documents share a term.
      ASSERT_EQ(got.size(), std::min<size_t>(25, scan.size()));
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].id, scan[i].second);
        EXPECT_EQ(got[i].score, -scan[i].first);
      }
    }
  }
}

// ---- The store file ----

TEST(SparseStoreFileTest, ExactBytes) {
  TempDir dir;
  const std::string path = dir.file("s.svs");
  SparseVectorStore empty;
  ASSERT_TRUE(empty.save(path));
  // Layout of an empty store: magic, version 1, the 8-byte next-id counter at 0, then a key count
  // of 0 and a document count of 0.
  EXPECT_EQ(read_file(path), hex("53565300 01000000 0000000000000000 00000000 00000000"));

  SparseVectorStore one;
  // The keyless document takes id 0 and is removed, so "k" gets id 1 and the counter stands at 2.
  one.index(vec({}, {}));
  one.remove_by_id(0);
  one.index_with_key("k", vec({5}, {1.0f}));
  ASSERT_TRUE(one.save(path));
  // After the header with counter 2 come the key section (count 1, key length 1, the key byte, id
  // 1) and the document section (count 1, id 1, record length 12, then the vector's own bytes).
  // Those are count 1, term 5 and weight 1.0, which make 4 + 4 + 4 = 12.
  EXPECT_EQ(read_file(path), hex("53565300 01000000 0200000000000000"
                                 "01000000 01000000 6b 0100000000000000"
                                 "01000000 0100000000000000 0c000000 01000000 05000000 0000803f"));
  // The scratch file written on the way to path is gone once save succeeds.
  EXPECT_FALSE(std::filesystem::exists(testing::fs_path(path + ".tmp")));
}

TEST(SparseStoreFileTest, RoundTrip) {
  TempDir dir;
  const std::string path = dir.file("s.svs");
  SparseVectorStore store;
  store.index_with_key("a", vec({1, 2}, {1.0f, 2.0f}));
  store.index_with_key("b", vec({2, 3}, {0.5f, 1.5f}));
  store.index(vec({3}, {4.0f}));
  store.index_with_key("gone", vec({9}, {1.0f}));
  store.remove("gone");
  store.index_with_key("é", vec({}, {}));
  ASSERT_TRUE(store.save(path));

  auto loaded = SparseVectorStore::load(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  SparseVectorStore& back = **loaded;
  // The ids were a 0, b 1, keyless 2, gone 3 (removed) and é 4, so the counter is 5.
  EXPECT_EQ(back.next_id(), 5u);
  EXPECT_EQ(back.id_of("é"), 4u);
  EXPECT_EQ(back.term_count(), store.term_count());
  EXPECT_EQ(back.posting_count(), store.posting_count());
  const SparseVector q = vec({1, 2, 3, 9}, {1.0f, 1.0f, 1.0f, 1.0f});
  EXPECT_EQ(ranking(back.search(q, 10)), ranking(store.search(q, 10)));
  // With every query weight 1: document 2 scores 4; a scores 1 + 2 = 3; b scores 0.5 + 1.5 = 2.
  // "é" has no terms and "gone" is removed.
  EXPECT_EQ(ranking(back.search(q, 10)), "2=4.000000 a=3.000000 b=2.000000");
  // The id counter survived: the next document gets a fresh id.
  EXPECT_EQ(back.index_with_key("c", vec({1}, {1.0f})), 5u);
}

// Writes a file header with the given counter followed by `body`.
std::vector<uint8_t> svs_file(const std::string& next_id_hex, const std::string& body) {
  // The fixed prefix is the magic and version 1. The caller supplies the 8-byte counter and
  // everything after it.
  return hex("53565300 01000000 " + next_id_hex + body);
}

TEST(SparseStoreFileTest, DamagedFilesFail) {
  TempDir dir;
  const std::string path = dir.file("bad.svs");
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    ErrorKind kind;
    // An empty message means only the error kind is checked.
    std::string message;  // empty: any
  };
  const Case cases[] = {
      {"empty file", {}, ErrorKind::Io, ""},
      {"wrong magic", hex("53565341 01000000 0000000000000000 00000000 00000000"), ErrorKind::IoMessage,
       "IO error: Invalid SVS file magic"},
      {"version 2", hex("53565300 02000000 0000000000000000 00000000 00000000"), ErrorKind::IoMessage,
       "IO error: Unsupported SVS version: 2"},
      {"ends inside a key record", svs_file("0100000000000000", "01000000 05000000 6162"), ErrorKind::Io, ""},
      {"key count far beyond the file", svs_file("0000000000000000", "ffffffff 00000000"), ErrorKind::Io, ""},
      {"key length far beyond the file", svs_file("0000000000000000", "01000000 ffffffff 00"), ErrorKind::Io, ""},
      {"key not UTF-8", svs_file("0100000000000000", "01000000 01000000 ff 0000000000000000 00000000"),
       ErrorKind::IoMessage, ""},
      {"vector length far beyond the file",
       svs_file("0100000000000000", "00000000 01000000 0000000000000000 f0ffffff 00000000"), ErrorKind::Io, ""},
      {"vector shorter than its count",
       svs_file("0100000000000000", "00000000 01000000 0000000000000000 0c000000 02000000 05000000 0000803f"),
       ErrorKind::IoMessage, "IO error: Failed to deserialize vector"},
      {"no document count", svs_file("0000000000000000", "00000000"), ErrorKind::Io, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same path, so a case never sees an earlier one's bytes.
    write_file(path, c.bytes);
    auto loaded = SparseVectorStore::load(path);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), c.kind) << loaded.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(loaded.error().message(), c.message);
    }
  }
  // A missing file is an Io error like a short read, not a message error.
  EXPECT_EQ(SparseVectorStore::load(dir.file("missing.svs")).error().kind(), ErrorKind::Io);
}

TEST(SparseStoreFileTest, EveryTruncationFails) {
  TempDir dir;
  const std::string path = dir.file("s.svs");
  SparseVectorStore store;
  store.index_with_key("alpha", vec({1, 2}, {1.0f, 2.0f}));
  store.index(vec({3}, {4.0f}));
  ASSERT_TRUE(store.save(path));
  const std::vector<uint8_t> whole = read_file(path);
  // Every proper prefix, from 0 bytes up to one byte short, must be refused: no record may be
  // accepted half-read.
  for (size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE(n);
    write_file(path, std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(n)));
    EXPECT_FALSE(SparseVectorStore::load(path));
  }
  std::vector<uint8_t> longer = whole;
  // Only the trailing byte is added; the records before it are whole.
  longer.push_back(0xAB);  // bytes after the last record are ignored
  write_file(path, longer);
  EXPECT_TRUE(SparseVectorStore::load(path));
}

TEST(SparseStoreFileTest, LoadDropsNonPositiveWeights) {
  TempDir dir;
  const std::string path = dir.file("s.svs");
  // One document: term 5 weight 0, term 6 weight 1.
  write_file(path, svs_file("0100000000000000",
                            "00000000 01000000 0000000000000000 14000000 02000000 05000000 00000000 06000000 0000803f"));
  auto loaded = SparseVectorStore::load(path);
  ASSERT_TRUE(loaded);
  // Term 5's zero weight is dropped on load, so only term 6 leaves a posting. The keyless document
  // 0 is reported by its id.
  EXPECT_EQ((*loaded)->term_count(), 1u);
  EXPECT_EQ((*loaded)->posting_count(), 1u);
  EXPECT_TRUE((*loaded)->search(vec({5}, {1.0f}), 10).empty());
  EXPECT_EQ(ranking((*loaded)->search(vec({6}, {1.0f}), 10)), "0=1.000000");
}

// A file may bind one key twice, repeat a document id, or hold ids at or past its counter. The
// loaded store keeps its invariants: later records win and new documents get unused ids.
TEST(SparseStoreFileTest, InconsistentSectionsKeepTheStoreSound) {
  TempDir dir;
  const std::string path = dir.file("s.svs");
  write_file(path, svs_file("0000000000000000",  // counter 0, though ids up to 7 are used
                            "03000000"
                            "01000000 61 0100000000000000"   // a -> 1
                            "01000000 61 0200000000000000"   // a -> 2 (wins)
                            "01000000 7a 0700000000000000"   // z -> 7, no document
                            "03000000"
                            "0200000000000000 0c000000 01000000 01000000 0000803f"   // 2: {1: 1}
                            "0200000000000000 0c000000 01000000 02000000 0000803f"   // 2: {2: 1} (wins)
                            "0100000000000000 0c000000 01000000 01000000 00000040")); // 1: {1: 2}
  auto loaded = SparseVectorStore::load(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  SparseVectorStore& store = **loaded;
  // Raised from the stored 0 to 8, one past the highest id the file uses (7, bound to "z").
  EXPECT_EQ(store.next_id(), 8u);
  expect_consistent(store, {{1, vec({1}, {2.0f})}, {2, vec({2}, {1.0f})}});
  // Document 1 scores 2 and is shown by its id, because its binding to "a" was overridden.
  // Document 2 scores 1 under "a".
  EXPECT_EQ(ranking(store.search(vec({1, 2}, {1.0f, 1.0f}), 10)), "1=2.000000 a=1.000000");

  // Deleting the stale binding's document must not take key "a" from document 2.
  EXPECT_TRUE(store.remove_by_id(1));
  EXPECT_EQ(store.id_of("a"), 2u);
  // A new document neither collides with a loaded one nor inherits key "z".
  const uint64_t fresh = store.index(vec({9}, {1.0f}));
  // The first id past every loaded one, 8, not the file's counter of 0.
  EXPECT_EQ(fresh, 8u);
  EXPECT_EQ(ranking(store.search(vec({9}, {1.0f}), 10)), "8=1.000000");
  // "z" is bound anew to id 9. The stale binding to 7 had no document, so 8 stays keyless.
  EXPECT_EQ(store.index_with_key("z", vec({9}, {2.0f})), 9u);
  EXPECT_EQ(ranking(store.search(vec({9}, {1.0f}), 10)), "z=2.000000 8=1.000000");
}

TEST(SparseStoreFileTest, FailedSaveKeepsEarlierFile) {
  TempDir dir;
  const std::string path = dir.file("s.svs");
  SparseVectorStore store;
  store.index_with_key("a", vec({1}, {1.0f}));
  ASSERT_TRUE(store.save(path));
  const std::vector<uint8_t> before = read_file(path);

  // The scratch file cannot be created: a directory stands in its place.
  std::filesystem::create_directory(testing::fs_path(path + ".tmp"));
  store.index_with_key("b", vec({2}, {1.0f}));
  EXPECT_FALSE(store.save(path));
  // The earlier file is byte-for-byte intact, without b.
  EXPECT_EQ(read_file(path), before);
  // A path in a missing directory fails too.
  EXPECT_FALSE(store.save(dir.file("no/such/dir.svs")));
}

}  // namespace

// The record length check of the file writer (sparse_vector_store_file.cc), reached directly:
// a vector large enough to trip it through save() would take more than 4 GiB.
uint32_t svs_document_length(size_t weights);

// A document record's byte length is a 32-bit field: a vector too large for it is refused
// instead of being written with a wrapped length.
TEST(SparseStoreFileTest, DocumentLengthMustFitItsField) {
  // The length covers the 4-byte count plus 8 bytes per weight. The largest value that fits is 4 +
  // 8 * 536870911 = 4294967292, four short of 2^32; one more weight would need 2^32 + 4 and throws
  // InternalFailure.
  EXPECT_EQ(svs_document_length(0), 4u);
  EXPECT_EQ(svs_document_length(536870911), 4294967292u);
  EXPECT_THROW((void)svs_document_length(536870912), InternalFailure);
  // Here 8 * n itself nears the size_t limit, and it must still be refused rather than wrap.
  EXPECT_THROW((void)svs_document_length(SIZE_MAX / 8), InternalFailure);
}

}  // namespace vorn
