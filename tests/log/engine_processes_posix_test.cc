// Several processes on one log: what a writer that died leaves behind is never read as data, and
// a system that gives no shared state leaves each process working as the only one.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/engine.h"
#include "platform/shared_state.h"
#include "posix_testutil.h"
#include "testutil.h"

namespace vorn {
namespace {

using testing::TempDir;

std::unique_ptr<VornDB> open_db(const std::string& path) {
  auto db = VornDB::with_config(path, DbConfig{});
  EXPECT_TRUE(db.has_value()) << db.error().message();
  return db ? std::move(*db) : nullptr;
}

// The bytes of one entry, as a writer of this library makes them.
std::vector<uint8_t> entry(const std::string& key, const std::string& text, uint32_t claimed_len = 0) {
  std::vector<uint8_t> value;
  encode_atom(Atom::from_text(text), value);
  const uint32_t val_len = claimed_len != 0 ? claimed_len : static_cast<uint32_t>(value.size());
  std::vector<uint8_t> out(kHeaderSize);
  const uint64_t ts = 1'765'000'000'000'000;
  std::memcpy(out.data(), &ts, 8);
  const uint16_t key_len = static_cast<uint16_t>(key.size());
  std::memcpy(out.data() + 8, &key_len, 2);
  std::memcpy(out.data() + 10, &val_len, 4);
  out[14] = 0;
  out.resize(kHeaderSize + key.size() + value.size());
  std::memcpy(out.data() + kHeaderSize, key.data(), key.size());
  std::memcpy(out.data() + kHeaderSize + key.size(), value.data(), value.size());
  return out;
}

// In a child: takes the log's writer lock as a writer does, appends `bytes` and dies holding
// it, as a writer killed inside its write.
void die_writing(const std::string& path, const std::vector<uint8_t>& bytes) {
  const int code = testing::in_child([&] {
    // The writer's own database object, as a writer has one open.
    auto db = VornDB::with_config(path, DbConfig{});
    if (!db) return 6;
    Result<platform::File> file = platform::File::open_for_append(path, false);
    if (!file) return 1;
    Result<platform::FileIdentity> id = file->identity();
    if (!id) return 2;
    Result<std::optional<platform::SharedState>> state = platform::SharedState::attach(*file, *id);
    if (!state || !*state) return 3;
    if (!(*state)->lock(platform::SharedState::Lock::Writer)) return 4;
    platform::File::Appended out;
    if (!file->append(bytes.data(), bytes.size(), out)) return 5;
    ::_exit(0);  // dies holding the lock, its mappings and objects as they are
  });
  ASSERT_EQ(code, 0);
}

void expect_own_values(VornDB& db, int count) {
  for (int i = 0; i < count; ++i) {
    auto v = db.get("k" + std::to_string(i));
    ASSERT_TRUE(v.has_value() && v->has_value()) << i;
    EXPECT_EQ((*v)->as_text(), "value-" + std::to_string(i)) << i;
  }
}

// A write killed inside a value that holds another log of the same keys (a stored backup): every
// acknowledged key reads its own value, for a reader beside the log's holder, for the holder's
// next write, and for a reader after every process is gone.
TEST(DeadWriterTest, AKilledWriteInsideABackupIsNeverRead) {
  for (const bool holder_writes : {true, false}) {
    SCOPED_TRACE(holder_writes);
    TempDir dir;
    const std::string path = dir.file("backup.db");
    std::vector<uint8_t> backup;
    {
      auto db = open_db(path);
      for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(db->append("k" + std::to_string(i), Atom::from_text("value-" + std::to_string(i))).has_value());
        const std::vector<uint8_t> e = entry("k" + std::to_string(i), "backup-" + std::to_string(i));
        backup.insert(backup.end(), e.begin(), e.end());
      }
      // The front of an entry whose value is the backup, cut inside it.
      std::vector<uint8_t> front = entry("store", std::string(backup.begin(), backup.end()));
      front.resize(front.size() - 7);
      die_writing(path, front);
      {
        testing::Process reader([&](const testing::Lines& out) {
          auto other = VornDB::with_config(path, DbConfig{});
          if (!out.expect(other.has_value(), "open")) return;
          for (int i = 0; i < 20; ++i) {
            auto v = (*other)->get("k" + std::to_string(i));
            out.expect(v.has_value() && v->has_value() && (*v)->as_text() == "value-" + std::to_string(i),
                       "k" + std::to_string(i));
          }
          out.expect(!(*other)->exists("store"), "the killed write is listed");
        });
        const testing::Process::Result r = reader.join();
        EXPECT_TRUE(r.failures().empty()) << r.failures().front();
      }
      if (holder_writes) {
        ASSERT_TRUE(db->append("k20", Atom::from_text("value-20")).has_value());
      }
      expect_own_values(*db, holder_writes ? 21 : 20);
    }
    const int count = holder_writes ? 21 : 20;
    auto db = open_db(path);
    expect_own_values(*db, count);
    EXPECT_FALSE(db->exists("store"));
    ASSERT_TRUE(db->append("k" + std::to_string(count), Atom::from_text("value-" + std::to_string(count))).has_value());
    db.reset();
    db = open_db(path);
    expect_own_values(*db, count + 1);
    EXPECT_EQ(db->keys().size(), static_cast<size_t>(count + 1));
  }
}

// The front of a killed write whose stated end falls exactly on the end of another killed
// writer's entry: no reader lists a key nobody acknowledged or reads a value nobody wrote.
TEST(DeadWriterTest, AFrontEndingWhereAnotherKilledEntryEndsIsNoEntry) {
  TempDir dir;
  const std::string path = dir.file("fronts.db");
  {
    auto db = open_db(path);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(db->append("k" + std::to_string(i), Atom::from_text("value-" + std::to_string(i))).has_value());
    }
  }
  const std::vector<uint8_t> second = entry("late", "never acknowledged");
  std::vector<uint8_t> first = entry("junk", "x");
  first.resize(kHeaderSize + 4);  // header and key only
  // The first front states its end exactly where the second entry ends.
  const uint32_t claimed = static_cast<uint32_t>(second.size());
  std::memcpy(first.data() + 10, &claimed, 4);
  die_writing(path, first);
  die_writing(path, second);
  for (int round = 0; round < 2; ++round) {
    auto db = open_db(path);
    EXPECT_FALSE(db->exists("junk"));
    EXPECT_FALSE(db->exists("late"));
    EXPECT_EQ(db->keys().size(), static_cast<size_t>(3 + round));
    expect_own_values(*db, 3 + round);
    ASSERT_TRUE(db->append("k" + std::to_string(3 + round), Atom::from_text("value-" + std::to_string(3 + round))).has_value());
  }
  auto db = open_db(path);
  EXPECT_EQ(db->keys().size(), size_t{5});
  expect_own_values(*db, 5);
}

// Another process's entries are seen on request, and before a float difference is taken: the
// difference goes to the key's last value in the file, whoever wrote it.
TEST(OtherProcessTest, EntriesOfAnotherProcessAreSeenOnRequestAndBeforeADifference) {
  TempDir dir;
  const std::string path = dir.file("data.log");
  auto db = VornDB::with_config(path, DbConfig{.enable_delta = true});
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE((*db)->append("k", Atom::from_float(10.0)).has_value());
  ASSERT_EQ(testing::in_child([&] {
              auto other = VornDB::with_config(path, DbConfig{.enable_delta = true});
              if (!other) return 1;
              if (!(*other)->append("f", Atom::from_int(7))) return 2;
              return (*other)->append("k", Atom::from_float(20.0)) ? 0 : 3;
            }),
            0);
  EXPECT_FALSE((*db)->exists("f"));
  ASSERT_TRUE((*db)->refresh_to_file_end().has_value());
  EXPECT_EQ((*db)->get("f").value(), Atom::from_int(7));
  ASSERT_TRUE((*db)->append("k", Atom::from_float(25.0)).has_value());
  for (int round = 0; round < 2; ++round) {
    auto history = (*db)->get_history("k");
    ASSERT_TRUE(history.has_value());
    EXPECT_EQ(*history, (std::vector<Atom>{Atom::from_float(10.0), Atom::from_float(20.0), Atom::from_float(25.0)}));
    db = VornDB::with_config(path, DbConfig{.enable_delta = true});
    ASSERT_TRUE(db.has_value());
  }
}

// Where the system gives no shared state (no shared memory, locks refused), a log opens, writes,
// reads, compacts and reopens as for a process alone.
TEST(NoSharedStateTest, TheLogWorksAlone) {
  platform::SharedState::refuse_for_testing(true);
  TempDir dir;
  const std::string path = dir.file("alone.db");
  {
    auto db = open_db(path);
    ASSERT_NE(db, nullptr);
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(db->append("k" + std::to_string(i), Atom::from_text("value-" + std::to_string(i))).has_value());
    }
    ASSERT_TRUE(db->delete_key("k9").has_value());
    ASSERT_TRUE(db->append_floats_batch("f", {1.0, 2.0}).has_value());
    ASSERT_TRUE(db->compact().has_value());
    expect_own_values(*db, 9);
    EXPECT_FALSE(db->exists("k9"));
  }
  auto db = open_db(path);
  expect_own_values(*db, 9);
  EXPECT_EQ(db->keys().size(), size_t{10});
  platform::SharedState::refuse_for_testing(false);
}

}  // namespace
}  // namespace vorn
