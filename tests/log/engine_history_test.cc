/*
 * Checks how each key's history is kept. This covers float appends and float batches stored as
 * differences to the key's last float when deltas are enabled, tombstones from delete_key, and the
 * index left after failures part-way through a batch or a single append. Most tests read entries
 * back at known offsets with read_entry_at, where an int or float entry for a one-character key
 * takes 28 bytes. They then reopen the file to show the on-disk log gives the same histories as
 * the in-memory index.
 */
#include "log/engine.h"

#include "testutil.h"

namespace vorn {
namespace {

using testing::hex;
using testing::read_file;
using testing::TempDir;

std::unique_ptr<VornDB> open_db(const std::string& path, DbConfig config = {}) {
  auto db = VornDB::with_config(path, config);
  EXPECT_TRUE(db.has_value()) << db.error().message();
  return std::move(*db);
}

// Wraps each double as a float Atom so histories can be compared whole.
std::vector<Atom> floats(std::initializer_list<double> values) {
  std::vector<Atom> out;
  for (double v : values) out.push_back(Atom::from_float(v));
  return out;
}

TEST(HistoryTest, BatchStoresDifferencesToTheKeysLastFloat) {
  TempDir dir;
  auto db = open_db(dir.file("db"), {.enable_delta = true});
  ASSERT_EQ(*db->append("k", Atom::from_float(10.0)), 0u);
  ASSERT_EQ(*db->append_floats_batch("k", {11.0, 13.0}), 2u);
  // 11.0 and 13.0 are stored as 1.0 and 2.0: each difference is taken to the previous value of the
  // batch, the first to the 10.0 already in the file.
  const std::pair<uint64_t, double> stored[] = {{28, 1.0}, {56, 2.0}};
  for (const auto& [offset, difference] : stored) {
    auto e = db->read_entry_at(offset);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->flags, kFlagDelta);
    EXPECT_EQ(e->value, Atom::from_float(difference));
  }
  EXPECT_EQ(**db->get("k"), Atom::from_float(13.0));
  EXPECT_EQ(*db->get_history("k"), floats({10.0, 11.0, 13.0}));
  // The batch's last value is the base of the next append.
  const uint64_t next = *db->append("k", Atom::from_float(20.0));
  // 20.0 minus 13.0 gives the stored 7.0.
  EXPECT_EQ(db->read_entry_at(next)->value, Atom::from_float(7.0));
}

TEST(HistoryTest, BatchEdges) {
  TempDir dir;
  const std::string path = dir.file("db");
  auto db = open_db(path, {.sync_on_write = true});
  int syncs = 0;
  db->set_failure_injection_for_testing([&](std::string_view point) {
    syncs += point == "sync";
    return false;
  });
  EXPECT_EQ(*db->append_floats_batch("k", {1, 2, 3}), 3u);
  // sync_on_write syncs once per batch, not once per value.
  EXPECT_EQ(syncs, 1);
  EXPECT_EQ(*db->append_floats_batch("k", {}), 0u);
  EXPECT_EQ(syncs, 1);
  // The empty key is refused even for an empty batch, which otherwise writes nothing and does not
  // sync.
  auto empty_key = db->append_floats_batch("", {});
  ASSERT_FALSE(empty_key.has_value());
  EXPECT_EQ(empty_key.error().kind(), ErrorKind::EmptyKey);
  EXPECT_EQ(read_file(path).size(), 3 * 28u);
  // Deltas off: every value is absolute.
  for (uint64_t offset : {0, 28, 56}) EXPECT_EQ(db->read_entry_at(offset)->flags, 0);
  EXPECT_EQ(*db->get_history("k"), floats({1, 2, 3}));
}

TEST(HistoryTest, LargeBatchMatchesItsValues) {
  TempDir dir;
  const std::string path = dir.file("db");
  std::vector<double> values(100'000);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i % 977) - 300.0;
  {
    auto db = open_db(path, {.enable_delta = true});
    ASSERT_EQ(*db->append_floats_batch("series", values), values.size());
    // With deltas, each entry for the six-letter key takes 33 bytes, so 100'000 values give
    // 3'300'000 bytes.
    EXPECT_EQ(db->write_offset(), values.size() * 33);
  }
  // Reopened with the default config, the stored differences are still summed back into the
  // original values.
  auto db = open_db(path);
  EXPECT_EQ(**db->get("series"), Atom::from_float(values.back()));
  auto history = db->get_history("series");
  ASSERT_TRUE(history.has_value());
  ASSERT_EQ(history->size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ((*history)[i], Atom::from_float(values[i])) << i;
}

TEST(HistoryTest, BatchFailingPartWayKeepsWhatWasWritten) {
  TempDir dir;
  const std::string path = dir.file("db");
  std::vector<double> values(100'000, 1.5);
  int writes = 0;
  uint64_t indexed = 0;
  {
    auto db = open_db(path);
    // The second write of the batch fails half-way.
    db->set_failure_injection_for_testing([&](std::string_view point) { return point == "write" && ++writes == 2; });
    auto got = db->append_floats_batch("k", values);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), ErrorKind::Io);
    // The first write succeeded and the second failed, so the key ends with a non-empty prefix of
    // the batch.
    indexed = db->get_history("k")->size();
    EXPECT_GT(indexed, 0u);
    EXPECT_LT(indexed, values.size());
    // What the index holds matches the file exactly, so no partial entry remains; the silent
    // reopen below confirms it.
    EXPECT_EQ(db->write_offset(), indexed * 28);
    EXPECT_EQ(read_file(path).size(), indexed * 28);
  }
  ::testing::internal::CaptureStderr();
  auto db = open_db(path);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(db->get_history("k")->size(), indexed);
}

// A failed append leaves the key as it was: its history, whether it is live, and the base of
// its next float difference. Histories of every length around the points where their storage
// grows, live and deleted, with the write or the sync failing.
TEST(HistoryTest, FailedAppendLeavesTheKeyAsItWas) {
  struct Case {
    bool differences;
    const char* point;
  };
  for (const Case c : {Case{true, "write"}, Case{true, "sync"}, Case{false, "write"}, Case{false, "sync"}}) {
    // Lengths around the sizes where a history's storage grows, from none up to nine.
    for (size_t n : {0, 1, 2, 3, 4, 5, 7, 8, 9}) {
      for (bool deleted : {false, true}) {
        SCOPED_TRACE(::testing::Message() << c.point << " after " << n << " entries" << (deleted ? ", deleted" : "")
                                          << (c.differences ? ", differences" : ""));
        TempDir dir;
        const std::string path = dir.file("db");
        std::vector<Atom> history;
        {
          auto db = open_db(path, {.enable_delta = c.differences, .sync_on_write = true});
          // other makes sure a failed append does not disturb unrelated keys.
          ASSERT_TRUE(db->append("other", Atom::from_int(1)).has_value());
          for (size_t i = 0; i < n; ++i) {
            ASSERT_TRUE(db->append("k", Atom::from_float(10.0 * static_cast<double>(i + 1))).has_value());
            history.push_back(Atom::from_float(10.0 * static_cast<double>(i + 1)));
          }
          if (deleted) ASSERT_TRUE(db->delete_key("k").has_value());
          const uint64_t end = db->write_offset();
          db->set_failure_injection_for_testing([&](std::string_view p) { return p == c.point; });
          ASSERT_FALSE(db->append("k", Atom::from_float(-1.0)).has_value());
          db->set_failure_injection_for_testing(nullptr);
          // The failed -1.0 leaves no bytes behind and the write position unchanged.
          EXPECT_EQ(db->write_offset(), end);
          EXPECT_EQ(db->exists("k"), n > 0 && !deleted);
          EXPECT_EQ(db->keys().size(), n > 0 && !deleted ? 2u : 1u);
          EXPECT_EQ(*db->get_history("k"), history);
          // The next difference is taken from the last float that was written.
          ASSERT_TRUE(db->append("k", Atom::from_float(2.5)).has_value());
          // For n = 3 the history is 10, 20, 30, so with deltas 2.5 is stored as -27.5 from 30,
          // never as a difference from the failed -1.0.
          history.push_back(Atom::from_float(2.5));
          EXPECT_EQ(**db->get("k"), Atom::from_float(2.5));
          EXPECT_EQ(db->keys().size(), 2u);
          EXPECT_EQ(**db->get("other"), Atom::from_int(1));
        }
        // Reopening replays the file and must produce the same history and latest value.
        auto db = open_db(path, {.enable_delta = c.differences});
        EXPECT_EQ(**db->get("k"), Atom::from_float(2.5));
        EXPECT_EQ(*db->get_history("k"), history);
        EXPECT_EQ(**db->get("other"), Atom::from_int(1));
      }
    }
  }
}

TEST(HistoryTest, DeleteAppendsATombstone) {
  TempDir dir;
  const std::string path = dir.file("db");
  auto db = open_db(path);
  // A key that was never written can be deleted.
  ASSERT_TRUE(db->delete_key("k").has_value());
  // A tombstone for a one-character key is 20 bytes; the bytes after the first 8 are compared
  // exactly.
  auto bytes = read_file(path);
  ASSERT_EQ(bytes.size(), 20u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 8, bytes.end()), hex("0100 04000000 04 6B 00000000"));
  EXPECT_FALSE(db->exists("k"));
  EXPECT_TRUE(db->keys().empty());
  // get answers an empty optional, not an error, for a deleted key.
  EXPECT_EQ(*db->get("k"), std::nullopt);
  EXPECT_TRUE(db->get_history("k")->empty());
  // Deleting again appends another tombstone.
  ASSERT_TRUE(db->delete_key("k").has_value());
  // A second delete is not collapsed into the first: the file grows by another 20 bytes.
  EXPECT_EQ(read_file(path).size(), 40u);
}

TEST(HistoryTest, DeletionKeepsTheFloatBase) {
  TempDir dir;
  auto db = open_db(dir.file("db"), {.enable_delta = true});
  ASSERT_TRUE(db->append("k", Atom::from_float(5.0)).has_value());
  ASSERT_TRUE(db->delete_key("k").has_value());
  const uint64_t last = *db->append("k", Atom::from_float(7.0));
  auto e = db->read_entry_at(last);
  EXPECT_EQ(e->flags, kFlagDelta);
  // The tombstone does not reset the base: 7.0 is stored as a difference of 2.0 from 5.0, and the
  // history skips the deletion.
  EXPECT_EQ(e->value, Atom::from_float(2.0));
  EXPECT_EQ(**db->get("k"), Atom::from_float(7.0));
  EXPECT_EQ(*db->get_history("k"), floats({5.0, 7.0}));
}

TEST(HistoryTest, HistoryHoldsEveryKindInFileOrder) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    auto db = open_db(path, {.enable_delta = true});
    ASSERT_TRUE(db->append("k", Atom::from_int(3)).has_value());
    ASSERT_TRUE(db->append("other", Atom::from_int(0)).has_value());
    ASSERT_TRUE(db->append("k", Atom::from_float(1.0)).has_value());
    ASSERT_TRUE(db->append("k", Atom::from_float(1.5)).has_value());
    ASSERT_TRUE(db->delete_key("k").has_value());
    ASSERT_TRUE(db->append("k", Atom::from_text("t")).has_value());
  }
  auto db = open_db(path);
  // The 1.5 stored as a 0.5 difference reads back as 1.5 even though this reopen has deltas off.
  const std::vector<Atom> want = {Atom::from_int(3), Atom::from_float(1.0), Atom::from_float(1.5), Atom::from_text("t")};
  EXPECT_EQ(*db->get_history("k"), want);
  EXPECT_EQ(**db->get("k"), Atom::from_text("t"));
  // A deleted key keeps its history.
  ASSERT_TRUE(db->delete_key("other").has_value());
  EXPECT_EQ(*db->get_history("other"), std::vector<Atom>{Atom::from_int(0)});
}

// Histories that grow side by side hand their arrays on to one another as they outgrow them;
// one key outgrows every shared size. Compaction drops them all at once.
TEST(HistoryTest, InterleavedHistoriesSurviveCompaction) {
  TempDir dir;
  const std::string path = dir.file("db");
  constexpr int kKeys = 300;
  constexpr int kRounds = 40;
  constexpr int kLong = 6000;
  auto check = [&](VornDB& db, size_t depth) {
    for (int k = 0; k < kKeys; k += 7) {
      auto history = db.get_history("k" + std::to_string(k));
      ASSERT_TRUE(history.has_value());
      ASSERT_EQ(history->size(), depth);
      for (size_t r = 0; r < depth; ++r) {
        // A history of depth d holds the last d rounds: after compaction the depth is 1, so k7
        // must hold 39 * 300 + 7 = 11'707.
        const int round = static_cast<int>(kRounds - depth + r);
        ASSERT_EQ((*history)[r], Atom::from_int(round * kKeys + k)) << k << " " << r;
      }
    }
    auto history = db.get_history("long");
    ASSERT_TRUE(history.has_value());
    // long holds 6000 entries before compaction and only its last value after.
    ASSERT_EQ(history->size(), depth == 1 ? size_t{1} : size_t{kLong});
    EXPECT_EQ(history->back(), Atom::from_int(kLong - 1));
  };
  {
    auto db = open_db(path);
    for (int r = 0; r < kRounds; ++r) {
      for (int k = 0; k < kKeys; ++k) ASSERT_TRUE(db->append("k" + std::to_string(k), Atom::from_int(r * kKeys + k)));
    }
    for (int i = 0; i < kLong; ++i) ASSERT_TRUE(db->append("long", Atom::from_int(i)));
    check(*db, kRounds);
  }
  auto db = open_db(path);
  check(*db, kRounds);
  // Compaction cuts every history to its latest value, and the reopen below keeps that.
  ASSERT_TRUE(db->compact().has_value());
  check(*db, 1);
  db.reset();
  db = open_db(path);
  check(*db, 1);
}

}  // namespace
}  // namespace vorn
