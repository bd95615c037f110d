#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <string>
#include <vector>

#include "platform/path.h"
#include "platform/path_cache.h"
#include "testutil.h"

namespace vorn::platform {
namespace {

TEST(SplitPathPosixTest, ParentAndFileName) {
  struct Case {
    std::string path, parent, name;
  };
  const Case cases[] = {
      {"", "", ""},
      {"/", "", ""},
      {"//", "", ""},
      {"a", "", "a"},
      {"./a", ".", "a"},
      {"/a", "/", "a"},
      {"/x/y.d/log.db", "/x/y.d", "log.db"},
      {"a/b/", "a", "b"},
      {"a//b", "a", "b"},
      {"a/./b", "a", "b"},
      {"a/..", "", ""},
      {"a/.", "", "a"},  // a trailing "." vanishes, leaving "a" as the name
      {"..", "", ""},
      {"../a", "..", "a"},
      {"a\\b", "", "a\\b"},  // a backslash is an ordinary byte here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    PathParts got = split_path(c.path);
    EXPECT_EQ(got.parent, c.parent);
    EXPECT_EQ(got.file_name, c.name);
  }
  EXPECT_EQ(join_path("/", "a"), "/a");
  EXPECT_EQ(join_path("/x", "a"), "/x/a");
  EXPECT_EQ(join_path("/x/", "a"), "/x/a");
}

namespace fs = std::filesystem;

// realpath's answer for `path`, or nothing when it fails.
std::optional<std::string> system_answer(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string out(real);
  std::free(real);
  return out;
}

std::optional<std::string> our_answer(const std::string& path) {
  Result<std::string> got = canonical_path(path);
  if (!got) return std::nullopt;
  return std::move(*got);
}

// canonical_path must answer what realpath answers on every call, whatever changed in the file
// system or the process since the last one: links retargeted, directories renamed or replaced
// by links, hard links, files deleted and made again, another working directory. Each path is
// asked twice per step, so the second answer comes from the cache wherever the cache can hold it.
TEST(CanonicalPathPosixTest, EveryCallMatchesRealpath) {
  testing::TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "a/sub");
  fs::create_directories(root / "b/sub");
  testing::write_file((root / "a/sub/f").string(), {1});
  testing::write_file((root / "b/sub/f").string(), {2});
  fs::create_directory_symlink(root / "a", root / "link");
  fs::create_symlink(root / "a/sub/f", root / "flink");
  const std::vector<std::string> paths = {
      (root / "a/sub/f").string(), (root / "link/sub/f").string(), (root / "flink").string(),
      (root / "a//sub/./f").string(), (root / "a/sub/../sub/f").string(), (root / "hard").string(),
      (root / "a/sub").string() + "/", (root / "a/sub").string(), (root / "b/sub/f").string(),
      "a/sub/f", "./link/sub/f", "link/sub/../sub/f", "flink", ".", "b/sub/f", "sub/f",
      (root / "missing").string(), "a/sub/f/x",
  };
  const uint64_t hits_before = path_cache_stats().hits;
  auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    for (const std::string& p : paths) {
      SCOPED_TRACE(p);
      const std::optional<std::string> want = system_answer(p);
      EXPECT_EQ(our_answer(p), want);
      EXPECT_EQ(our_answer(p), want);
    }
  };
  testing::InDirectory in(root);
  using Step = std::pair<const char*, std::function<void()>>;
  const Step steps[] = {
      {"start", [] {}},
      {"link retargeted", [&] { fs::remove(root / "link"); fs::create_directory_symlink(root / "b", root / "link"); }},
      {"file link retargeted", [&] { fs::remove(root / "flink"); fs::create_symlink(root / "b/sub/f", root / "flink"); }},
      {"hard link made", [&] { fs::create_hard_link(root / "a/sub/f", root / "hard"); }},
      {"file deleted", [&] { fs::remove(root / "b/sub/f"); }},
      {"file made again", [&] { testing::write_file((root / "b/sub/f").string(), {4}); }},
      {"directory renamed", [&] { fs::rename(root / "a", root / "c"); }},
      {"directory replaced by a link", [&] { fs::create_directory_symlink(root / "b", root / "a"); }},
      {"file replaced by a link", [&] { fs::remove(root / "b/sub/f"); fs::create_symlink(root / "c/sub/f", root / "b/sub/f"); }},
      {"working directory moved", [&] { fs::current_path(root / "c"); }},
      {"working directory renamed", [&] { fs::rename(root / "c", root / "d"); }},
      {"link replaced by a directory", [&] { fs::remove(root / "a"); fs::create_directories(root / "a/sub"); testing::write_file((root / "a/sub/f").string(), {3}); }},
      {"directory on the way renamed and another put in its place", [&] {
         fs::rename(root / "a/sub", root / "a/old");
         fs::create_directory(root / "a/sub");
       }},
      {"file moved into the new directory", [&] { fs::rename(root / "a/old/f", root / "a/sub/f"); }},
      {"directory made unreadable to others", [&] { fs::permissions(root / "a", fs::perms::others_exec, fs::perm_options::remove); }},
      {"and searchable again", [&] { fs::permissions(root / "a", fs::perms::others_exec, fs::perm_options::add); }},
      {"last directory made unreadable to others", [&] { fs::permissions(root / "a/sub", fs::perms::others_exec, fs::perm_options::remove); }},
      {"and searchable again too", [&] { fs::permissions(root / "a/sub", fs::perms::others_exec, fs::perm_options::add); }},
      {"working directory back at the root", [&] { fs::current_path(root); }},
  };
  for (const auto& [name, change] : steps) {
    change();
    check(name);
  }
  if (path_cache_stats().enabled) {
    EXPECT_GT(path_cache_stats().hits, hits_before) << "the cache never answered";
  }
}

// A directory on the way that loses search permission for some class can no longer be cached
// (the answer would then depend on the process's credentials): whichever directory changes,
// the file's own or one above it, the entry through it goes at the next lookup.
TEST(CanonicalPathPosixTest, DirectoryLosingSearchPermissionDropsTheEntry) {
  for (const char* changed : {"a/sub", "a"}) {
    SCOPED_TRACE(changed);
    testing::TempDir dir;
    fs::create_directories(dir.path() / "a/sub");
    const std::string path = dir.file("a/sub/f");
    testing::write_file(path, {});
    ASSERT_EQ(our_answer(path), path);
    ASSERT_EQ(our_answer(path), path);
    if (!path_cache_stats().enabled) GTEST_SKIP() << "no path cache on this system";
    const uint64_t hits = path_cache_stats().hits;
    ASSERT_EQ(our_answer(path), path);
    ASSERT_GT(path_cache_stats().hits, hits) << "the path was never cached";
    fs::permissions(dir.path() / changed, fs::perms::others_exec, fs::perm_options::remove);
    const uint64_t before = path_cache_stats().hits;
    EXPECT_EQ(our_answer(path), system_answer(path));
    EXPECT_EQ(our_answer(path), system_answer(path));
    EXPECT_EQ(path_cache_stats().hits, before) << "answered from an entry that depends on credentials";
    fs::permissions(dir.path() / changed, fs::perms::others_exec, fs::perm_options::add);
  }
}

// More paths than the cache holds: every answer stays exact, the cache stays bounded, and its
// entries still follow changes.
TEST(CanonicalPathPosixTest, ManyPathsStayExactAndBounded) {
  testing::TempDir dir;
  constexpr int kDirs = 40, kFiles = 20;  // 800 files in 40 directories
  std::vector<std::string> paths;
  for (int d = 0; d < kDirs; ++d) {
    fs::create_directories(dir.path() / ("d" + std::to_string(d)));
    for (int f = 0; f < kFiles; ++f) {
      paths.push_back(dir.file("d" + std::to_string(d) + "/f" + std::to_string(f)));
      testing::write_file(paths.back(), {});
    }
  }
  for (int round = 0; round < 2; ++round) {
    for (const std::string& p : paths) EXPECT_EQ(our_answer(p), p);
  }
  const PathCacheStats full = path_cache_stats();
  EXPECT_LT(full.entries, paths.size());
  EXPECT_LT(full.watches, 1000u);
  // Remove every other directory: the cached paths in them must now fail, the others stay.
  for (int d = 0; d < kDirs; d += 2) fs::rename(dir.path() / ("d" + std::to_string(d)), dir.path() / ("gone" + std::to_string(d)));
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    EXPECT_EQ(our_answer(paths[i]), system_answer(paths[i]));
  }
}

// A forked child starts its own cache and never reads the parent's pending events: a change the
// child makes to a path the parent cached is still seen by the parent afterwards. (A sibling
// stays cached in the same directory, so the directory's watch lives on in between.)
TEST(CanonicalPathPosixTest, ForkedChildLeavesTheParentsEventsToIt) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "a");
  fs::create_directories(dir.path() / "b");
  const std::string path = dir.file("a/f"), sibling = dir.file("a/g"), target = dir.file("b/f");
  for (const std::string& p : {path, sibling, target}) testing::write_file(p, {});
  for (int i = 0; i < 2; ++i) {  // the second round is answered from the cache
    ASSERT_EQ(our_answer(path), path);
    ASSERT_EQ(our_answer(sibling), sibling);
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child is a copy of this single test thread; it reports through its exit status.
    int code = 0;
    if (our_answer(path) != path) code = 1;
    if (::unlink(path.c_str()) != 0 || ::symlink(target.c_str(), path.c_str()) != 0) code = 2;
    if (our_answer(path) != target) code = 3;
    if (our_answer(sibling) != sibling) code = 4;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(our_answer(path), target);
  EXPECT_EQ(our_answer(sibling), sibling);
}

// The change a miss can race: the path resolves link-free, then, before or while its directories
// come under watch, a directory on the way is replaced. Nothing of it may stay cached.
std::string g_swap_dir;  // the directory the racing change replaces (read by captureless hooks)

bool reaches_as_itself(const std::string& path) { return system_answer(path) == path; }

TEST(CanonicalPathPosixTest, ChangeRacingAMissIsNeverCached) {
  if (!path_cache_stats().enabled) GTEST_SKIP() << "no path cache here";
  testing::TempDir dir;
  const std::string path = dir.file("x/f");
  auto make = [&] {
    fs::create_directories(dir.path() / "x");
    testing::write_file(path, {});
  };
  make();
  g_swap_dir = dir.file("x");

  {
    SCOPED_TRACE("nothing changes: cached");
    path_cache::remember(path, path, reaches_as_itself);
    path_cache::Lookup got = path_cache::lookup(path);
    EXPECT_TRUE(got.hit);
    EXPECT_EQ(got.canonical, path);
  }
  {
    SCOPED_TRACE("replaced by a link before the watches: the second resolution refuses it");
    const std::string other = dir.file("other") + std::to_string(1);
    fs::rename(dir.path() / "x", other);
    fs::create_directory_symlink(other, dir.path() / "x");
    EXPECT_FALSE(path_cache::lookup(path).hit);
    path_cache::remember(path, path, reaches_as_itself);
    EXPECT_FALSE(path_cache::lookup(path).hit);
    fs::remove(dir.path() / "x");
    make();
  }
  {
    SCOPED_TRACE("replaced while the watches are set: the event drops it");
    EXPECT_FALSE(path_cache::lookup(path).hit);
    path_cache::remember(path, path, [](const std::string&) {
      // The resolution succeeded, and then the directory went and a new one took its place.
      fs::rename(g_swap_dir, g_swap_dir + "-old");
      fs::create_directory(g_swap_dir);
      return true;
    });
    EXPECT_FALSE(path_cache::lookup(path).hit);
    EXPECT_EQ(our_answer(path), std::nullopt);
  }
}

// A host that closes every descriptor (as daemons do) and reuses the numbers for its own files
// loses neither answers nor files: the cache notices its descriptors are gone and stops, without
// closing what now belongs to the host. Run in a child, whose cache is its own.
TEST(CanonicalPathPosixTest, HostClosingTheCachesDescriptorsKeepsItsOwnFiles) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "a");
  fs::create_directories(dir.path() / "b");
  const std::string path = dir.file("a/f");
  testing::write_file(path, {});
  testing::write_file(dir.file("b/f"), {});
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (our_answer(path) != path || our_answer(path) != path) ::_exit(1);
    if (!path_cache_stats().enabled) ::_exit(77);
    // Every descriptor above the standard three, closed and taken over by the host's own file.
    std::vector<int> taken;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      const int fd = std::atoi(e.path().filename().c_str());
      if (fd > 2) taken.push_back(fd);
    }
    const int host_file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (int fd : taken) {
      if (fd != host_file && ::dup2(host_file, fd) != fd) ::_exit(2);
    }
    // A fork before the cache has noticed: the new child must not close them either.
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      for (int fd : taken) {
        if (::fcntl(fd, F_GETFD) == -1) ::_exit(1);
      }
      ::_exit(0);
    }
    int grandchild_status = 0;
    if (grandchild < 0 || ::waitpid(grandchild, &grandchild_status, 0) != grandchild ||
        !WIFEXITED(grandchild_status) || WEXITSTATUS(grandchild_status) != 0) {
      ::_exit(6);
    }
    if (our_answer(path) != path) ::_exit(3);
    fs::rename(dir.path() / "a", dir.path() / "c");
    fs::create_directory_symlink(dir.path() / "b", dir.path() / "a");
    if (our_answer(path) != dir.file("b/f")) ::_exit(4);
    for (int fd : taken) {
      if (::fcntl(fd, F_GETFD) == -1) ::_exit(5);  // the host's descriptors are all still open
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no path cache here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A mount over a directory on a cached path changes what it names. Run in a child with a
// mount namespace of its own, so the machine's mounts are never touched.
TEST(CanonicalPathPosixTest, MountOverADirectoryOnTheWayIsSeen) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "m/sub");
  const std::string path = dir.file("m/sub/f");
  testing::write_file(path, {});
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    int code = 0;
    if (our_answer(path) != path || our_answer(path) != path) code = 1;
    if (::mount("none", dir.file("m").c_str(), "tmpfs", 0, nullptr) != 0) ::_exit(77);
    if (our_answer(path) != std::nullopt || system_answer(path) != std::nullopt) code = 2;
    if (::umount(dir.file("m").c_str()) != 0) code = 3;
    if (our_answer(path) != path) code = 4;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Threads resolve one path while another thread keeps exchanging a directory on its way with a
// link to another directory: every answer is one of the two realpath answers, and once the
// swapping stops the answer is realpath's again.
TEST(CanonicalPathPosixTest, ConcurrentLookupsDuringSwapsGiveOneOfTheTwoAnswers) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "x");
  fs::create_directories(dir.path() / "b");
  testing::write_file(dir.file("x/f"), {});
  testing::write_file(dir.file("b/f"), {});
  fs::create_directory_symlink(dir.path() / "b", dir.path() / "y");
  const std::string x = dir.file("x"), y = dir.file("y");
  if (::renameat2(AT_FDCWD, x.c_str(), AT_FDCWD, y.c_str(), RENAME_EXCHANGE) != 0) {
    GTEST_SKIP() << "no atomic exchange on this file system";
  }
  const std::string path = dir.file("x/f");
  const std::string as_dir = dir.file("x/f"), as_link = dir.file("b/f");
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0}, answered{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::optional<std::string> got = our_answer(path);
        if (got != as_dir && got != as_link) wrong.fetch_add(1);
        answered.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 2000 || answered.load() < 2000; ++i) {
    ASSERT_EQ(::renameat2(AT_FDCWD, x.c_str(), AT_FDCWD, y.c_str(), RENAME_EXCHANGE), 0);
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(our_answer(path), system_answer(path));
    ASSERT_EQ(::renameat2(AT_FDCWD, x.c_str(), AT_FDCWD, y.c_str(), RENAME_EXCHANGE), 0);
    EXPECT_EQ(our_answer(path), system_answer(path));
  }
}

}  // namespace
}  // namespace vorn::platform
