// Files the library writes under names it chose (compaction's temporary file, the temporary file
// of a whole-file save, the graph's side file) stay the caller's: they take the mode, owner and
// group of the caller's file (and its access ACL; never the caller's group bits for another
// group), nothing standing at such a name is ever followed, and a temporary file another
// compaction is writing is never taken from it.
#include <grp.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "posix_testutil.h"
#include "testutil.h"
#include "vorndb/vorndb.h"

namespace {

using vorn::testing::in_child;
using vorn::testing::read_file;
using vorn::testing::ScratchRoot;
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

// ---------------------------------------------------------------------------------------------
// Access ACLs, kept as the kernel keeps them: the "system.posix_acl_access" attribute, a 4-byte
// version (2) and 8-byte entries (tag, permissions, id). Written directly, so that the test needs
// neither setfacl nor libacl.

constexpr char kAccessAcl[] = "system.posix_acl_access";
constexpr char kDefaultAcl[] = "system.posix_acl_default";

struct AclEntry {
  uint16_t tag;  // 1 owner, 2 named user, 4 owning group, 8 named group, 0x10 mask, 0x20 other
  uint16_t perm;
  uint32_t id;
};

std::string acl_bytes(const std::vector<AclEntry>& entries) {
  std::string out(4, '\0');
  out[0] = 2;
  for (const AclEntry& e : entries) {
    char entry[8];
    std::memcpy(entry, &e.tag, 2);
    std::memcpy(entry + 2, &e.perm, 2);
    std::memcpy(entry + 4, &e.id, 4);
    out.append(entry, 8);
  }
  return out;
}

// The attribute `name` of `path` (not followed); "" when it has none.
std::string attribute_of(const std::string& path, const char* name) {
  char buf[1024];
  const ssize_t n = ::lgetxattr(path.c_str(), name, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

constexpr uint32_t kNoId = 0xFFFFFFFF;
constexpr uid_t kNamedUser = 4343;

// A named user and a mask: user::rw- user:4343:rw- group::--- mask::rw- other::---
std::string named_user_acl() {
  return acl_bytes({{1, 6, kNoId}, {2, 6, kNamedUser}, {4, 0, kNoId}, {0x10, 6, kNoId}, {0x20, 0, kNoId}});
}

// Sets `acl` on `path`; false (with the reason) where the file system keeps no ACLs.
bool set_acl(const std::string& path, const char* name, const std::string& acl, std::string& reason) {
  if (::setxattr(path.c_str(), name, acl.data(), acl.size(), 0) == 0) return true;
  reason = std::string("the file system of ") + path + " keeps no ACLs here: " + std::strerror(errno);
  return false;
}

TEST_F(FileOwnershipTest, SaveKeepsTheAccessAclOfTheCallersFile) {
  const std::string acl = named_user_acl();
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.name);
    TempDir dir;
    const std::string path = dir.file(w.file);
    first_save(w, path);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    std::string reason;
    if (!set_acl(path, kAccessAcl, acl, reason)) GTEST_SKIP() << reason;
    // Read back: the kernel keeps it as written, with the mask as the group bits.
    const std::string kept = attribute_of(path, kAccessAcl);
    ASSERT_FALSE(kept.empty());
    ASSERT_EQ(lstat_of(path).st_mode & 07777, 0660u);
    ASSERT_TRUE(w.save(path));
    EXPECT_EQ(attribute_of(dir.file(w.written), kAccessAcl), kept);
    EXPECT_EQ(lstat_of(dir.file(w.written)).st_mode & 07777, 0660u);
    w.close(path);
  }
}

TEST_F(FileOwnershipTest, PlainBitsStayPlainUnderADirectoryWithADefaultAcl) {
  // A default ACL on the directory gives every file made there an access ACL; the caller's file
  // has none (plain bits), and neither has the file a save leaves.
  const std::string inherited =
      acl_bytes({{1, 7, kNoId}, {2, 7, kNamedUser}, {4, 7, kNoId}, {0x10, 7, kNoId}, {0x20, 5, kNoId}});
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.name);
    TempDir dir;
    const std::string path = dir.file(w.file);
    first_save(w, path);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(attribute_of(path, kAccessAcl), "");
    std::string reason;
    if (!set_acl(dir.path().string(), kDefaultAcl, inherited, reason)) GTEST_SKIP() << reason;
    ASSERT_TRUE(w.save(path));
    EXPECT_EQ(attribute_of(dir.file(w.written), kAccessAcl), "");
    EXPECT_EQ(lstat_of(dir.file(w.written)).st_mode & 07777, 0640u);
    w.close(path);
  }
}

TEST_F(FileOwnershipTest, GroupNotKeptLosesTheGroupBits) {
  if (::geteuid() != 0) GTEST_SKIP() << "a child of another uid and gid is made by root";
  const uid_t user = 4242;
  const gid_t callers_group = 5555, own_group = 4242;
  for (const bool with_acl : {false, true}) {
    for (const Writer& w : writers()) {
      SCOPED_TRACE(std::string(w.name) + (with_acl ? ", with an ACL" : ""));
      // Every directory on the way must let the child through, wherever the checkout lies.
      ScratchRoot root;
      const std::string dir = (root.path() / "d").string();
      ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
      const std::string path = dir + "/" + w.file;
      first_save(w, path);
      w.close(path);
      // The caller's files: the child's own, in a group it is not in.
      for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        ASSERT_EQ(::chown(entry.path().c_str(), user, callers_group), 0);
        ASSERT_EQ(::chmod(entry.path().c_str(), 0640), 0);
      }
      ASSERT_EQ(::chown(dir.c_str(), user, own_group), 0);
      if (with_acl) {
        std::string acl;
        // The owning group's entry gives something it must not take to the child's group.
        acl = acl_bytes({{1, 6, kNoId}, {2, 6, kNamedUser}, {4, 4, kNoId}, {0x10, 6, kNoId}, {0x20, 0, kNoId}});
        std::string reason;
        if (!set_acl(path, kAccessAcl, acl, reason)) GTEST_SKIP() << reason;
      }
      const int step = in_child([&] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(own_group) != 0 || ::setuid(user) != 0) return 1;
        if (!w.open(path)) return 2;
        if (!w.save(path)) return 3;
        w.close(path);
        return 0;
      });
      ASSERT_EQ(step, 0);
      const struct stat st = lstat_of(dir + "/" + w.written);
      EXPECT_EQ(st.st_uid, user);
      EXPECT_EQ(st.st_gid, own_group);
      if (!with_acl) {
        EXPECT_EQ(st.st_mode & 07777, 0600u);
      } else {
        // The named user keeps its entry; the child's group gets nothing of the caller's group's.
        const std::string expected =
            acl_bytes({{1, 6, kNoId}, {2, 6, kNamedUser}, {4, 0, kNoId}, {0x10, 6, kNoId}, {0x20, 0, kNoId}});
        EXPECT_EQ(attribute_of(dir + "/" + w.written, kAccessAcl), expected);
        EXPECT_EQ(st.st_mode & 07007, 0600u & 07007);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Two databases whose names differ in their extension alone share compaction's temporary name:
// compacted at once by two processes, each keeps every key of its own. A compaction may fail
// (the other one's temporary file is in use); its database stays whole.

constexpr int kKeys = 6000;
constexpr int kRounds = 40;

std::string key_of(int i) { return "key" + std::to_string(i); }

// The value key `i` holds after `rounds` rounds of `seed`'s writer: round r rewrites the keys
// with i % 7 == r % 7.
int64_t value_after(int64_t seed, int i, int rounds) {
  int64_t value = seed * 1000000 + i;
  for (int r = 0; r < rounds; ++r) {
    if (i % 7 == r % 7) value = seed * 1000000 + (r + 1) * 10000 + i;
  }
  return value;
}

// Missing or wrong keys of the database at `path`, which must be open.
int wrong_keys(const std::string& path, int64_t seed, int rounds) {
  int wrong = 0;
  for (int i = 0; i < kKeys; ++i) {
    int64_t got = 0;
    if (VORN_get_int(path.c_str(), key_of(i).c_str(), &got) != 1 || got != value_after(seed, i, rounds)) ++wrong;
  }
  return wrong;
}

TEST(CompactionTempFileTest, TwoDatabasesSharingTheTemporaryNameKeepEveryKey) {
  TempDir dir;
  const std::string paths[2] = {dir.file("x.db"), dir.file("x.log")};
  for (int64_t seed = 0; seed < 2; ++seed) {
    const std::string& p = paths[seed];
    ASSERT_EQ(VORN_open_with_config(p.c_str(), 0), 1);
    for (int i = 0; i < kKeys; ++i) ASSERT_GE(VORN_put_int(p.c_str(), key_of(i).c_str(), value_after(seed, i, 0)), 0);
    ASSERT_EQ(VORN_close(p.c_str()), 1);
  }
  // Both children start together.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  pid_t pids[2];
  for (int64_t seed = 0; seed < 2; ++seed) {
    pids[seed] = ::fork();
    ASSERT_GE(pids[seed], 0);
    if (pids[seed] != 0) continue;
    ::close(gate[1]);
    char go;
    (void)::read(gate[0], &go, 1);
    const std::string& p = paths[seed];
    if (VORN_open_with_config(p.c_str(), 0) != 1) ::_exit(1);
    for (int r = 0; r < kRounds; ++r) {
      for (int i = r % 7; i < kKeys; i += 7) {
        if (VORN_put_int(p.c_str(), key_of(i).c_str(), value_after(seed, i, r + 1)) < 0) ::_exit(2);
      }
      const int32_t compacted = VORN_compact(p.c_str());
      if (compacted != 1 && compacted != 0) ::_exit(3);
      // Compacted or not, the database is whole.
      if (wrong_keys(p, seed, r + 1) != 0) ::_exit(4);
    }
    if (VORN_close(p.c_str()) != 1) ::_exit(5);
    ::_exit(0);
  }
  ::close(gate[0]);
  ::close(gate[1]);  // both go
  for (int64_t seed = 0; seed < 2; ++seed) {
    int status = 0;
    ASSERT_EQ(::waitpid(pids[seed], &status, 0), pids[seed]);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << paths[seed] << ": 4 is a database that lost keys";
  }
  for (int64_t seed = 0; seed < 2; ++seed) {
    SCOPED_TRACE(paths[seed]);
    ASSERT_EQ(VORN_open_with_config(paths[seed].c_str(), 0), 1);
    EXPECT_EQ(wrong_keys(paths[seed], seed, kRounds), 0);
    EXPECT_EQ(VORN_close(paths[seed].c_str()), 1);
  }
  EXPECT_NE(::access(dir.file("x.compact.tmp").c_str(), F_OK), 0);
}

// ---------------------------------------------------------------------------------------------
// A create of a memory-mapped store killed part way (here by the file-size limit's signal, at
// each of several points of its writes) leaves nothing at its path that a later create refuses.

TEST(MmapCreateTest, KilledCreateLeavesNothingALaterCreateRefuses) {
  const uint64_t capacity = 64;
  const uint64_t length = capacity * (4 * kDims + 258) + 64;
  for (const rlim_t limit : {rlim_t{0}, rlim_t{32}, rlim_t{64}, rlim_t{4096}, static_cast<rlim_t>(length - 1)}) {
    SCOPED_TRACE("killed at a file-size limit of " + std::to_string(limit));
    TempDir dir;
    const std::string path = dir.file("m.vec");
    const int step = in_child([&] {
      // The default action of SIGXFSZ ends the process where a write first passes the limit.
      ::signal(SIGXFSZ, SIG_DFL);
      rlimit lowered{};
      ::getrlimit(RLIMIT_FSIZE, &lowered);
      lowered.rlim_cur = limit;
      ::setrlimit(RLIMIT_FSIZE, &lowered);
      return VORN_mmap_vector_store_new(path.c_str(), kDims, 0, capacity) == 1 ? 0 : 1;
    });
    ASSERT_EQ(step, 200 + SIGXFSZ);
    ASSERT_EQ(VORN_mmap_vector_store_new(path.c_str(), kDims, 0, capacity), 1);
    ASSERT_EQ(VORN_mmap_vector_store_insert(path.c_str(), "k", row(1).data(), kDims), 1);
    ASSERT_EQ(VORN_mmap_vector_store_close(path.c_str()), 1);
    ASSERT_EQ(VORN_mmap_vector_store_new(path.c_str(), kDims, 0, capacity), 1);
    EXPECT_EQ(VORN_mmap_vector_store_len(path.c_str()), 1);
    EXPECT_EQ(VORN_mmap_vector_store_close(path.c_str()), 1);
  }
  // An empty file at the path is the caller's, not a store: the create fails and leaves it empty.
  TempDir dir;
  const std::string path = dir.file("m.vec");
  write_file(path, {});
  EXPECT_EQ(VORN_mmap_vector_store_new(path.c_str(), kDims, 0, capacity), 0);
  EXPECT_EQ(VORN_mmap_vector_store_len(path.c_str()), -1);
  EXPECT_TRUE(read_file(path).empty());
}

}  // namespace
