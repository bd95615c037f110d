/*
 * Exercises compaction of a log file. Each live key is rewritten as one absolute entry into a
 * temporary file beside the database; that file then replaces the original and is reopened by the
 * same object. The tests check the temporary file's name, the shape of the rewritten file, and
 * that the object keeps appending at its new end. They also check what is left on disk and in
 * memory when reading, copying, renaming or reopening fails. Failures are forced through named
 * points of set_failure_injection_for_testing, which is cleared before the object is used again.
 */
#include <algorithm>
#include <filesystem>

#include "log/engine.h"
#include "testutil.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::unique_ptr<VornDB> open_db(const std::string& path, DbConfig config = {}) {
  auto db = VornDB::with_config(path, config);
  EXPECT_TRUE(db.has_value()) << db.error().message();
  return std::move(*db);
}

// The temporary name drops only the last extension of the final path component and adds
// .compact.tmp: a.b.c becomes a.b.compact.tmp. A dot inside a directory name, or at the start of
// the file name as in .hidden, is kept.
TEST(CompactTest, TemporaryFileName) {
  const std::pair<const char*, const char*> cases[] = {
    {"data.db", "data.compact.tmp"},
    {"data", "data.compact.tmp"},
    {"a.b.c", "a.b.compact.tmp"},
    {".hidden", ".hidden.compact.tmp"},
    {"/x/y.d/log.db", "/x/y.d/log.compact.tmp"},
    {"dir.v2/data", "dir.v2/data.compact.tmp"},
    {"/x/.d", "/x/.d.compact.tmp"},
#ifdef _WIN32
    // Both separators end a directory name, and each stays as it was written.
    {"dir.v2\\data", "dir.v2\\data.compact.tmp"},
    {"C:\\x.y/z\\log.db", "C:\\x.y/z\\log.compact.tmp"},
    {"\\\\?\\C:\\d.e\\log", "\\\\?\\C:\\d.e\\log.compact.tmp"},
    {"C:log.db", "C:log.compact.tmp"},
#endif
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(compaction_temp_path(path), want) << path;
}

TEST(CompactTest, KeepsOneAbsoluteEntryPerLiveKey) {
  TempDir dir;
  const std::string path = dir.file("data.db");
  auto db = open_db(path);
  ASSERT_TRUE(db->append("a", Atom::from_float(1.0)).has_value());
  ASSERT_TRUE(db->append("a", Atom::from_float(2.0)).has_value());
  ASSERT_TRUE(db->append("b", Atom::from_text("x")).has_value());
  ASSERT_TRUE(db->append("c", Atom::from_int(1)).has_value());
  ASSERT_TRUE(db->delete_key("c").has_value());
  ASSERT_TRUE(db->compact().has_value());

  // Only the latest a and b survive; the overwritten a and the deleted c leave no bytes.
  EXPECT_EQ(read_file(path).size(), 57u);  // a: 28 bytes, b: 29 bytes
  EXPECT_EQ(db->write_offset(), 57u);
  EXPECT_FALSE(fs::exists(dir.file("data.compact.tmp")));
  EXPECT_FALSE(db->exists("c"));
  // After compaction a deleted key has no history at all. Before compaction, a deleted key still
  // lists its past values.
  EXPECT_TRUE(db->get_history("c")->empty());
  EXPECT_EQ(**db->get("a"), Atom::from_float(2.0));
  EXPECT_EQ(*db->get_history("a"), std::vector<Atom>{Atom::from_float(2.0)});
  EXPECT_EQ(**db->get("b"), Atom::from_text("x"));
  auto keys = db->keys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
  // The object goes on appending to the compacted file.
  EXPECT_EQ(*db->append("d", Atom::from_int(4)), 57u);
  // Reopening replays the compacted file followed by the new entry at 57.
  auto reopened = open_db(path);
  EXPECT_EQ(**reopened->get("d"), Atom::from_int(4));
  EXPECT_EQ(**reopened->get("a"), Atom::from_float(2.0));
}

TEST(CompactTest, FoldsDifferencesAndResetsTheFloatBase) {
  TempDir dir;
  const std::string path = dir.file("db");
  auto db = open_db(path, {.enable_delta = true});
  ASSERT_TRUE(db->append("k", Atom::from_float(10.0)).has_value());
  ASSERT_TRUE(db->append("k", Atom::from_float(12.5)).has_value());
  ASSERT_TRUE(db->compact().has_value());
  // With deltas on, 12.5 was stored as a difference of 2.5; compaction writes it in full, so the
  // entry at 0 has no flags.
  auto only = db->read_entry_at(0);
  ASSERT_TRUE(only.has_value());
  EXPECT_EQ(only->flags, 0);
  EXPECT_EQ(only->value, Atom::from_float(12.5));
  // The test expects the next float to be stored in full too, not as a 0.5 difference from 12.5.
  const uint64_t next = *db->append("k", Atom::from_float(13.0));
  EXPECT_EQ(db->read_entry_at(next)->flags, 0);
  EXPECT_EQ(db->read_entry_at(next)->value, Atom::from_float(13.0));
}

TEST(CompactTest, CompressesAsAnAppendWould) {
  TempDir dir;
  const std::string path = dir.file("db");
  const std::string text(200, 'z');
  auto db = open_db(path, {.enable_compression = true});
  ASSERT_TRUE(db->append("t", Atom::from_text(text)).has_value());
  ASSERT_TRUE(db->append("t", Atom::from_text(text + "!")).has_value());
  ASSERT_TRUE(db->compact().has_value());
  // The rewritten 201-byte text carries the compressed flag, as an append of it would.
  EXPECT_EQ(db->read_entry_at(0)->flags, kFlagCompressed);
  EXPECT_EQ(**db->get("t"), Atom::from_text(text + "!"));
}

TEST(CompactTest, OnlyDeletedKeysLeaveAnEmptyFile) {
  TempDir dir;
  const std::string path = dir.file("db");
  auto db = open_db(path);
  ASSERT_TRUE(db->append("k", Atom::from_int(1)).has_value());
  ASSERT_TRUE(db->delete_key("k").has_value());
  ASSERT_TRUE(db->compact().has_value());
  EXPECT_EQ(read_file(path).size(), 0u);
  EXPECT_TRUE(db->keys().empty());
  // With nothing left, the next write starts at offset 0.
  EXPECT_EQ(*db->append("k", Atom::from_int(2)), 0u);
}

TEST(CompactTest, StaleTemporaryFileIsReused) {
  TempDir dir;
  const std::string path = dir.file("data.db");
  // A leftover 1000-byte temporary file must be overwritten, not appended to: the result is one
  // 28-byte entry, and reopening prints no warning on stderr.
  write_file(dir.file("data.compact.tmp"), std::vector<uint8_t>(1000, 0xAB));
  auto db = open_db(path);
  ASSERT_TRUE(db->append("k", Atom::from_int(1)).has_value());
  ASSERT_TRUE(db->compact().has_value());
  EXPECT_FALSE(fs::exists(dir.file("data.compact.tmp")));
  EXPECT_EQ(read_file(path).size(), 28u);
  ::testing::internal::CaptureStderr();
  auto reopened = open_db(path);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(**reopened->get("k"), Atom::from_int(1));
}

TEST(CompactTest, ReadErrorLeavesTheDatabaseAsItWas) {
  TempDir dir;
  const std::string path = dir.file("db");
  auto db = open_db(path);
  ASSERT_TRUE(db->append("k", Atom::from_int(1)).has_value());
  const auto before = read_file(path);
  // Damage the value of the only entry: variant index 9.
  auto damaged = before;
  // Offset 16 lies inside the only 28-byte entry; compaction must read it back and fail with a
  // serialization error.
  damaged[16] = 9;
  write_file(path, damaged);
  auto st = db->compact();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind(), ErrorKind::Serialization);
  // The failed compaction neither rewrites the file nor drops k from the in-memory index.
  EXPECT_EQ(read_file(path), damaged);
  EXPECT_TRUE(db->exists("k"));
  // The partial copy does not stay behind.
  EXPECT_FALSE(fs::exists(dir.file("db.compact.tmp")));
}

TEST(CompactTest, FailedCopyRemovesTheTemporaryFile) {
  TempDir dir;
  const std::string path = dir.file("data.db");
  auto db = open_db(path);
  ASSERT_TRUE(db->append("k", Atom::from_int(1)).has_value());
  ASSERT_TRUE(db->append("k", Atom::from_int(2)).has_value());
  const auto before = read_file(path);
  // Failing at compact_write stops the copy into the temporary file; the original file, both
  // history entries and the append position are untouched.
  db->set_failure_injection_for_testing([](std::string_view point) { return point == "compact_write"; });
  auto st = db->compact();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind(), ErrorKind::Io);
  db->set_failure_injection_for_testing(nullptr);
  EXPECT_FALSE(fs::exists(dir.file("data.compact.tmp")));
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(db->get_history("k")->size(), 2u);
  // The next append lands at the old end of file, so the object still writes to the original.
  EXPECT_EQ(*db->append("k", Atom::from_int(3)), before.size());
}

// Compaction works on the file the database was opened on, whatever the current directory is
// later.
TEST(CompactTest, RelativePathSurvivesADirectoryChange) {
  TempDir dir;
  TempDir elsewhere;
  fs::create_directories(dir.path() / "real");
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir.path());
  std::unique_ptr<VornDB> db = open_db("real/store.db");
  fs::current_path(elsewhere.path());
  ASSERT_TRUE(db->append("k", Atom::from_int(1)).has_value());
  ASSERT_TRUE(db->append("k", Atom::from_int(2)).has_value());
  auto st = db->compact();
  fs::current_path(old_cwd);
  ASSERT_TRUE(st.has_value()) << st.error().message();

  // The stored path stays as given, relative, yet compaction resolved it against the directory the
  // database was opened in.
  EXPECT_EQ(db->path(), "real/store.db");
  EXPECT_EQ(read_file(dir.file("real/store.db")).size(), 28u);
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  EXPECT_FALSE(fs::exists(dir.path() / "real" / "store.compact.tmp"));
  ASSERT_TRUE(db->append("k", Atom::from_int(3)).has_value());
  db.reset();
  EXPECT_EQ(**open_db(dir.file("real/store.db"))->get("k"), Atom::from_int(3));
}

// A failed rename leaves the old file in place and the object working on it; when even the old
// file cannot be opened again, the object refuses everything.
TEST(CompactTest, FailedRenameKeepsTheOldFile) {
  TempDir dir;
  const std::string path = dir.file("data.db");
  auto db = open_db(path);
  ASSERT_TRUE(db->append("k", Atom::from_int(1)).has_value());
  ASSERT_TRUE(db->append("k", Atom::from_int(2)).has_value());
  const auto before = read_file(path);
  // With only the rename failing, the temporary file is removed and the old file keeps serving
  // reads and appends.
  db->set_failure_injection_for_testing([](std::string_view point) { return point == "compact_rename"; });
  auto st = db->compact();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind(), ErrorKind::Io);
  db->set_failure_injection_for_testing(nullptr);

  EXPECT_EQ(read_file(path), before);
  EXPECT_FALSE(fs::exists(dir.file("data.compact.tmp")));
  EXPECT_EQ(**db->get("k"), Atom::from_int(2));
  EXPECT_EQ(db->get_history("k")->size(), 2u);
  EXPECT_EQ(*db->append("k", Atom::from_int(3)), before.size());
  EXPECT_EQ(**db->get("k"), Atom::from_int(3));
  // Once the failure is cleared, compaction succeeds and leaves one 28-byte entry holding 3.
  ASSERT_TRUE(db->compact().has_value());
  EXPECT_EQ(read_file(path).size(), 28u);

  // When the rename fails and reopening the old file fails too, the object answers Io to reads and
  // appends. The file on disk keeps the value 3 for a fresh open.
  db->set_failure_injection_for_testing(
      [](std::string_view point) { return point == "compact_rename" || point == "compact_reopen"; });
  ASSERT_FALSE(db->compact().has_value());
  db->set_failure_injection_for_testing(nullptr);
  EXPECT_EQ(db->get("k").error().kind(), ErrorKind::Io);
  EXPECT_EQ(db->append("k", Atom::from_int(4)).error().kind(), ErrorKind::Io);
  EXPECT_EQ(read_file(path).size(), 28u);
  EXPECT_EQ(**open_db(path)->get("k"), Atom::from_int(3));
}

TEST(CompactTest, FailedReopenDetachesTheObject) {
  TempDir dir;
  const std::string path = dir.file("db");
  auto db = open_db(path);
  ASSERT_TRUE(db->append("k", Atom::from_int(1)).has_value());
  ASSERT_TRUE(db->append("k", Atom::from_int(2)).has_value());
  // Failing only at compact_reopen happens after the compacted file has replaced the original,
  // which is why the file below is 28 bytes while the object is cut off.
  db->set_failure_injection_for_testing([](std::string_view point) { return point == "compact_reopen"; });
  auto st = db->compact();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind(), ErrorKind::Io);
  db->set_failure_injection_for_testing(nullptr);

  // Nothing reaches the old, unlinked file any more.
  EXPECT_EQ(db->append("k", Atom::from_int(3)).error().kind(), ErrorKind::Io);
  EXPECT_EQ(db->delete_key("k").error().kind(), ErrorKind::Io);
  EXPECT_EQ(db->append_floats_batch("k", {1.0}).error().kind(), ErrorKind::Io);
  EXPECT_EQ(db->get("k").error().kind(), ErrorKind::Io);
  EXPECT_EQ(db->get_history("k").error().kind(), ErrorKind::Io);
  EXPECT_EQ(db->compact().error().kind(), ErrorKind::Io);
  EXPECT_EQ(db->sync_all().error().kind(), ErrorKind::Io);
  // exists answers false rather than reporting an error.
  EXPECT_FALSE(db->exists("k"));

  // The compacted file is in place; opening it again brings the database back.
  EXPECT_EQ(read_file(path).size(), 28u);
  EXPECT_EQ(**open_db(path)->get("k"), Atom::from_int(2));
}

}  // namespace
}  // namespace vorn
