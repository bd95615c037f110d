// Database keys through symbolic links, and names that are not UTF-8.
#include <filesystem>
#include <string>

#include "log/engine_registry.h"
#include "testutil.h"

namespace vorn {
namespace {

using testing::InDirectory;
using testing::TempDir;
namespace fs = std::filesystem;

TEST(CanonicalizePathTest, LinksResolveToTheFileTheyNameNow) {
  TempDir dir;
  testing::write_file(dir.file("a.log"), {});
  testing::write_file(dir.file("b.log"), {});
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "alias");
  const fs::path link = dir.path() / "current.log";
  // current.log is a link to a.log; the last step of the test retargets it to b.log.
  fs::create_symlink(dir.path() / "a.log", link);
  // The relative paths below are read from the temporary directory, entered here.
  InDirectory in(dir.path());

  struct Case {
    const char* name;
    std::string path, want;
  };
  // A missing file under the linked directory takes the link's target as its parent, and the
  // dot-dot case goes through the link before walking back, so it lands in real as well.
  const Case cases[] = {
      {"link to a file", "current.log", dir.file("a.log")},
      {"missing file under a linked directory", "alias/new.log", dir.file("real/new.log")},
      {"dot-dot after a linked directory", "./alias/../real/new.log", dir.file("real/new.log")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> key = canonicalize_path(c.path);
    ASSERT_TRUE(key.has_value()) << key.error().message();
    EXPECT_EQ(*key, c.want);
  }

  // Retargeting the link changes the key.
  fs::remove(link);
  fs::create_symlink(dir.path() / "b.log", link);
  // Read again after retargeting, the key follows the link's new target, so nothing from the first
  // resolution is kept.
  EXPECT_EQ(*canonicalize_path(link.string()), dir.file("b.log"));
}

TEST(CanonicalizePathTest, NonUtf8BytesBecomeReplacementCharacters) {
  TempDir dir;
  // Two bytes that cannot start valid UTF-8; each one becomes the same three-byte sequence in the
  // key.
  const std::string raw = dir.path().string() + "/bad\xFF\xC0name";
  const std::string want = dir.path().string() + "/bad\xEF\xBF\xBD\xEF\xBF\xBDname";
  EXPECT_EQ(*canonicalize_path(raw), want);  // missing file: parent joined with the name
  testing::write_file(raw, {});
  EXPECT_EQ(*canonicalize_path(raw), want);  // existing file: resolved form
}

}  // namespace
}  // namespace vorn
