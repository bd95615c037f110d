// The feature-store exports, driven through the public header as a host does.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ml/registry_bytes.h"
#include "testutil.h"
#include "vorndb/vorndb.h"

namespace {

using vorn::testing::TempDir;

// A store registered under `name` in `dir` for the test's lifetime.
class OpenStore {
 public:
  // Registers the store through VORN_fs_new and records a failure with EXPECT, so the test goes
  // on; the object still holds the path that every later call is keyed by.
  OpenStore(const TempDir& dir, const std::string& name) : path_(dir.file(name)) { EXPECT_EQ(VORN_fs_new(c()), 1); }
  // The close's code is ignored, so a store that never opened (close gives 0) does not fail the
  // test a second time.
  ~OpenStore() { VORN_fs_close(c()); }
  // The pointer is path_'s own buffer, valid only while this object lives.
  const char* c() const { return path_.c_str(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Argument checks come before any lookup: a null pointer or the text in `bad`, in any argument
// position, gives -2 whether or not a store is open under the path.
TEST(FsExportsTest, ArgumentCodesComeFirst) {
  TempDir dir;
  const std::string never = dir.file("never.db");
  const char* p = never.c_str();
  const char* bad = "\xc3\x28";
  double v = 0;
  EXPECT_EQ(VORN_fs_new(nullptr), -2);
  EXPECT_EQ(VORN_fs_new(bad), -2);
  EXPECT_EQ(VORN_fs_flush(nullptr), -2);
  EXPECT_EQ(VORN_fs_close(bad), -2);
  EXPECT_EQ(VORN_fs_ingest_float(p, nullptr, "e", "f", 1, 1), -2);
  EXPECT_EQ(VORN_fs_ingest_float(p, "g", bad, "f", 1, 1), -2);
  EXPECT_EQ(VORN_fs_ingest_int(p, "g", "e", nullptr, 1, 1), -2);
  EXPECT_EQ(VORN_fs_ingest_int(nullptr, "g", "e", "f", 1, 1), -2);
  // A NULL out_value is a bad argument even when nothing is open under the path.
  EXPECT_EQ(VORN_fs_serve_float(p, "g", "e", "f", nullptr), -2);
  EXPECT_EQ(VORN_fs_get_at_timestamp(p, "g", "e", "f", 1, nullptr), -2);
  EXPECT_EQ(VORN_fs_get_at_version(p, "g", "e", "f", 0, nullptr), -2);
  EXPECT_EQ(VORN_fs_serve_float(p, "g", "e", bad, &v), -2);

  // Not open: 0 from every export, and no file appears.
  EXPECT_EQ(VORN_fs_ingest_float(p, "g", "e", "f", 1.5, 10), 0);
  EXPECT_EQ(VORN_fs_ingest_int(p, "g", "e", "f", 1, 10), 0);
  EXPECT_EQ(VORN_fs_serve_float(p, "g", "e", "f", &v), 0);
  EXPECT_EQ(VORN_fs_get_at_timestamp(p, "g", "e", "f", 10, &v), 0);
  EXPECT_EQ(VORN_fs_get_at_version(p, "g", "e", "f", 0, &v), 0);
  EXPECT_EQ(VORN_fs_flush(p), 0);
  EXPECT_EQ(VORN_fs_close(p), 0);
  // Checked through vorn::testing::fs_path(never): none of the failed calls above left that file
  // behind.
  EXPECT_FALSE(std::filesystem::exists(vorn::testing::fs_path(never)));
  EXPECT_EQ(v, 0);

  // A log that cannot be opened (its directory is missing) registers nothing.
  const std::string missing = dir.file("no/such/dir/fs.db");
  // VORN_fs_new gives 0 when the log cannot be opened, and the flush that follows gives 0 too,
  // which shows nothing was registered under that text.
  EXPECT_EQ(VORN_fs_new(missing.c_str()), 0);
  EXPECT_EQ(VORN_fs_flush(missing.c_str()), 0);
}

TEST(FsExportsTest, IngestServeAndTimeReads) {
  TempDir dir;
  OpenStore store(dir, "fs.db");
  const char* p = store.c();
  ASSERT_EQ(VORN_fs_ingest_float(p, "g", "e", "x", 1.5, 10), 1);
  double v = 0;
  ASSERT_EQ(VORN_fs_serve_float(p, "g", "e", "x", &v), 1);
  EXPECT_EQ(v, 1.5);
  struct Case {
    uint64_t t;
    int32_t code;
  };
  // The only write is at timestamp 10. Reading at 9 comes before it, so the code is 0 and v stays
  // -1. Reading at 10, 11 or UINT64_MAX finds the write and gives 1.5. v is reset each round so
  // that a value left from the last case cannot pass.
  for (const Case& c : {Case{9, 0}, Case{10, 1}, Case{11, 1}, Case{UINT64_MAX, 1}}) {
    SCOPED_TRACE(c.t);
    v = -1;
    EXPECT_EQ(VORN_fs_get_at_timestamp(p, "g", "e", "x", c.t, &v), c.code);
    EXPECT_EQ(v, c.code == 1 ? 1.5 : -1);
  }

  // Integers are never read back as floats; *out_value stays as it was.
  ASSERT_EQ(VORN_fs_ingest_int(p, "g", "e", "n", 7, 10), 1);
  v = -1;
  EXPECT_EQ(VORN_fs_serve_float(p, "g", "e", "n", &v), 0);
  EXPECT_EQ(VORN_fs_get_at_timestamp(p, "g", "e", "n", 10, &v), 0);
  EXPECT_EQ(VORN_fs_get_at_version(p, "g", "e", "n", 0, &v), 0);
  EXPECT_EQ(v, -1);
  // A feature never written, with no registry installed, has no default to serve, so the read
  // gives 0.
  EXPECT_EQ(VORN_fs_serve_float(p, "g", "e", "never", &v), 0);  // default Null
  EXPECT_EQ(VORN_fs_flush(p), 1);

  // A second open of the same text leaves the store and its memory alone.
  EXPECT_EQ(VORN_fs_new(p), 1);
  EXPECT_EQ(VORN_fs_serve_float(p, "g", "e", "x", &v), 1);
  EXPECT_EQ(v, 1.5);
}

TEST(FsExportsTest, Versions) {
  TempDir dir;
  OpenStore store(dir, "fs.db");
  const char* p = store.c();
  // The writes arrive out of time order (30, 10, 20), and each value equals its timestamp, so the
  // value read shows which write a version picked.
  for (uint64_t t : {30, 10, 20}) ASSERT_EQ(VORN_fs_ingest_float(p, "g", "e", "f", static_cast<double>(t), t), 1);
  struct Case {
    int64_t version;
    double want;  // 0: code 0
  };
  // Positive versions count from the oldest timestamp (1→10, 2→20, 3→30). Versions 0 and -1 give
  // the newest (30), and -2 and -3 step back (20, 10). Version 4, version -4 and both int64
  // extremes fall outside the three writes: they give code 0, marked by want 0, and leave v at -1.
  const Case cases[] = {{1, 10},  {2, 20},  {3, 30},         {4, 0},         {0, 30}, {-1, 30},
                        {-2, 20}, {-3, 10}, {-4, 0},         {INT64_MAX, 0}, {INT64_MIN, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    double v = -1;
    EXPECT_EQ(VORN_fs_get_at_version(p, "g", "e", "f", c.version, &v), c.want == 0 ? 0 : 1);
    EXPECT_EQ(v, c.want == 0 ? -1 : c.want);
  }
}

TEST(FsExportsTest, CloseAndReopenStartEmpty) {
  TempDir dir;
  const std::string path = dir.file("fs.db");
  const char* p = path.c_str();
  ASSERT_EQ(VORN_fs_new(p), 1);
  ASSERT_EQ(VORN_fs_ingest_float(p, "g", "e", "f", 2.5, 10), 1);
  EXPECT_EQ(VORN_fs_close(p), 1);
  double v = -1;
  EXPECT_EQ(VORN_fs_serve_float(p, "g", "e", "f", &v), 0);
  EXPECT_EQ(VORN_fs_ingest_float(p, "g", "e", "f", 2.5, 10), 0);
  EXPECT_EQ(VORN_fs_close(p), 0);

  // The log holds the value; the reopened store's memory does not.
  ASSERT_EQ(VORN_fs_new(p), 1);
  EXPECT_EQ(VORN_fs_serve_float(p, "g", "e", "f", &v), 0);
  EXPECT_EQ(VORN_fs_get_at_timestamp(p, "g", "e", "f", 10, &v), 0);
  EXPECT_EQ(VORN_fs_get_at_version(p, "g", "e", "f", 0, &v), 0);
  EXPECT_EQ(v, -1);
  EXPECT_EQ(VORN_fs_close(p), 1);
  // The log is an ordinary key-value database: the feature sits under "__fs/g/e/f" as 28 bytes,
  // which are freed with VORN_free_bytes and that length.
  ASSERT_EQ(VORN_open(p), 1);
  EXPECT_EQ(VORN_exists(p, "__fs/g/e/f"), 1);
  size_t len = 0;
  uint8_t* bytes = VORN_get_bytes(p, "__fs/g/e/f", &len);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(len, 28u);
  VORN_free_bytes(bytes, len);
  EXPECT_EQ(VORN_close(p), 1);
}

TEST(FsExportsTest, SchemaInstalledThroughTheKeyValueFamily) {
  using vorn::testing::ColumnBytes;
  using vorn::testing::ConstraintsBytes;
  TempDir dir;
  const std::string path = dir.file("fs.db");
  const char* p = path.c_str();
  // The registry is written under "__fs_registry" through the key-value exports and the database
  // is closed before OpenStore, so VORN_fs_new sees the schema when it opens: score is type 0 with
  // default 0.25 and range 0 to 1, count is type 1.
  const std::vector<uint8_t> registry = vorn::testing::registry_bytes(
      {{"users", vorn::testing::schema_bytes(
                     "users_v1", {{.name = "score", .dtype = vorn::testing::plain_type(0),
                                   .default_value = vorn::testing::float_value(0.25),
                                   .constraints = ConstraintsBytes{.min = 0, .max = 1}},
                                  {.name = "count", .dtype = vorn::testing::plain_type(1)}})}});
  ASSERT_EQ(VORN_open(p), 1);
  ASSERT_GE(VORN_put_bytes(p, "__fs_registry", registry.data(), registry.size()), 0);
  ASSERT_EQ(VORN_close(p), 1);

  OpenStore store(dir, "fs.db");
  double v = -1;
  // An unwritten score serves the schema's default, 0.25, with code 1.
  EXPECT_EQ(VORN_fs_serve_float(p, "users", "u1", "score", &v), 1);  // the default
  EXPECT_EQ(v, 0.25);
  EXPECT_EQ(VORN_fs_ingest_float(p, "users", "u1", "score", 1.5, 1), 0);    // above the maximum
  EXPECT_EQ(VORN_fs_ingest_float(p, "users", "u1", "unknown", 1.0, 1), 0);  // not in the schema
  EXPECT_EQ(VORN_fs_ingest_float(p, "users", "u1", "count", 1.0, 1), 0);    // not an Int64
  EXPECT_EQ(VORN_fs_ingest_int(p, "users", "u1", "count", 3, 1), 1);
  EXPECT_EQ(VORN_fs_ingest_float(p, "users", "u1", "score", 0.75, 1), 1);
  EXPECT_EQ(VORN_fs_serve_float(p, "users", "u1", "score", &v), 1);
  EXPECT_EQ(v, 0.75);
  // The group "other" has no entry in the registry, so nothing constrains what it ingests.
  EXPECT_EQ(VORN_fs_ingest_float(p, "other", "u1", "score", 7.0, 1), 1);  // no schema for the group
}

}  // namespace
