// Several objects of this process on one log file: one end of file, one write lock, and a
// compaction by any of them reaching all of them.
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "log/engine.h"
#include "testutil.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// Windows refuses to rename over a file that another handle holds open: there a compaction while
// another object has the file open fails with Io and changes nothing.
#ifdef _WIN32
constexpr bool kRenameOverOpenFile = false;
#else
constexpr bool kRenameOverOpenFile = true;
#endif

std::unique_ptr<VornDB> open_db(const std::string& path) {
  auto db = VornDB::with_config(path, DbConfig{});
  EXPECT_TRUE(db.has_value()) << db.error().message();
  return std::move(*db);
}

// The second spelling of the file `first` names, for each way two objects come to share it.
struct Spelling {
  const char* name;
  std::string (*second)(const TempDir& dir, const std::string& first);
};
const Spelling kSpellings[] = {
    {"same text", [](const TempDir&, const std::string& first) { return first; }},
    {"dot component", [](const TempDir& dir, const std::string&) { return dir.file("./data.log"); }},
    {"hard link",
     [](const TempDir& dir, const std::string& first) {
       fs::create_hard_link(testing::fs_path(first), dir.path() / "link.log");
       return dir.file("link.log");
     }},
};

TEST(SharedFileTest, AppendsNeverOverlapAndEachObjectSeesTheOthers) {
  for (const Spelling& s : kSpellings) {
    SCOPED_TRACE(s.name);
    TempDir dir;
    const std::string first = dir.file("data.log");
    auto a = open_db(first);
    auto b = open_db(s.second(dir, first));
    uint64_t end = 0;
    for (int i = 0; i < 10; ++i) {
      VornDB& db = i % 2 == 0 ? *a : *b;
      auto offset = db.append("k" + std::to_string(i), Atom::from_int(i));
      ASSERT_TRUE(offset.has_value());
      EXPECT_EQ(*offset, end);
      end += 15 + 2 + 12;
    }
    EXPECT_EQ(read_file(first).size(), end);
    for (VornDB* db : {a.get(), b.get()}) {
      ASSERT_TRUE(db->refresh().has_value());
      EXPECT_EQ(db->keys().size(), 10u);
      EXPECT_EQ(**db->get("k3"), Atom::from_int(3));
      EXPECT_EQ(db->write_offset(), end);
    }
  }
}

// What one object wrote just before another compacted is in the new file, and what it writes
// afterwards goes there too; only objects whose path now names the new file reopen.
TEST(SharedFileTest, CompactionReachesEveryObjectOnTheFile) {
  for (const Spelling& s : kSpellings) {
    SCOPED_TRACE(s.name);
    TempDir dir;
    const std::string first = dir.file("data.log");
    auto a = open_db(first);
    const std::string second = s.second(dir, first);
    auto b = open_db(second);
    const bool replaced = kRenameOverOpenFile;
    const bool same_path = replaced && std::string(s.name) != "hard link";
    ASSERT_TRUE(a->append("a", Atom::from_int(1)).has_value());
    ASSERT_TRUE(a->append("a", Atom::from_int(2)).has_value());
    ASSERT_TRUE(b->append("b", Atom::from_int(1)).has_value());
    const uint64_t a_generation = a->file_generation();
    const uint64_t b_generation = b->file_generation();
    Status compacted = a->compact();
    ASSERT_EQ(compacted.has_value(), replaced);
    EXPECT_EQ(a->file_generation() != a_generation, replaced);
    if (replaced) EXPECT_EQ(read_file(first).size(), 2u * (15 + 1 + 12));

    ASSERT_TRUE(b->append("b", Atom::from_int(2)).has_value());
    EXPECT_EQ(b->file_generation() != b_generation, same_path);
    ASSERT_TRUE(a->append("a", Atom::from_int(3)).has_value());
    a.reset();
    b.reset();
    auto reopened = open_db(first);
    EXPECT_EQ(**reopened->get("a"), Atom::from_int(3));
    // Behind a hard link the old file stays where the link names it, with b's later write.
    EXPECT_EQ(**reopened->get("b"), Atom::from_int(same_path || !replaced ? 2 : 1));
    if (replaced && !same_path) {
      EXPECT_EQ(**open_db(second)->get("b"), Atom::from_int(2));
    }
  }
}

// Two threads, each with its own object on the file, appending and compacting at random: every
// acknowledged write is in the file afterwards with its latest value.
TEST(SharedFileTest, ConcurrentWritesAndCompactionsLoseNothing) {
  TempDir dir;
  const std::string path = dir.file("data.log");
  std::map<std::string, int64_t> written[2];
  auto run = [&](int id) {
    auto db = open_db(id == 0 ? path : dir.file("./data.log"));
    std::mt19937 rng(id);
    for (int step = 0; step < 400; ++step) {
      if (rng() % 10 == 0) {
        Status st = db->compact();
        if (!st) {
          ASSERT_FALSE(kRenameOverOpenFile) << st.error().message();
          ASSERT_EQ(st.error().kind(), ErrorKind::Io);
        }
      } else {
        const std::string key = "t" + std::to_string(id) + "/" + std::to_string(rng() % 30);
        ASSERT_TRUE(db->append(key, Atom::from_int(step)).has_value());
        written[id][key] = step;
      }
    }
  };
  std::thread t0(run, 0);
  std::thread t1(run, 1);
  t0.join();
  t1.join();
  auto db = open_db(path);
  size_t total = 0;
  for (const auto& keys : written) {
    total += keys.size();
    for (const auto& [key, value] : keys) EXPECT_EQ(**db->get(key), Atom::from_int(value)) << key;
  }
  EXPECT_EQ(db->keys().size(), total);
}

}  // namespace
}  // namespace vorn
