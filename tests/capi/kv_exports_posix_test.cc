// Database names through symbolic links, driven through the public header.
#include <filesystem>
#include <string>

#include "testutil.h"
#include "vorndb/vorndb.h"

namespace {

namespace fs = std::filesystem;
using vorn::testing::InDirectory;
using vorn::testing::TempDir;

// The name of the database a path reaches now: the text stored under "name" there, "" when none
// is open under the path's key.
std::string name_at(const std::string& path) {
  size_t len = 0;
  char* got = VORN_get_text(path.c_str(), "name", &len);
  if (got == nullptr) return "";
  std::string out(got, len);
  VORN_free_text(got, len);
  return out;
}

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

// Repeated calls on one unchanged path are served from the resolution the library keeps; every
// change on the way must still move the name to the database it now reaches: a directory on the
// way renamed and a link put in its place, the file replaced, a hard link, and a relative name
// after the working directory changed.
TEST(KvPathTest, ChangesOnTheWayBetweenCallsMoveTheName) {
  TempDir dir;
  fs::create_directories(dir.path() / "a");
  fs::create_directories(dir.path() / "b");
  const std::string in_a = dir.file("a/db.log"), in_b = dir.file("b/db.log");
  ASSERT_EQ(VORN_open(in_a.c_str()), 1);
  ASSERT_EQ(VORN_open(in_b.c_str()), 1);
  ASSERT_EQ(VORN_put_text(in_a.c_str(), "name", "a"), 0);
  ASSERT_EQ(VORN_put_text(in_b.c_str(), "name", "b"), 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(name_at(in_a), "a");

  // "a" renamed to "c" and replaced by a link to "b": the path now reaches b's database.
  fs::rename(dir.path() / "a", dir.path() / "c");
  fs::create_directory_symlink(dir.path() / "b", dir.path() / "a");
  EXPECT_EQ(name_at(in_a), "b");
  EXPECT_EQ(VORN_exists(dir.file("c/db.log").c_str(), "name"), -1);  // a's database is keyed by its old path

  // "a" a directory again, holding a file no one opened: not open.
  fs::remove(dir.path() / "a");
  fs::create_directories(dir.path() / "a");
  EXPECT_EQ(VORN_exists(in_a.c_str(), "name"), 1);  // the key text of a's database again
  fs::rename(dir.path() / "c/db.log", dir.path() / "a/db.log");
  EXPECT_EQ(name_at(in_a), "a");

  // A hard link is a name of its own.
  fs::create_hard_link(in_b, dir.path() / "b/hard.log");
  EXPECT_EQ(VORN_exists(dir.file("b/hard.log").c_str(), "name"), -1);
  EXPECT_EQ(name_at(in_b), "b");

  // A relative name follows the working directory.
  {
    InDirectory here(dir.path() / "a");
    EXPECT_EQ(name_at("db.log"), "a");
    EXPECT_EQ(name_at("db.log"), "a");
    fs::current_path(dir.path() / "b");
    EXPECT_EQ(name_at("db.log"), "b");
  }
  EXPECT_EQ(VORN_close(in_a.c_str()), 1);
  EXPECT_EQ(VORN_close(in_b.c_str()), 1);
}

}  // namespace
