// Compaction through a symbolic link: the file the link points to is replaced, not the link.
#include <filesystem>

#include "log/engine.h"
#include "testutil.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

TEST(CompactTest, LinkSurvivesADirectoryChange) {
  TempDir dir;
  TempDir elsewhere;
  fs::create_directories(dir.path() / "real");
  fs::create_symlink(dir.path() / "real" / "store.db", dir.path() / "link.db");
  const fs::path old_cwd = fs::current_path();
  // The database is opened by a relative name while the current directory is dir. The directory
  // then moves away before compaction, so the name must not be resolved again against the later
  // current directory.
  fs::current_path(dir.path());
  auto opened = VornDB::with_config(std::string("link.db"), DbConfig{});
  fs::current_path(elsewhere.path());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  std::unique_ptr<VornDB> db = std::move(*opened);
  ASSERT_TRUE(db->append("k", Atom::from_int(1)).has_value());
  ASSERT_TRUE(db->append("k", Atom::from_int(2)).has_value());
  auto st = db->compact();
  fs::current_path(old_cwd);
  ASSERT_TRUE(st.has_value()) << st.error().message();

  EXPECT_EQ(db->path(), "link.db");
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link.db"));
  // Compaction rewrote the link's target to one 28-byte entry, the last value of k, and left the
  // link itself in place.
  EXPECT_EQ(read_file(dir.file("real/store.db")).size(), 28u);
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  EXPECT_FALSE(fs::exists(dir.path() / "link.compact.tmp"));
  EXPECT_FALSE(fs::exists(dir.path() / "real" / "store.compact.tmp"));
  ASSERT_TRUE(db->append("k", Atom::from_int(3)).has_value());
  // Reopening through the link sees the value appended after compaction, so the object went on
  // writing to the new target file.
  auto again = VornDB::with_config(dir.file("link.db"), DbConfig{});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(**(*again)->get("k"), Atom::from_int(3));
}

}  // namespace
}  // namespace vorn
