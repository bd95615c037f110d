#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/path.h"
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

// canonical_path must answer what realpath answers on every call, whatever changed in the file
// system or the process since the last one: links retargeted, directories renamed or replaced
// by links, hard links, another working directory.
TEST(CanonicalPathPosixTest, EveryCallMatchesRealpath) {
  namespace fs = std::filesystem;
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
      (root / "a/sub").string() + "/", "a/sub/f", "./link/sub/f", "link/sub/../sub/f", "flink", ".",
      (root / "missing").string(), "a/sub/f/x",
  };
  auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    for (const std::string& p : paths) {
      SCOPED_TRACE(p);
      char* real = ::realpath(p.c_str(), nullptr);
      Result<std::string> got = canonical_path(p);
      ASSERT_EQ(got.has_value(), real != nullptr);
      if (real != nullptr) EXPECT_EQ(*got, real);
      std::free(real);
    }
  };
  testing::InDirectory in(root);
  using Step = std::pair<const char*, std::function<void()>>;
  const Step steps[] = {
      {"start", [] {}},
      {"link retargeted", [&] { fs::remove(root / "link"); fs::create_directory_symlink(root / "b", root / "link"); }},
      {"file link retargeted", [&] { fs::remove(root / "flink"); fs::create_symlink(root / "b/sub/f", root / "flink"); }},
      {"hard link made", [&] { fs::create_hard_link(root / "a/sub/f", root / "hard"); }},
      {"directory renamed", [&] { fs::rename(root / "a", root / "c"); }},
      {"directory replaced by a link", [&] { fs::create_directory_symlink(root / "b", root / "a"); }},
      {"file replaced by a link", [&] { fs::remove(root / "b/sub/f"); fs::create_symlink(root / "c/sub/f", root / "b/sub/f"); }},
      {"working directory moved", [&] { fs::current_path(root / "c"); }},
      {"working directory renamed", [&] { fs::rename(root / "c", root / "d"); }},
      {"link replaced by a directory", [&] { fs::remove(root / "a"); fs::create_directories(root / "a/sub"); testing::write_file((root / "a/sub/f").string(), {3}); }},
  };
  for (const auto& [name, change] : steps) {
    change();
    check(name);
  }
}

}  // namespace
}  // namespace vorn::platform
