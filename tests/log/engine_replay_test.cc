// Opening damaged logs: each test writes a file byte by byte, opens it and reads the warnings.
#include <algorithm>
#include <map>
#include <set>

#include "log/engine.h"
#include "testutil.h"

namespace vorn {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::append_file;
using testing::write_file;

// A timestamp in the present century, as a writer would set it.
constexpr uint64_t kNow = 1'700'000'000'000'000;

std::vector<uint8_t> entry(std::string_view key, const Atom& value, uint8_t flags = 0, uint64_t ts = kNow) {
  std::vector<uint8_t> out;
  const std::vector<uint8_t> v = encode_atom(value);
  Writer w(&out);
  w.fixed<uint64_t>(ts);
  w.fixed<uint16_t>(static_cast<uint16_t>(key.size()));
  w.fixed<uint32_t>(static_cast<uint32_t>(v.size()));
  w.u8(flags);
  w.raw(key.data(), key.size());
  w.raw(v.data(), v.size());
  return out;
}

// kNow as the 8 bytes of a header.
const std::vector<uint8_t>& kNow_bytes() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> out;
    Writer(&out).fixed<uint64_t>(kNow);
    return out;
  }();
  return bytes;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<uint8_t> cut(std::vector<uint8_t> bytes, size_t drop) {
  bytes.resize(bytes.size() - drop);
  return bytes;
}

class ReplayTest : public ::testing::Test {
 protected:
  // Opens the file, returning the database and what the open printed on standard error.
  std::unique_ptr<VornDB> open(std::string* warnings, DbConfig config = {}) {
    ::testing::internal::CaptureStderr();
    auto db = VornDB::with_config(path_, config);
    *warnings = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(db.has_value()) << db.error().message();
    return db ? std::move(*db) : nullptr;
  }

  std::vector<std::string> sorted_keys(const VornDB& db) {
    auto keys = db.keys();
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  TempDir dir_;
  std::string path_ = dir_.file("log");
};

const std::vector<uint8_t> kA = entry("a", Atom::from_float(1.0));   // 28 bytes
const std::vector<uint8_t> kB = entry("b", Atom::from_int(2));       // 28 bytes
const std::vector<uint8_t> kC = entry("c", Atom::from_text("xyz"));  // 31 bytes

TEST_F(ReplayTest, DamagedFilesGiveTheSpecifiedWarnings) {
  const std::vector<uint8_t> ff(15, 0xFF);
  std::vector<uint8_t> bad_utf8 = entry("\xff", Atom::from_int(9));
  // The front of an entry cut short (its writer died inside its write), 40 of its 91 bytes, with
  // other writers' entries after it: the end its header states falls inside b2.
  const std::vector<uint8_t> dead = entry("dead", Atom::from_text(std::string(60, 'd')));
  const std::vector<uint8_t> front(dead.begin(), dead.begin() + 40);
  const std::vector<uint8_t> b1 = entry("b1", Atom::from_int(1)), b2 = entry("b2", Atom::from_int(2)),
                             b3 = entry("b3", Atom::from_int(3));
  // 4 bytes left by a writer cut short, then an entry stamped so that those bytes and its first
  // 11 read as a header of a 30-byte key, which its own key and value (-1, all ones) make no
  // UTF-8.
  const std::vector<uint8_t> piece(kNow_bytes().begin(), kNow_bytes().begin() + 4);
  const std::vector<uint8_t> odd = entry("xk", Atom::from_int(-1), 0, (uint64_t{6} << 48) | (uint64_t{30} << 32) | 12345);
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    std::string warnings;
    std::vector<std::string> keys;
    std::optional<std::vector<std::string>> readable = std::nullopt;  // the keys, unless given
  };
  const Case cases[] = {
      {"clean", concat({kA, kB}), "", {"a", "b"}},
      {"partial header is silent", concat({kA, cut(kB, 18)}), "", {"a"}},
      {"truncated value", concat({kA, kB, cut(kC, 5)}),
       "Warning: Truncated value at offset 56\n"
       "Recovery complete: 2 entries recovered, 1 entries skipped\n",
       {"a", "b"}},
      {"truncated key", concat({kA, cut(entry("long key", Atom::null()), 10)}),
       "Warning: Truncated key at offset 28\n"
       "Recovery complete: 1 entries recovered, 1 entries skipped\n",
       {"a"}},
      {"invalid header at the end", concat({kA, ff}),
       "Warning: Invalid header at offset 28, attempting to find next valid entry\n"
       "Recovery complete: 1 entries recovered, 1 entries skipped\n",
       {"a"}},
      {"invalid header then an entry", concat({kA, ff, kB}),
       "Warning: Invalid header at offset 28, attempting to find next valid entry\n"
       "Recovery complete: 2 entries recovered, 1 entries skipped\n",
       {"a", "b"}},
      {"invalid UTF-8 key then an entry", concat({kA, bad_utf8, kC}),
       "Warning: Invalid UTF-8 key at offset 28\n"
       "Recovery complete: 2 entries recovered, 1 entries skipped\n",
       {"a", "c"}},
      {"only damage", ff,
       "Warning: Invalid header at offset 0, attempting to find next valid entry\n"
       "Recovery complete: 0 entries recovered, 1 entries skipped\n",
       {}},
      // Its header is taken at its word: it swallows b1 and the front of b2, and the walk goes on
      // where it says it ends, inside b2 (which is why a writer's own remains never stay there).
      {"the front of an entry cut short, stating an end inside a later entry", concat({kA, front, b1, b2, b3}),
       "Warning: Truncated key at offset 119\n"
       "Recovery complete: 2 entries recovered, 1 entries skipped\n",
       {"a", "dead"}, std::vector<std::string>{"a"}},
      // The search after a key that is not UTF-8 starts after its header, past xk's front.
      {"a key that is not UTF-8 over an entry that begins inside its header", concat({kA, piece, odd, b1, b2}),
       "Warning: Invalid UTF-8 key at offset 28\n"
       "Recovery complete: 3 entries recovered, 1 entries skipped\n",
       {"a", "b1", "b2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path_, c.file);
    // The same damage is met and reported at every open, and opening never changes the file.
    for (int round = 0; round < 2; ++round) {
      std::string warnings;
      auto db = open(&warnings);
      ASSERT_NE(db, nullptr);
      EXPECT_EQ(warnings, c.warnings);
      EXPECT_EQ(sorted_keys(*db), c.keys);
      for (const std::string& k : c.readable.value_or(c.keys)) EXPECT_TRUE(db->get(k).has_value()) << k;
      EXPECT_EQ(db->write_offset(), c.file.size());
    }
    EXPECT_EQ(read_file(path_), c.file);
  }
}

TEST_F(ReplayTest, FifteenZeroBytesIndexTheEmptyKey) {
  write_file(path_, concat({kA, std::vector<uint8_t>(15, 0)}));
  std::string warnings;
  auto db = open(&warnings);
  EXPECT_EQ(warnings, "");
  EXPECT_TRUE(db->exists(""));
  auto got = db->get("");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), ErrorKind::Serialization);
}

TEST_F(ReplayTest, ScanAcceptsOnlyPlausibleHeaders) {
  const std::vector<uint8_t> junk(3, 0xEE);
  struct Case {
    const char* name;
    std::vector<uint8_t> candidate;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {"present century", entry("k", Atom::from_int(1)), 3},
      {"timestamp 0", entry("k", Atom::from_int(1), 0, 0), 3},
      {"timestamp 1", entry("k", Atom::from_int(1), 0, 1), std::nullopt},
      {"timestamp after 2100", entry("k", Atom::from_int(1), 0, 4'102'444'800'000'001), std::nullopt},
      {"unknown flag bit", entry("k", Atom::from_int(1), 8), std::nullopt},
      {"empty key", entry("", Atom::from_int(1)), std::nullopt},
      {"extent past the end", cut(entry("k", Atom::from_text("abcdef")), 1), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path_, concat({junk, c.candidate}));
    std::string warnings;
    auto db = open(&warnings);
    auto found = db->scan_for_next_valid_entry(0);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, c.want);
    EXPECT_EQ(*db->scan_for_next_valid_entry(db->write_offset()), std::nullopt);
    EXPECT_EQ(*db->scan_for_next_valid_entry(db->write_offset() - 14), std::nullopt);
  }
}

TEST_F(ReplayTest, TombstonesAreReplayed) {
  write_file(path_, concat({kA, entry("a", Atom::null(), kFlagTombstone), kB, entry("b", Atom::null(), kFlagTombstone),
                            entry("b", Atom::from_int(5))}));
  std::string warnings;
  auto db = open(&warnings);
  EXPECT_FALSE(db->exists("a"));
  EXPECT_EQ(db->keys(), std::vector<std::string>{"b"});
  EXPECT_EQ(**db->get("b"), Atom::from_int(5));
}

// An append after a damaged tail must survive the next open. The unfinished remains of an entry
// at the end of a file with no other damage are cut at the first write, while an open that only
// reads leaves the file alone; other damage (0xFF) is never cut: the entry goes after it, and
// every later open warns about it and searches past it as before.
TEST_F(ReplayTest, FirstWriteCutsADamagedTail) {
  const std::vector<uint8_t> ff(15, 0xFF);
  // A header claiming a value longer than the file: later bytes would be swallowed by it.
  const std::vector<uint8_t> greedy = cut(entry("g", Atom::from_text(std::string(100, 'g'))), 60);
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    uint64_t kept;  // bytes of the damage that stay in front of the new entry
    bool warns_after;  // the damage stays, and every later open warns about it
  };
  const Case cases[] = {
      {"partial header", concat({kA, cut(kB, 20)}), 0, false},
      {"truncated key", concat({kA, cut(entry("long key", Atom::null()), 10)}), 0, false},
      {"truncated value", concat({kA, greedy}), 0, false},
      {"invalid header", concat({kA, ff}), 15, true},
  };
  using Write = std::function<void(VornDB&, uint64_t)>;
  const std::pair<const char*, Write> writes[] = {
      {"append", [](VornDB& db, uint64_t at) { ASSERT_EQ(*db.append("n", Atom::from_text("new")), at); }},
      {"batch", [](VornDB& db, uint64_t) { ASSERT_EQ(*db.append_floats_batch("n", {1, 2}), 2u); }},
      {"delete", [](VornDB& db, uint64_t) { ASSERT_TRUE(db.delete_key("a").has_value()); }},
  };
  for (const Case& c : cases) {
    for (const auto& [write_name, write] : writes) {
      SCOPED_TRACE(std::string(c.name) + ", " + write_name);
      write_file(path_, c.file);
      std::string warnings;
      {
        auto db = open(&warnings);
        EXPECT_TRUE(db->get("a").has_value());
        EXPECT_EQ(read_file(path_), c.file);  // reading alone changes nothing
        write(*db, kA.size() + c.kept);
        EXPECT_EQ(db->write_offset(), read_file(path_).size());
      }
      const std::vector<uint8_t> after = read_file(path_);
      EXPECT_TRUE(std::equal(kA.begin(), kA.end(), after.begin()));
      warnings.clear();
      auto db = open(&warnings);
      const int entries = std::string(write_name) == "batch" ? 3 : 2;
      EXPECT_EQ(warnings, c.warns_after ? "Warning: Invalid header at offset 28, attempting to find next valid entry\n"
                                          "Recovery complete: " + std::to_string(entries) +
                                              " entries recovered, 1 entries skipped\n"
                                        : "");
      if (std::string(write_name) == "delete") {
        EXPECT_FALSE(db->exists("a"));
      } else {
        EXPECT_TRUE(db->exists("n"));
        EXPECT_EQ(**db->get("a"), Atom::from_float(1.0));
      }
    }
  }
}

// Two objects open one damaged file. The first to write clears the tail; the second must not
// clear again at its first write, which would destroy what the first wrote.
TEST_F(ReplayTest, SecondObjectDoesNotCutWhatTheFirstWrote) {
  write_file(path_, concat({kA, cut(kB, 20)}));
  std::string warnings;
  {
    auto first = open(&warnings);
    auto second = open(&warnings);
    // The 8 bytes of the tail are cut, or, where the system refuses to shorten a file that
    // another object maps (Windows), made a mark of a header's length.
    const uint64_t b_at = *first->append("b", Atom::from_int(2));
    EXPECT_TRUE(b_at == 28u || b_at == 28u + kHeaderSize) << b_at;
    const uint64_t at = *second->append("c", Atom::from_int(3));
    EXPECT_EQ(at, b_at + 28);
    EXPECT_EQ(**first->get("b"), Atom::from_int(2));
    EXPECT_EQ(**second->get("c"), Atom::from_int(3));
  }
  warnings.clear();
  auto db = open(&warnings);
  EXPECT_EQ(warnings, "");
  EXPECT_EQ(sorted_keys(*db), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(ReplayTest, ManyEntriesAcrossReadChunks) {
  // Enough entries that the replay and the search cross several read chunks.
  std::vector<uint8_t> file;
  constexpr int kCount = 60'000;
  for (int i = 0; i < kCount; ++i) {
    const auto e = entry("key" + std::to_string(i % 1000), Atom::from_int(i));
    file.insert(file.end(), e.begin(), e.end());
    if (i == kCount / 2) file.insert(file.end(), 15, 0xFF);  // damage in the middle
  }
  write_file(path_, file);
  std::string warnings;
  auto db = open(&warnings);
  EXPECT_TRUE(warnings.ends_with("Recovery complete: 60000 entries recovered, 1 entries skipped\n")) << warnings;
  EXPECT_EQ(db->keys().size(), 1000u);
  EXPECT_EQ(**db->get("key999"), Atom::from_int(kCount - 1));
  auto history = db->get_history("key0");
  ASSERT_TRUE(history.has_value());
  EXPECT_EQ(history->size(), static_cast<size_t>(kCount / 1000));
}

// A log of several read blocks, written entry by entry beside a model of what it holds.
struct LogModel {
  std::vector<uint8_t> file;
  std::map<std::string, std::vector<Atom>> history;  // tombstones left out, as get_history does
  std::set<std::string> deleted;
  std::string warnings;
  uint64_t recovered = 0;
  uint64_t skipped = 0;

  void put(const std::string& key, const Atom& value) {
    const auto e = entry(key, value);
    file.insert(file.end(), e.begin(), e.end());
    history[key].push_back(value);
    deleted.erase(key);
    ++recovered;
  }
  void erase(const std::string& key) {
    const auto e = entry(key, Atom::null(), kFlagTombstone);
    file.insert(file.end(), e.begin(), e.end());
    history[key];
    deleted.insert(key);
    ++recovered;
  }
  void damage_header() {
    warnings += "Warning: Invalid header at offset " + std::to_string(file.size()) +
                ", attempting to find next valid entry\n";
    file.insert(file.end(), 15, 0xFF);
    ++skipped;
  }
  void damage_key() {
    warnings += "Warning: Invalid UTF-8 key at offset " + std::to_string(file.size()) + "\n";
    const auto e = entry("\xc3\x28", Atom::from_int(0));
    file.insert(file.end(), e.begin(), e.end());
    ++skipped;
  }
  std::string summary() const {
    if (skipped == 0) return "";
    return warnings + "Recovery complete: " + std::to_string(recovered) + " entries recovered, " +
           std::to_string(skipped) + " entries skipped\n";
  }
};

// Logs large enough that the index is sized from the front of the file and the file is read
// ahead, in both shapes an estimate from the front can miss: many distinct keys first and few
// after (far too large), and the other way round (far too small). Damage, keys as long as
// allowed, a value longer than a read block and histories past the largest pooled array lie
// across the blocks.
TEST_F(ReplayTest, LargeLogsAreIndexedAsWritten) {
  auto fill = [](LogModel& m, int count, bool distinct_first) {
    const std::string filler(20, 'v');
    for (int i = 0; i < count; ++i) {
      const bool distinct = (i < count / 2) == distinct_first;
      const std::string key = distinct ? "key/" + std::to_string(i) : "warm/" + std::to_string(i % 500);
      m.put(key, Atom::from_int(i));
      if (i % 25 == 0) m.put("hot", Atom::from_float(i * 0.5));
      if (i % 97 == 0) m.erase(key);
      if (i % 40'000 == 20'000) m.damage_header();
      if (i % 40'000 == 30'000) m.damage_key();
      if (i % 30'000 == 7) {
        std::string longest = "long/" + std::to_string(i);
        longest.resize(kMaxKeyLength - 1 - i % 3, 'x');
        m.put(longest, Atom::from_text(filler));
      }
      if (i == count / 3) m.put("big", Atom::from_text(std::string(size_t{3} << 20, 'b')));
    }
  };
  for (const bool distinct_first : {true, false}) {
    SCOPED_TRACE(distinct_first ? "distinct keys first" : "distinct keys last");
    LogModel m;
    fill(m, 300'000, distinct_first);
    ASSERT_GT(m.file.size(), size_t{12} << 20);
    ASSERT_GT(m.history["hot"].size(), 4096u);
    write_file(path_, m.file);
    for (int round = 0; round < 2; ++round) {
      std::string warnings;
      auto db = open(&warnings);
      ASSERT_NE(db, nullptr);
      EXPECT_EQ(warnings, m.summary());
      std::vector<std::string> live;
      for (const auto& [key, values] : m.history) {
        if (!m.deleted.contains(key)) live.push_back(key);
      }
      ASSERT_EQ(sorted_keys(*db), live);
      size_t checked = 0;
      for (const auto& [key, values] : m.history) {
        if (checked++ % 101 != 0 && key != "hot" && key != "big") continue;
        SCOPED_TRACE(key.substr(0, 16));
        auto history = db->get_history(key);
        ASSERT_TRUE(history.has_value());
        EXPECT_EQ(*history, values);
        auto got = db->get(key);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->has_value(), !m.deleted.contains(key));
        if (got->has_value()) EXPECT_EQ(**got, values.back());
      }
      // A later append lands after everything the replay read.
      const uint64_t end = db->write_offset();
      ASSERT_EQ(end, m.file.size());
      ASSERT_EQ(*db->append("after", Atom::from_int(round)), end);
      m.put("after", Atom::from_int(round));
    }
  }
}

}  // namespace
}  // namespace vorn
