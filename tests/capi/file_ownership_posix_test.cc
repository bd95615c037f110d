// Files the library writes under names it chose (compaction's temporary file, the temporary file
// of a whole-file save, the graph's side file) stay the caller's: they take the mode, owner and
// group of the caller's file, and nothing standing at such a name is ever followed.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "testutil.h"
#include "vorndb/vorndb.h"

namespace {

using vorn::testing::read_file;
using vorn::testing::TempDir;
using vorn::testing::write_file;

constexpr uint16_t kDims = 64;

std::vector<float> row(int seed) {
  std::vector<float> v(kDims);
  for (uint16_t i = 0; i < kDims; ++i) v[i] = static_cast<float>((seed * 31 + i * 7) % 17) + 1.0f;
  return v;
}

// One writer: `open` makes the caller's file (or, for a file written only by a save, the object
// that saves it), `save` writes the file under test, `close` lets the object go.
struct Writer {
  const char* name;
  const char* file;                        // the caller's file, inside the scratch directory
  std::vector<std::string> chosen;         // names the library chose, relative to the directory
  const char* written;                     // the file a save leaves, relative to the directory
  std::function<bool(const std::string&)> open;
  std::function<bool(const std::string&)> save;
  std::function<void(const std::string&)> close;
};

std::string svs_name(const std::string& path) { return "ownership:" + path; }

std::vector<Writer> writers() {
  return {
      {"compaction", "data.db", {"data.compact.tmp"}, "data.db",
       [](const std::string& p) {
         if (VORN_open(p.c_str()) != 1) return false;
         for (int i = 0; i < 4; ++i) {
           if (VORN_put_int(p.c_str(), "k", i) < 0) return false;
         }
         return true;
       },
       [](const std::string& p) { return VORN_compact(p.c_str()) == 1; },
       [](const std::string& p) { VORN_close(p.c_str()); }},
      {"cascade save", "c.idx", {"c.idx.tmp"}, "c.idx",
       [](const std::string& p) {
         if (VORN_cascade_new(p.c_str(), kDims) != 1) return false;
         for (int i = 0; i < 4; ++i) {
           const std::string key = "k" + std::to_string(i);
           if (VORN_cascade_insert(p.c_str(), key.c_str(), row(i).data(), kDims) != 1) return false;
         }
         return true;
       },
       [](const std::string& p) { return VORN_cascade_flush(p.c_str()) == 1; },
       [](const std::string& p) { VORN_cascade_close(p.c_str()); }},
      {"sparse save", "s.svs", {"s.svs.tmp"}, "s.svs",
       [](const std::string& p) {
         const std::string name = svs_name(p);
         const uint32_t terms[] = {1, 5};
         const float weights[] = {0.5f, 2.0f};
         return svs_new(name.c_str()) == 1 && svs_index(name.c_str(), "doc", terms, weights, 2) >= 0;
       },
       [](const std::string& p) { return svs_save(svs_name(p).c_str(), p.c_str()) == 1; },
       [](const std::string& p) { svs_close(svs_name(p).c_str()); }},
      {"vector store side file", "v.db", {"v.db.hnsw", "v.db.hnsw.tmp"}, "v.db.hnsw",
       [](const std::string& p) {
         if (VORN_vector_store_new(p.c_str(), kDims, 0) != 1) return false;
         for (int i = 0; i < 4; ++i) {
           const std::string key = "k" + std::to_string(i);
           if (VORN_vector_store_insert(p.c_str(), key.c_str(), row(i).data(), kDims) != 1) return false;
         }
         return true;
       },
       [](const std::string& p) { return VORN_vector_store_build_index(p.c_str()) == 1; },
       [](const std::string& p) { VORN_vector_store_close(p.c_str()); }},
      {"mapped store side file", "m.vec", {"m.vec.hnsw", "m.vec.hnsw.tmp"}, "m.vec.hnsw",
       [](const std::string& p) {
         if (VORN_mmap_vector_store_new(p.c_str(), kDims, 0, 16) != 1) return false;
         for (int i = 0; i < 4; ++i) {
           const std::string key = "k" + std::to_string(i);
           if (VORN_mmap_vector_store_insert(p.c_str(), key.c_str(), row(i).data(), kDims) != 1) return false;
         }
         return true;
       },
       [](const std::string& p) { return VORN_mmap_vector_store_build_index(p.c_str()) == 1; },
       [](const std::string& p) { VORN_mmap_vector_store_close(p.c_str()); }},
  };
}

struct stat lstat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

class FileOwnershipTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_mask_ = ::umask(022); }
  void TearDown() override { ::umask(saved_mask_); }

  // Opens the writer's object and saves once, so that the file under test exists.
  static void first_save(const Writer& w, const std::string& path) {
    ASSERT_TRUE(w.open(path));
    ASSERT_TRUE(w.save(path));
  }

 private:
  mode_t saved_mask_ = 0;
};

TEST_F(FileOwnershipTest, FirstSaveTakesTheProcessMask) {
  ::umask(027);
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.name);
    TempDir dir;
    const std::string path = dir.file(w.file);
    first_save(w, path);
    EXPECT_EQ(lstat_of(dir.file(w.written)).st_mode & 07777, 0640u);
    w.close(path);
  }
}

TEST_F(FileOwnershipTest, SaveKeepsThePermissionsOfTheCallersFile) {
  for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0604}}) {
    for (const Writer& w : writers()) {
      SCOPED_TRACE(std::string(w.name) + ", mode " + std::to_string(mode));
      TempDir dir;
      const std::string path = dir.file(w.file);
      first_save(w, path);
      ASSERT_EQ(::chmod(path.c_str(), mode), 0);
      ASSERT_TRUE(w.save(path));
      EXPECT_EQ(lstat_of(path).st_mode & 07777, mode);
      EXPECT_EQ(lstat_of(dir.file(w.written)).st_mode & 07777, mode);
      w.close(path);
    }
  }
}

TEST_F(FileOwnershipTest, SaveKeepsTheOwnerAndGroupOfTheCallersFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  const uid_t other_user = 4242;
  const gid_t other_group = 4343;
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.name);
    TempDir dir;
    const std::string path = dir.file(w.file);
    first_save(w, path);
    ASSERT_EQ(::chown(path.c_str(), other_user, other_group), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_TRUE(w.save(path));
    const struct stat st = lstat_of(dir.file(w.written));
    EXPECT_EQ(st.st_uid, other_user);
    EXPECT_EQ(st.st_gid, other_group);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    w.close(path);
  }
}

TEST_F(FileOwnershipTest, LinkAtAChosenNameIsReplacedNeverFollowed) {
  const std::vector<uint8_t> precious = {'k', 'e', 'e', 'p', ' ', 'm', 'e'};
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.name);
    TempDir dir;
    const std::string path = dir.file(w.file);
    first_save(w, path);
    std::vector<std::string> victims;
    for (const std::string& chosen : w.chosen) {
      const std::string victim = dir.file("victim-" + chosen);
      write_file(victim, precious);
      ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
      (void)::unlink(dir.file(chosen).c_str());
      ASSERT_EQ(::symlink(victim.c_str(), dir.file(chosen).c_str()), 0);
      victims.push_back(victim);
    }
    ASSERT_TRUE(w.save(path));
    for (const std::string& victim : victims) {
      EXPECT_EQ(read_file(victim), precious) << victim;
      EXPECT_EQ(lstat_of(victim).st_mode & 07777, 0644u);
    }
    EXPECT_TRUE(S_ISREG(lstat_of(path).st_mode));
    EXPECT_TRUE(S_ISREG(lstat_of(dir.file(w.written)).st_mode));
    EXPECT_NE(read_file(dir.file(w.written)), precious);
    w.close(path);
  }
}

TEST_F(FileOwnershipTest, StaleFileAtAChosenNameIsReplaced) {
  const std::vector<uint8_t> stale(100, 0xEE);
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.name);
    TempDir dir;
    const std::string path = dir.file(w.file);
    first_save(w, path);
    for (const std::string& chosen : w.chosen) {
      write_file(dir.file(chosen), stale);
      // Left read-only, as an earlier process killed mid-save or another user may leave it.
      ASSERT_EQ(::chmod(dir.file(chosen).c_str(), 0444), 0);
    }
    ASSERT_TRUE(w.save(path));
    const std::vector<uint8_t> written = read_file(dir.file(w.written));
    EXPECT_FALSE(written.empty());
    EXPECT_NE(written, stale);
    for (const std::string& chosen : w.chosen) {
      if (chosen != w.written) EXPECT_NE(::access(dir.file(chosen).c_str(), F_OK), 0) << chosen;
    }
    w.close(path);
  }
}

}  // namespace
