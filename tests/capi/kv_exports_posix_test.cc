// Database names through symbolic links, driven through the public header.
#include <filesystem>
#include <string>

#include "testutil.h"
#include "vorndb/vorndb.h"

namespace {

namespace fs = std::filesystem;
using vorn::testing::TempDir;

TEST(KvPathTest, LinkNamesTheDatabaseOfItsTarget) {
  TempDir dir;
  const std::string abs = dir.file("db.log");
  ASSERT_EQ(VORN_open_with_config(abs.c_str(), 0), 1);
  fs::create_symlink(abs, dir.path() / "link.log");
  const std::string link = dir.file("link.log");
  ASSERT_EQ(VORN_open(link.c_str()), 1);  // the same database: nothing changes

  ASSERT_EQ(VORN_put_int(abs.c_str(), "n", 1), 0);
  ASSERT_EQ(VORN_put_int(link.c_str(), "n", 2), 28);
  int64_t n = 0;
  EXPECT_EQ(VORN_get_int(abs.c_str(), "n", &n), 1);
  EXPECT_EQ(n, 2);

  // Closing through the link ends the database under both names.
  EXPECT_EQ(VORN_close(link.c_str()), 1);
  EXPECT_EQ(VORN_exists(abs.c_str(), "n"), -1);
  EXPECT_EQ(VORN_close(abs.c_str()), -1);
}

TEST(KvPathTest, RetargetedLinkNamesAnotherDatabase) {
  TempDir dir;
  const std::string a = dir.file("a.log"), b = dir.file("b.log"), link = dir.file("current.log");
  ASSERT_EQ(VORN_open(a.c_str()), 1);
  ASSERT_EQ(VORN_open(b.c_str()), 1);
  ASSERT_EQ(VORN_put_text(a.c_str(), "name", "a"), 0);
  ASSERT_EQ(VORN_put_text(b.c_str(), "name", "b"), 0);
  fs::create_symlink(a, link);
  for (const char* want : {"a", "b"}) {
    SCOPED_TRACE(want);
    size_t len = 0;
    char* got = VORN_get_text(link.c_str(), "name", &len);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, want);
    VORN_free_text(got, len);
    fs::remove(link);
    fs::create_symlink(b, link);
  }
  EXPECT_EQ(VORN_close(a.c_str()), 1);
  EXPECT_EQ(VORN_close(b.c_str()), 1);
}

}  // namespace
