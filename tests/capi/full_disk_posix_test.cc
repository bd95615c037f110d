// The memory-mapped store and the gravity-well index on a full disk: a small tmpfs filled to the
// last page. Growth reserves its blocks first, so a full disk fails the call with the family's
// code instead of faulting a later store through the mapping, and the object keeps working.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "testutil.h"
#include "vorndb/vorndb.h"

namespace {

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

}  // namespace
