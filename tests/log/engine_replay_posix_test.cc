// The replay of a large log runs on the caller's thread alone: the library starts no threads.
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "log/engine.h"
#include "testutil.h"

namespace vorn {
namespace {

using testing::TempDir;

// The threads of this process, as /proc lists them.
size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Runs `work` while a watcher counts the process's threads over and over; returns the most it
// saw beyond the threads there were before `work` began (the watcher's own included).
template <class Work>
size_t extra_threads_during(Work&& work) {
  std::atomic<bool> done{false};
  std::atomic<size_t> before{0};
  std::atomic<size_t> most{0};
  std::thread watcher([&] {
    before = thread_count();
    while (!done.load()) {
      const size_t n = thread_count();
      if (n > most.load()) most = n;
    }
  });
  while (before.load() == 0) std::this_thread::yield();
  work();
  done = true;
  watcher.join();
  return most.load() > before.load() ? most.load() - before.load() : 0;
}

TEST(ReplayThreadsTest, LargeLogsAreReplayedWithoutHelperThreads) {
  if (!std::filesystem::exists("/proc/self/task")) GTEST_SKIP() << "no /proc/self/task here";
  TempDir dir;
  const std::string path = dir.file("large.db");
  // Distinct keys, so that the index is sized up front and fills large fresh blocks, and more
  // than 8 MiB of them, so that the file is read in many blocks.
  constexpr int kKeys = 300'000;
  {
    auto db = VornDB::with_config(path, DbConfig{});
    ASSERT_TRUE(db) << db.error().message();
    for (int i = 0; i < kKeys; ++i) {
      ASSERT_TRUE((*db)->append("key/" + std::to_string(i), Atom::from_text(std::string(16, 'v'))));
    }
  }
  ASSERT_GE(std::filesystem::file_size(path), uint64_t{12} << 20);

  const size_t before = thread_count();
  // The open replays the whole file.
  std::unique_ptr<VornDB> db;
  EXPECT_EQ(extra_threads_during([&] {
              auto opened = VornDB::with_config(path, DbConfig{});
              ASSERT_TRUE(opened) << opened.error().message();
              db = std::move(*opened);
            }),
            0u);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->keys().size(), static_cast<size_t>(kKeys));

  // A catch-up replays what another object of the process appended: here all of a large log.
  const std::string second = dir.file("second.db");
  auto reader = VornDB::with_config(second, DbConfig{});
  auto writer = VornDB::with_config(second, DbConfig{});
  ASSERT_TRUE(reader && writer);
  for (int i = 0; i < kKeys; ++i) {
    ASSERT_TRUE((*writer)->append("key/" + std::to_string(i), Atom::from_text(std::string(16, 'v'))));
  }
  EXPECT_EQ(extra_threads_during([&] { ASSERT_TRUE((*reader)->refresh()); }), 0u);
  EXPECT_EQ((*reader)->keys().size(), static_cast<size_t>(kKeys));
  EXPECT_EQ(thread_count(), before);
}

}  // namespace
}  // namespace vorn
