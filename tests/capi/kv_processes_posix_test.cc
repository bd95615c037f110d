// Logs that other processes append to, and a float batch cut short by a file-size limit, driven
// through the public header. Each child is a real process (fork) that appends and exits.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "posix_testutil.h"
#include "testutil.h"
#include "vorndb/vorndb.h"

namespace {

using vorn::testing::FileSizeLimit;
using vorn::testing::in_child;
using vorn::testing::TempDir;

std::optional<double> float_at(const std::string& path, const char* key) {
  double value = 0;
  if (VORN_get_float(path.c_str(), key, &value) != 1) return std::nullopt;
  return value;
}

std::vector<double> history_of(const std::string& path, const char* key) {
  size_t len = 0;
  double* values = VORN_get_history_tensor(path.c_str(), key, &len);
  std::vector<double> out(values, values + len);
  VORN_free_tensor(values, len);
  return out;
}

uint64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Entries of a Float under a key of n bytes take 15 + n + 12 bytes.
constexpr int64_t entry_of(int64_t key_bytes) { return 15 + key_bytes + 12; }

// The child appends "child" = 2 after the parent's "a" = 1 (which ends at 28), through a
// database of its own or the one it inherited; the parent's next append must land after it.
TEST(KvProcessesTest, AnAppendAfterAnotherProcesssLandsAtTheEndAndSeesItsEntries) {
  struct Case {
    const char* name;
    bool fresh_open;
  };
  for (const Case& c : {Case{"fresh open", true}, Case{"inherited database", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("db.log");
    ASSERT_EQ(VORN_open_with_config(path.c_str(), 0), 1);
    ASSERT_EQ(VORN_put_float(path.c_str(), "a", 1.0), 0);
    ASSERT_EQ(in_child([&] {
                if (c.fresh_open && (VORN_close(path.c_str()) != 1 || VORN_open_with_config(path.c_str(), 0) != 1)) {
                  return 1;
                }
                if (VORN_put_float(path.c_str(), "child", 2.0) != entry_of(1)) return 2;
                return VORN_close(path.c_str()) == 1 ? 0 : 3;
              }),
              0);

    EXPECT_EQ(VORN_put_float(path.c_str(), "b", 3.0), entry_of(1) + entry_of(5));
    // The child's entry was indexed before the append answered.
    EXPECT_EQ(float_at(path, "child"), 2.0);
    EXPECT_EQ(VORN_put_float(path.c_str(), "child", 4.0), 2 * entry_of(1) + entry_of(5));
    EXPECT_EQ(history_of(path, "child"), (std::vector<double>{2.0, 4.0}));

    ASSERT_EQ(VORN_close(path.c_str()), 1);
    ASSERT_EQ(VORN_open(path.c_str()), 1);
    EXPECT_EQ(float_at(path, "a"), 1.0);
    EXPECT_EQ(float_at(path, "b"), 3.0);
    EXPECT_EQ(history_of(path, "child"), (std::vector<double>{2.0, 4.0}));
    EXPECT_EQ(file_size(path), static_cast<uint64_t>(2 * entry_of(1) + 2 * entry_of(5)));
    EXPECT_EQ(VORN_close(path.c_str()), 1);
  }
}

// A second name of a file the process already holds (a hard link is another database of the
// family) opens what is in the file now, another process's appends included; the database
// already open learns of them too.
TEST(KvProcessesTest, OpeningAHeldFileAgainReplaysItToItsRealEnd) {
  TempDir dir;
  const std::string path = dir.file("db.log");
  const std::string link = dir.file("link.log");
  ASSERT_EQ(VORN_open_with_config(path.c_str(), 0), 1);
  ASSERT_EQ(VORN_put_float(path.c_str(), "a", 1.0), 0);
  std::filesystem::create_hard_link(path, link);
  ASSERT_EQ(in_child([&] {
              if (VORN_close(path.c_str()) != 1 || VORN_open_with_config(path.c_str(), 0) != 1) return 1;
              if (VORN_put_float(path.c_str(), "child", 2.0) != entry_of(1)) return 2;
              return VORN_close(path.c_str()) == 1 ? 0 : 3;
            }),
            0);

  ASSERT_EQ(VORN_open_with_config(link.c_str(), 0), 1);
  EXPECT_EQ(float_at(link, "child"), 2.0);
  EXPECT_EQ(VORN_put_float(link.c_str(), "b", 3.0), entry_of(1) + entry_of(5));
  EXPECT_EQ(float_at(path, "child"), 2.0);
  EXPECT_EQ(float_at(path, "b"), 3.0);
  EXPECT_EQ(VORN_close(link.c_str()), 1);
  ASSERT_EQ(VORN_close(path.c_str()), 1);

  ASSERT_EQ(VORN_open(path.c_str()), 1);
  EXPECT_EQ(float_at(path, "a"), 1.0);
  EXPECT_EQ(float_at(path, "child"), 2.0);
  EXPECT_EQ(float_at(path, "b"), 3.0);
  EXPECT_EQ(VORN_close(path.c_str()), 1);
}

// Room for 100 entries and part of the 101st: the batch fails with the family's failure code,
// the 100 values before the limit stay (in the file and the maps), the partial entry is cut,
// and the log takes appends again once there is room.
TEST(KvProcessesTest, AFloatBatchCutByAFullDiskKeepsTheValuesWrittenBeforeIt) {
  TempDir dir;
  const std::string path = dir.file("db.log");
  ASSERT_EQ(VORN_open_with_config(path.c_str(), 0), 1);
  ASSERT_EQ(VORN_put_float(path.c_str(), "x", 0.5), 0);
  std::vector<double> values(1000);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i);
  int64_t written = 0;
  {
    FileSizeLimit limit(static_cast<rlim_t>(entry_of(1) * 101 + 10));
    written = VORN_put_floats_batch(path.c_str(), "k", values.data(), values.size());
  }
  EXPECT_EQ(written, 0);
  const std::vector<double> kept(values.begin(), values.begin() + 100);
  EXPECT_EQ(history_of(path, "k"), kept);
  EXPECT_EQ(float_at(path, "k"), 99.0);
  EXPECT_EQ(file_size(path), static_cast<uint64_t>(entry_of(1) * 101));

  EXPECT_EQ(VORN_put_float(path.c_str(), "k", 1000.0), entry_of(1) * 101);
  ASSERT_EQ(VORN_close(path.c_str()), 1);
  ASSERT_EQ(VORN_open(path.c_str()), 1);
  std::vector<double> all = kept;
  all.push_back(1000.0);
  EXPECT_EQ(history_of(path, "k"), all);
  EXPECT_EQ(float_at(path, "x"), 0.5);
  EXPECT_EQ(VORN_close(path.c_str()), 1);
}

}  // namespace
