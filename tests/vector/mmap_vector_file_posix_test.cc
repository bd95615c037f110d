// Opens of the store file that need POSIX: what stands at the path is not a regular file, and
// creates killed at random moments.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "vector/mmap_vector.h"
#include "testutil.h"

namespace vorn {
namespace {

using testing::TempDir;

constexpr uint16_t kDims = 64;

MmapVectorConfig config_for(uint64_t capacity) {
  MmapVectorConfig c;
  c.dims = kDims;
  c.metric = DistanceMetric::Euclidean;
  c.initial_capacity = capacity;
  return c;
}

// The type bits of what stands at `path` itself (a link is not followed); 0 when nothing does.
mode_t type_at(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & S_IFMT;
}

// Every name in `dir` with the type of what it names.
std::map<std::string, mode_t> listing_of(const TempDir& dir) {
  std::map<std::string, mode_t> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    out[name] = type_at(dir.file(name));
  }
  return out;
}

std::string os_reason(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

TEST(MmapVectorFilePosixTest, WhatIsNotARegularFileIsRefusedAndLeftInPlace) {
  // Each case puts something at the path (or behind the caller's link there); the create fails
  // with Io and every name in the directory keeps what it named. Returns why the system does not
  // let the case be made, or nothing.
  struct Case {
    const char* name;
    std::function<std::string(const TempDir& dir, const std::string& path)> make;
  };
  const Case cases[] = {
      {"FIFO",
       [](const TempDir&, const std::string& path) {
         return ::mkfifo(path.c_str(), 0644) == 0 ? std::string() : os_reason("mkfifo");
       }},
      {"socket",
       [](const TempDir&, const std::string& path) {
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         if (path.size() >= sizeof address.sun_path) return std::string("the path is too long for a socket");
         std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         if (fd < 0) return os_reason("socket");
         const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
         std::string reason = bound ? std::string() : os_reason("bind");
         ::close(fd);
         return reason;
       }},
      {"character device",
       [](const TempDir&, const std::string& path) {
         // The null device's numbers, at the test's own path.
         return ::mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0 ? std::string() : os_reason("mknod");
       }},
      {"link to a FIFO",
       [](const TempDir& dir, const std::string& path) {
         if (::mkfifo(dir.file("pipe").c_str(), 0644) != 0) return os_reason("mkfifo");
         return ::symlink("pipe", path.c_str()) == 0 ? std::string() : os_reason("symlink");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("v.mvec");
    const std::string reason = c.make(dir, path);
    if (!reason.empty()) {
      std::printf("skipped the case \"%s\": %s\n", c.name, reason.c_str());
      continue;
    }
    const std::map<std::string, mode_t> before = listing_of(dir);
    Result<std::unique_ptr<MmapVectorStore>> store = MmapVectorStore::create(path, config_for(16));
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind(), ErrorKind::Io) << store.error().message();
    EXPECT_EQ(listing_of(dir), before);
  }
}

TEST(MmapVectorFilePosixTest, CreateKilledAtAnyMomentLeavesNoFileOrAWholeStore) {
  // A child creates a store and is killed after a random delay spread over the time a create
  // takes. The path then names nothing, or a store of the full pre-sized length that opens
  // without entries; either way a later create succeeds.
  const uint64_t capacity = 20000;
  const uint64_t length = capacity * (4 * kDims + kMmapVectorKeyRoom) + kMmapVectorHeaderSize;
  TempDir dir;
  int64_t took = INT64_MAX;  // the quickest of a few creates, in microseconds
  for (int i = 0; i < 3; ++i) {
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(MmapVectorStore::create(dir.file("timing" + std::to_string(i) + ".mvec"), config_for(capacity)));
    took = std::min<int64_t>(
        took, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count());
  }

  std::mt19937_64 rng(20261215);
  std::uniform_int_distribution<int64_t> delay(0, 2 * took + 1);
  int absent = 0;
  int whole = 0;
  for (int run = 0; run < 40; ++run) {
    const std::string path = dir.file("k" + std::to_string(run) + ".mvec");
    SCOPED_TRACE(path);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      const char go = 1;
      (void)!::write(ready[1], &go, 1);
      Result<std::unique_ptr<MmapVectorStore>> store = MmapVectorStore::create(path, config_for(capacity));
      ::_exit(store ? 0 : 1);
    }
    ::close(ready[1]);
    char go = 0;
    ASSERT_EQ(::read(ready[0], &go, 1), 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);

    if (type_at(path) == 0) {
      ++absent;
    } else {
      ++whole;
      ASSERT_EQ(type_at(path), S_IFREG);
      EXPECT_EQ(std::filesystem::file_size(path), length);
      MmapVectorFile::Listing listing;
      Result<MmapVectorFile> file = MmapVectorFile::open(path, kDims, DistanceMetric::Euclidean, capacity, &listing);
      ASSERT_TRUE(file) << file.error().message();
      EXPECT_FALSE(file->created());
      EXPECT_TRUE(listing.entries.empty());
      EXPECT_EQ(listing.vector_count, 0u);
      EXPECT_EQ(listing.write_offset, kMmapVectorHeaderSize);
    }
    Result<std::unique_ptr<MmapVectorStore>> again = MmapVectorStore::create(path, config_for(capacity));
    ASSERT_TRUE(again) << again.error().message();
    ASSERT_TRUE((*again)->insert("k", std::vector<float>(kDims, 1.0f)));
  }
  std::printf("a create takes %lld us here; killed creates left %d paths empty and %d whole stores\n",
              static_cast<long long>(took), absent, whole);
}

}  // namespace
}  // namespace vorn
