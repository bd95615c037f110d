// The caller's clock is the caller's: entries stamped at any time (1970, 2150, a clock that
// jumps back) are kept and read back like any others, by one process and beside another.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "log/engine.h"
#include "platform/clock.h"
#include "posix_testutil.h"
#include "testutil.h"

namespace vorn {
namespace {

using testing::TempDir;

int64_t now_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Sets the clock so that it reads `at` (nanoseconds since the epoch) now; undone at the end of the scope.
class ClockAt {
 public:
  explicit ClockAt(int64_t at) { platform::shift_wall_clock_for_testing(at - now_nanos()); }
  ~ClockAt() { platform::shift_wall_clock_for_testing(0); }
};

constexpr int64_t kHourAfterEpoch = int64_t{3600} * 1'000'000'000;
constexpr int64_t kIn2150 = int64_t{5'680'281'600} * 1'000'000'000;  // 2150-01-01
constexpr int64_t kTimeValue = 1'700'000'000'123'456;                 // a time in microseconds, as a value

std::unique_ptr<VornDB> open_db(const std::string& path) {
  auto db = VornDB::with_config(path, DbConfig{});
  EXPECT_TRUE(db.has_value()) << db.error().message();
  return db ? std::move(*db) : nullptr;
}

void write_entries(VornDB& db, int from, int count) {
  for (int i = from; i < from + count; ++i) {
    ASSERT_TRUE(db.append("k" + std::to_string(i), Atom::from_int(i)).has_value());
  }
}

void expect_entries(VornDB& db, int count) {
  EXPECT_EQ(db.keys().size(), static_cast<size_t>(count + 1));
  auto t = db.get("t");
  ASSERT_TRUE(t.has_value() && t->has_value());
  EXPECT_EQ((*t)->as_int(), kTimeValue);
  for (int i = 0; i < count; ++i) {
    auto v = db.get("k" + std::to_string(i));
    ASSERT_TRUE(v.has_value() && v->has_value()) << i;
    EXPECT_EQ((*v)->as_int(), i);
  }
}

// A clock an hour after 1970 (or in 2150) loses nothing across closes, a later write and a
// compaction, and no later open cuts the file.
TEST(ClockTest, EntriesStampedAtAnyTimeStay) {
  for (const int64_t at : {kHourAfterEpoch, kIn2150}) {
    SCOPED_TRACE(at);
    TempDir dir;
    const std::string path = dir.file("clock.db");
    {
      ClockAt clock(at);
      auto db = open_db(path);
      ASSERT_TRUE(db->append("t", Atom::from_int(kTimeValue)).has_value());
      write_entries(*db, 0, 200);
    }
    const uint64_t written = std::filesystem::file_size(path);
    {
      ClockAt clock(at);
      auto db = open_db(path);
      expect_entries(*db, 200);
      ASSERT_TRUE(db->append("k200", Atom::from_int(200)).has_value());
    }
    EXPECT_GT(std::filesystem::file_size(path), written);
    {
      auto db = open_db(path);  // the clock set right again
      expect_entries(*db, 201);
      write_entries(*db, 201, 100);
      ASSERT_TRUE(db->compact().has_value());
      expect_entries(*db, 301);
    }
    auto db = open_db(path);
    expect_entries(*db, 301);
  }
}

// A process at 1970 beside one with a right clock, and one whose clock jumps back: each lists
// and reads every entry of the others, and none writes inside another's entries.
TEST(ClockTest, ProcessesWithDifferentClocksKeepEachOthersEntries) {
  TempDir dir;
  const std::string path = dir.file("clocks.db");
  { auto db = open_db(path); }
  constexpr int kEach = 300;
  auto writer = [&](const std::string& prefix, int64_t at, bool jumps) {
    return [=, &path](const testing::Lines& out) {
      auto db = VornDB::with_config(path, DbConfig{});
      if (!out.expect(db.has_value(), "open")) return;
      for (int i = 0; i < kEach; ++i) {
        if (at != 0) platform::shift_wall_clock_for_testing(at - now_nanos() - (jumps ? int64_t{i % 7} * 3'600'000'000'000 : 0));
        const std::string key = prefix + std::to_string(i);
        if (!out.expect((*db)->append(key, Atom::from_int(kTimeValue + i)).has_value(), "append " + key)) return;
      }
    };
  };
  testing::Process early(writer("early/", kHourAfterEpoch, false));
  testing::Process late(writer("late/", kIn2150, true));
  testing::Process right(writer("right/", 0, false));
  for (testing::Process* p : {&early, &late, &right}) {
    const testing::Process::Result r = p->join();
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.failures().empty()) << r.failures().front();
  }
  auto db = open_db(path);
  EXPECT_EQ(db->keys().size(), size_t{3 * kEach});
  for (const char* prefix : {"early/", "late/", "right/"}) {
    for (int i = 0; i < kEach; ++i) {
      auto v = db->get(prefix + std::to_string(i));
      ASSERT_TRUE(v.has_value() && v->has_value()) << prefix << i;
      EXPECT_EQ((*v)->as_int(), kTimeValue + i) << prefix << i;
    }
  }
}

}  // namespace
}  // namespace vorn
