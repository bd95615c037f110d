#include <algorithm>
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

// Each test works in a directory of its own under a 0755 root of its own in the system's temporary
// directory, so that the path cache may serve it wherever the checkout lives. `not_cached` says
// why the cache does not serve it here (empty when it does); tests that need the cache skip then.
class CanonicalPathPosixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string probe = dir.file("probe");
    testing::write_file(probe, {});
    if (!path_cache_stats().enabled) {
      not_cached = "no path cache in this process (VORN_PATH_CACHE, or the kernel refuses inotify or epoll)";
      return;
    }
    const uint64_t hits = path_cache_stats().hits;
    for (int i = 0; i < 3; ++i) (void)our_answer(probe);
    if (path_cache_stats().hits == hits) {
      not_cached = "the path cache does not serve " + root.path().string() + " (not a local file system?)";
    }
    std::filesystem::remove(probe);
  }

  testing::ScratchRoot root;
  testing::TempDir dir{root.path()};
  std::string not_cached;
};

// canonical_path must answer what realpath answers on every call, whatever changed in the file
// system or the process since the last one: links retargeted, directories renamed or replaced
// by links, hard links, files deleted and made again, another working directory. Each path is
// asked twice per step, so the second answer comes from the cache wherever the cache can hold it.
TEST_F(CanonicalPathPosixTest, EveryCallMatchesRealpath) {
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
  if (not_cached.empty()) {
    EXPECT_GT(path_cache_stats().hits, hits_before) << "the cache never answered";
  } else {
    std::printf("cache hits not checked: %s\n", not_cached.c_str());
  }
}

// Who may search the directories on the way decides whether an entry may be served: every class
// (no change of credentials matters), or the owner when the owner is this process's effective
// user. After each change of a directory's mode or owner the answer is realpath's, and an entry
// is served again exactly where that rule allows it.
TEST_F(CanonicalPathPosixTest, SearchPermissionOnTheWayDecidesWhatIsServed) {
  if (!not_cached.empty()) GTEST_SKIP() << not_cached;
  using P = fs::perms;
  const P all = P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec;
  constexpr uid_t kOtherUser = 65534;
  struct Case {
    const char* name;
    const char* changed;  // the directory changed, under the test's directory
    P mode;
    bool other_owner;  // given to another user first (needs root)
    bool served;
  };
  const Case cases[] = {
      {"others lose search on the file's directory", "a/sub", all & ~P::others_exec, false, true},
      {"others lose search above it", "a", all & ~P::others_exec, false, true},
      {"a home of mode 0700 above it", "a", P::owner_all, false, true},
      {"mode 0750 on the file's directory", "a/sub", P::owner_all | P::group_read | P::group_exec, false, true},
      {"the owner loses search, others keep it", "a/sub", all & ~P::owner_exec, false, false},
      {"another user's directory of mode 0750", "a", P::owner_all | P::group_read | P::group_exec, true, false},
      {"another user's directory of mode 0700", "a/sub", P::owner_all, true, false},
      {"another user's directory of mode 0755", "a", all, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.other_owner && ::geteuid() != 0) {
      std::printf("case skipped: giving a directory to another user needs root: %s\n", c.name);
      continue;
    }
    testing::TempDir here(root.path());
    fs::create_directories(here.path() / "a/sub");
    const std::string path = here.file("a/sub/f");
    testing::write_file(path, {});
    ASSERT_EQ(our_answer(path), path);
    uint64_t hits = path_cache_stats().hits;
    ASSERT_EQ(our_answer(path), path);
    ASSERT_GT(path_cache_stats().hits, hits) << "the path was never cached";

    const fs::path changed = here.path() / c.changed;
    if (c.other_owner) ASSERT_EQ(::chown(changed.c_str(), kOtherUser, kOtherUser), 0);
    fs::permissions(changed, c.mode);
    hits = path_cache_stats().hits;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(our_answer(path), system_answer(path));
    if (c.served) {
      EXPECT_GT(path_cache_stats().hits, hits) << "an entry it could keep exact was not served";
    } else {
      EXPECT_EQ(path_cache_stats().hits, hits) << "served an entry that depends on credentials";
    }
    fs::permissions(changed, all);
  }
}

// An entry through a directory only its owner may search is served to that effective user alone:
// under another one the answer is the system's (no search permission), and back under the owner
// it is served again. Run in a child, whose credentials are its own.
TEST_F(CanonicalPathPosixTest, OwnerOnlyEntryIsServedToItsOwnerAlone) {
  if (!not_cached.empty()) GTEST_SKIP() << not_cached;
  if (::geteuid() != 0) GTEST_SKIP() << "changing the effective user needs root";
  fs::create_directories(dir.path() / "home/db");
  fs::permissions(dir.path() / "home", fs::perms::owner_all);
  const std::string path = dir.file("home/db/f"), open_path = dir.file("f");
  testing::write_file(path, {});
  testing::write_file(open_path, {});
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto served = [](const std::string& p) {
      const uint64_t hits = path_cache_stats().hits;
      return our_answer(p) == p && path_cache_stats().hits > hits;
    };
    (void)our_answer(path);
    (void)our_answer(open_path);
    if (!served(path) || !served(open_path)) ::_exit(1);
    if (::seteuid(65534) != 0) ::_exit(77);
    const uint64_t hits = path_cache_stats().hits;
    if (our_answer(path) != system_answer(path) || system_answer(path) != std::nullopt) ::_exit(2);
    if (path_cache_stats().hits != hits) ::_exit(3);
    if (!served(open_path)) ::_exit(4);  // a directory every class may search stays served
    if (::seteuid(0) != 0 || !served(path)) ::_exit(5);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "seteuid refused";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// More paths than the cache holds: every answer stays exact, the cache stays bounded, and its
// entries still follow changes.
TEST_F(CanonicalPathPosixTest, ManyPathsStayExactAndBounded) {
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
TEST_F(CanonicalPathPosixTest, ForkedChildLeavesTheParentsEventsToIt) {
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

TEST_F(CanonicalPathPosixTest, ChangeRacingAMissIsNeverCached) {
  if (!not_cached.empty()) GTEST_SKIP() << not_cached;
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
TEST_F(CanonicalPathPosixTest, HostClosingTheCachesDescriptorsKeepsItsOwnFiles) {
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

// The descriptors of this process whose link in /proc/self/fd reads `target`.
std::vector<int> descriptors_of(const std::string& target) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).string() == target) out.push_back(std::atoi(e.path().filename().c_str()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A host that closes some descriptor of the cache (found by what it is, as a host closing
// descriptors it did not open would): a change made afterwards is still seen, since the cache
// notices at its next lookup a file it can no longer hear from and stops. Each case runs in a
// child, whose cache is its own.
TEST_F(CanonicalPathPosixTest, HostClosingADescriptorOfTheCacheIsNoticed) {
  if (!not_cached.empty()) GTEST_SKIP() << not_cached;
  struct Case {
    const char* name;
    std::function<std::vector<int>()> chosen;
    bool stops;  // the cache must stop at once (else it may go on while it still hears every change)
  };
  const Case cases[] = {
      {"every inotify descriptor", [] { return descriptors_of("anon_inode:inotify"); }, true},
      {"the first inotify descriptor", [] { auto fds = descriptors_of("anon_inode:inotify"); fds.resize(std::min<size_t>(fds.size(), 1)); return fds; }, false},
      {"the last inotify descriptor", [] { auto fds = descriptors_of("anon_inode:inotify"); if (fds.size() > 1) fds.erase(fds.begin(), fds.end() - 1); return fds; }, false},
      {"the epoll set", [] { return descriptors_of("anon_inode:[eventpoll]"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir here(root.path());
    fs::create_directories(here.path() / "a");
    fs::create_directories(here.path() / "b");
    const std::string path = here.file("a/f"), moved = here.file("b/f");
    testing::write_file(path, {});
    testing::write_file(moved, {});
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const uint64_t hits = path_cache_stats().hits;
      if (our_answer(path) != path || our_answer(path) != path || path_cache_stats().hits == hits) ::_exit(1);
      const std::vector<int> fds = c.chosen();
      if (fds.empty()) ::_exit(2);
      for (int fd : fds) ::close(fd);
      fs::rename(here.path() / "a", here.path() / "c");
      fs::create_directory_symlink(here.path() / "b", here.path() / "a");
      if (our_answer(path) != moved || our_answer(path) != moved) ::_exit(3);
      if (c.stops && path_cache_stats().enabled) ::_exit(4);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// A mount over a directory on a cached path changes what it names. Run in a child with a
// mount namespace of its own, so the machine's mounts are never touched.
TEST_F(CanonicalPathPosixTest, MountOverADirectoryOnTheWayIsSeen) {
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
TEST_F(CanonicalPathPosixTest, ConcurrentLookupsDuringSwapsGiveOneOfTheTwoAnswers) {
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

// VORN_PATH_CACHE=off turns the cache off for the whole process; answers stay exact. The test
// runs itself again in a new process with the variable set, since it is read once.
TEST(PathCacheSwitchTest, OffInTheEnvironmentTurnsTheCacheOff) {
  const char* setting = std::getenv("VORN_PATH_CACHE");
  if (setting != nullptr && std::string(setting) == "off") {
    testing::TempDir dir;
    const std::string path = dir.file("f");
    testing::write_file(path, {});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(our_answer(path), path);
    const PathCacheStats stats = path_cache_stats();
    EXPECT_FALSE(stats.enabled);
    EXPECT_EQ(stats.hits, 0u);
    EXPECT_EQ(stats.entries, 0u);
    return;
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("VORN_PATH_CACHE", "off", 1);
    ::execl("/proc/self/exe", "vorn_unit_tests", "--gtest_filter=PathCacheSwitchTest.OffInTheEnvironmentTurnsTheCacheOff",
            "--gtest_brief=1", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vorn::platform
