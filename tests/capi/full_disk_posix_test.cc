// The memory-mapped store and the gravity-well index when growth fails: on a full disk (a small
// tmpfs filled to the last page) and without address space for the grown mapping. Growth reserves
// its blocks first and maps the grown file before it lets the old mapping go, so the call fails
// with the family's code instead of faulting a later store, and the object keeps working.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "posix_testutil.h"
#include "testutil.h"
#include "vorndb/vorndb.h"

namespace {

using vorn::testing::in_child;
using vorn::testing::TempDir;

constexpr uint16_t kDims = 64;

// A tmpfs of `size` mounted inside a scratch directory for the test's lifetime (root only).
class SmallDisk {
 public:
  SmallDisk(const TempDir& dir, const char* size) : root_(dir.file("disk")) {
    ::mkdir(root_.c_str(), 0700);
    const std::string options = std::string("size=") + size;
    if (::mount("tmpfs", root_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      reason_ = std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(root_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& reason() const { return reason_; }
  std::string file(const std::string& name) const { return root_ + "/" + name; }

  // Takes every free page.
  void fill() {
    const int fd = ::open(file("filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::vector<char> zeros(4096, 0);
    while (::write(fd, zeros.data(), zeros.size()) > 0) {
    }
    ::close(fd);
  }
  void free_space() { ::unlink(file("filler").c_str()); }

 private:
  std::string root_;
  bool mounted_ = false;
  std::string reason_;
};

#define VORN_SKIP_WITHOUT(disk) \
  if (!(disk).mounted()) GTEST_SKIP() << "cannot mount a small tmpfs: " << (disk).reason()

std::vector<float> unit(size_t i) {
  std::vector<float> v(kDims, 0.0f);
  v[i % kDims] = 1.0f + static_cast<float>(i);
  return v;
}

TEST(FullDiskTest, MmapStoreRefusesWhatDoesNotFitAndKeepsWorking) {
  TempDir dir;
  SmallDisk disk(dir, "4m");
  VORN_SKIP_WITHOUT(disk);
  const std::string path = disk.file("v.mvec");
  ASSERT_EQ(VORN_mmap_vector_store_new(path.c_str(), kDims, 1, 1000), 1);
  disk.fill();

  const std::string other = disk.file("w.mvec");
  EXPECT_EQ(VORN_mmap_vector_store_new(other.c_str(), kDims, 1, 1000), 0);
  EXPECT_FALSE(std::filesystem::exists(other));

  int64_t acknowledged = 0;
  int32_t code = 1;
  for (size_t i = 0; i < 100000 && code == 1; ++i) {
    const std::string key = "k" + std::to_string(i);
    code = VORN_mmap_vector_store_insert(path.c_str(), key.c_str(), unit(i).data(), kDims);
    if (code == 1) ++acknowledged;
  }
  EXPECT_EQ(code, 0);
  EXPECT_GE(acknowledged, 1000);  // the pre-sized room was all usable
  EXPECT_EQ(VORN_mmap_vector_store_len(path.c_str()), acknowledged);
  char* json = nullptr;
  size_t len = 0;
  ASSERT_EQ(VORN_mmap_vector_store_search(path.c_str(), unit(7).data(), kDims, 1, &json, &len), 1);
  EXPECT_STREQ(json, "[{\"key\":\"k7\",\"score\":0.0}]");
  VORN_free_json(json);
  EXPECT_EQ(VORN_mmap_vector_store_flush(path.c_str()), 1);

  disk.free_space();
  EXPECT_EQ(VORN_mmap_vector_store_insert(path.c_str(), "after", unit(0).data(), kDims), 1);
  ASSERT_EQ(VORN_mmap_vector_store_close(path.c_str()), 1);
  ASSERT_EQ(VORN_mmap_vector_store_new(path.c_str(), kDims, 1, 1000), 1);
  EXPECT_EQ(VORN_mmap_vector_store_len(path.c_str()), acknowledged + 1);
  EXPECT_EQ(VORN_mmap_vector_store_close(path.c_str()), 1);
}

TEST(FullDiskTest, GravityWellIndexRefusesWhatDoesNotFitAndKeepsWorking) {
  TempDir dir;
  SmallDisk disk(dir, "4m");
  VORN_SKIP_WITHOUT(disk);
  const std::string path = disk.file("g.gwi");
  ASSERT_EQ(VORN_gwi_new(path.c_str(), kDims, 2, 1, 1000), 1);
  std::vector<float> samples = unit(0);
  const std::vector<float> second = unit(1);
  samples.insert(samples.end(), second.begin(), second.end());
  ASSERT_EQ(VORN_gwi_initialize(path.c_str(), samples.data(), 2, kDims), 1);
  disk.fill();

  const std::string other = disk.file("h.gwi");
  EXPECT_EQ(VORN_gwi_new(other.c_str(), kDims, 2, 1, 1000), 0);
  EXPECT_FALSE(std::filesystem::exists(other));

  int64_t acknowledged = 0;
  int32_t code = 1;
  for (size_t i = 0; i < 100000 && code == 1; ++i) {
    const std::string key = "k" + std::to_string(i);
    code = VORN_gwi_insert(path.c_str(), key.c_str(), unit(i).data(), kDims);
    if (code == 1) ++acknowledged;
  }
  EXPECT_EQ(code, 0);
  EXPECT_GE(acknowledged, 1000);
  EXPECT_EQ(VORN_gwi_len(path.c_str()), acknowledged);
  char* json = nullptr;
  EXPECT_GE(VORN_gwi_search_nprobe(path.c_str(), unit(7).data(), kDims, 1, 2, &json), 1);
  EXPECT_STREQ(json, "[{\"key\":\"k7\",\"score\":0.0}]");
  VORN_free_json(json);
  EXPECT_EQ(VORN_gwi_flush(path.c_str()), 1);

  disk.free_space();
  EXPECT_EQ(VORN_gwi_insert(path.c_str(), "after", unit(0).data(), kDims), 1);
  ASSERT_EQ(VORN_gwi_close(path.c_str()), 1);
  ASSERT_EQ(VORN_gwi_open(path.c_str()), 1);
  EXPECT_EQ(VORN_gwi_len(path.c_str()), acknowledged + 1);
  EXPECT_EQ(VORN_gwi_close(path.c_str()), 1);
}

// Files written sparse (by an older writer, or a sparse copy) have holes the map would store
// into: on a full disk the open is refused rather than faulting a later insert.
TEST(FullDiskTest, SparseFilesAreRefusedWhenTheirHolesCannotBeReserved) {
  TempDir dir;
  SmallDisk disk(dir, "4m");
  VORN_SKIP_WITHOUT(disk);
  const std::string made = dir.file("made.gwi");
  ASSERT_EQ(VORN_gwi_new(made.c_str(), kDims, 2, 1, 2000), 1);
  const std::vector<float> sample = unit(0);
  ASSERT_EQ(VORN_gwi_initialize(made.c_str(), sample.data(), 1, kDims), 1);
  ASSERT_EQ(VORN_gwi_close(made.c_str()), 1);
  const std::vector<uint8_t> bytes = vorn::testing::read_file(made);
  // The same bytes on the small disk, every block beyond the first page a hole.
  const std::string path = disk.file("g.gwi");
  vorn::testing::write_file(path, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4096));
  vorn::testing::truncate_file(path, bytes.size());
  disk.fill();
  EXPECT_EQ(VORN_gwi_open(path.c_str()), 0);
  disk.free_space();
  ASSERT_EQ(VORN_gwi_open(path.c_str()), 1);
  disk.fill();
  for (size_t i = 0; i < 1000; ++i) {
    const std::string key = "k" + std::to_string(i);
    ASSERT_EQ(VORN_gwi_insert(path.c_str(), key.c_str(), unit(i).data(), kDims), 1);
  }
  EXPECT_EQ(VORN_gwi_close(path.c_str()), 1);
}

// Ends the process's address space `headroom` bytes above what it uses now (0: no end).
bool limit_address_space(uint64_t headroom) {
  uint64_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlimit limit{headroom == 0 ? RLIM_INFINITY : pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) + headroom,
                     RLIM_INFINITY};
  return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

#if defined(__SANITIZE_ADDRESS__)
#define VORN_SKIP_UNDER_ASAN() GTEST_SKIP() << "the sanitizer's shadow memory needs an unlimited address space"
#else
#define VORN_SKIP_UNDER_ASAN() (void)0
#endif

// Inserts until one fails, then checks the store still answers, flushes and closes with every
// acknowledged entry: the steps are the child's exit codes.
TEST(FailedGrowthTest, MmapStoreKeepsItsMappingWithoutAddressSpace) {
  VORN_SKIP_UNDER_ASAN();
  TempDir dir;
  const std::string path = dir.file("v.mvec");
  const int step = in_child([&]() -> int {
    if (VORN_mmap_vector_store_new(path.c_str(), kDims, 1, 50000) != 1) return 1;  // 25 MB
    if (!limit_address_space(16 << 20)) return 1;
    // In batches, which leave the graph alone: its automatic build would need memory too.
    constexpr size_t kBatch = 500;
    int32_t code = kBatch;
    for (size_t first = 0; first < 1000000 && code == static_cast<int32_t>(kBatch); first += kBatch) {
      std::vector<std::string> keys;
      std::vector<const char*> texts;
      std::vector<float> rows;
      for (size_t i = first; i < first + kBatch; ++i) {
        keys.push_back("k" + std::to_string(i));
        const std::vector<float> v = unit(i);
        rows.insert(rows.end(), v.begin(), v.end());
      }
      for (const std::string& k : keys) texts.push_back(k.c_str());
      code = VORN_mmap_vector_store_insert_batch(path.c_str(), texts.data(), rows.data(), kDims, kBatch);
    }
    const int64_t acknowledged = VORN_mmap_vector_store_len(path.c_str());
    if (code != 0 || acknowledged < 50000) return 2;
    char* json = nullptr;
    size_t len = 0;
    if (VORN_mmap_vector_store_search(path.c_str(), unit(7).data(), kDims, 1, &json, &len) != 1) return 3;
    const bool found = std::string(json, len) == "[{\"key\":\"k7\",\"score\":0.0}]";
    VORN_free_json(json);
    if (!found) return 4;
    if (VORN_mmap_vector_store_flush(path.c_str()) != 1) return 5;
    if (VORN_mmap_vector_store_close(path.c_str()) != 1) return 6;
    limit_address_space(0);
    if (VORN_mmap_vector_store_new(path.c_str(), kDims, 1, 0) != 1) return 7;
    if (VORN_mmap_vector_store_len(path.c_str()) != acknowledged) return 8;
    return VORN_mmap_vector_store_close(path.c_str()) == 1 ? 0 : 9;
  });
  EXPECT_EQ(step, 0);
}

TEST(FailedGrowthTest, GravityWellIndexKeepsItsMapWithoutAddressSpace) {
  VORN_SKIP_UNDER_ASAN();
  TempDir dir;
  const std::string path = dir.file("g.gwi");
  const int step = in_child([&]() -> int {
    if (VORN_gwi_new(path.c_str(), kDims, 2, 1, 90000) != 1) return 1;  // 25 MB
    const std::vector<float> sample = unit(0);
    if (VORN_gwi_initialize(path.c_str(), sample.data(), 1, kDims) != 1) return 1;
    // Room for the key index and a search over every entry, not for a doubled map.
    if (!limit_address_space(40 << 20)) return 1;
    int64_t acknowledged = 0;
    int32_t code = 1;
    for (size_t i = 0; i < 1000000 && code == 1; ++i) {
      const std::string key = "k" + std::to_string(i);
      code = VORN_gwi_insert(path.c_str(), key.c_str(), unit(i).data(), kDims);
      if (code == 1) ++acknowledged;
    }
    if (code != 0 || acknowledged < 90000) return 2;
    char* json = nullptr;
    if (VORN_gwi_search_nprobe(path.c_str(), unit(7).data(), kDims, 1, 2, &json) != 1) return 3;
    const bool found = std::string(json) == "[{\"key\":\"k7\",\"score\":0.0}]";
    VORN_free_json(json);
    if (!found) return 4;
    if (VORN_gwi_flush(path.c_str()) != 1) return 5;
    limit_address_space(0);
    // The index never lost its map: with address space back, the next insert grows the file.
    if (VORN_gwi_insert(path.c_str(), "after", unit(1).data(), kDims) != 1) return 6;
    if (VORN_gwi_close(path.c_str()) != 1) return 7;
    if (VORN_gwi_open(path.c_str()) != 1) return 8;
    if (VORN_gwi_len(path.c_str()) != acknowledged + 1) return 9;
    return VORN_gwi_close(path.c_str()) == 1 ? 0 : 10;
  });
  EXPECT_EQ(step, 0);
}

}  // namespace
