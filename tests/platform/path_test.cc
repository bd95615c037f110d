#include "platform/path.h"

#include <filesystem>
#include <string>

#include "testutil.h"

namespace vorn::platform {
namespace {

using testing::InDirectory;
using testing::TempDir;
using testing::write_file;

TEST(CanonicalPathTest, SpellingsOfOneFileAgree) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "sub");
  write_file(dir.file("sub/f.db"), {});
  auto want = canonical_path(dir.file("sub/f.db"));
  ASSERT_TRUE(want) << want.error().message();
  const std::string spellings[] = {
      dir.file("sub/./f.db"),
      dir.file("sub/../sub/f.db"),
      dir.file("sub//f.db"),
      *want,  // the canonical form is a fixed point
  };
  for (const std::string& s : spellings) {
    SCOPED_TRACE(s);
    auto got = canonical_path(s);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, *want);
  }
  InDirectory in(dir.path() / "sub");
  EXPECT_EQ(*canonical_path("f.db"), *want);
  EXPECT_EQ(*canonical_path("./f.db"), *want);
}

TEST(CanonicalPathTest, MissingPathsFail) {
  TempDir dir;
  for (const std::string& p : {std::string(), dir.file("absent"), dir.file("absent/x")}) {
    SCOPED_TRACE(p);
    auto got = canonical_path(p);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::Io);
  }
}

TEST(CanonicalPathTest, CurrentDirectoryJoinedWithANameMatchesTheFileOnceItExists) {
  // A missing file's key is the current directory joined with its name; once the file exists
  // its key comes from resolving it. The two must be the same text.
  TempDir dir;
  InDirectory in(dir.path());
  auto cwd = current_directory();
  ASSERT_TRUE(cwd) << cwd.error().message();
  EXPECT_EQ(*cwd, *canonical_path(dir.path().string()));
  const std::string joined = join_path(*cwd, "later.db");
  write_file(dir.file("later.db"), {});
  EXPECT_EQ(*canonical_path("later.db"), joined);
}

}  // namespace
}  // namespace vorn::platform
