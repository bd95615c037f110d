// Locks between processes: each test's other process is a real one (fork).
#include "platform/file_lock.h"

#include <poll.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "posix_testutil.h"
#include "testutil.h"

namespace vorn::platform {
namespace {

using vorn::testing::in_child;
using vorn::testing::TempDir;

ProcessLock held(const std::string& path) {
  Result<File> file = File::open(path, OpenMode::ReadWriteCreate);
  EXPECT_TRUE(file.has_value());
  Result<ProcessLock> lock = ProcessLock::on(*file);
  EXPECT_TRUE(lock.has_value());
  EXPECT_TRUE(lock->hold_shared().has_value());
  return std::move(*lock);
}

// The file is had alone exactly while no other process holds it: a refusal keeps the shared
// hold (the other process still cannot have it alone), and the holder's exit lets it in.
TEST(ProcessLockTest, AloneOnlyWhileNoOtherProcessHoldsTheFile) {
  TempDir dir;
  const std::string path = dir.file("log");
  ProcessLock mine = held(path);
  EXPECT_EQ(mine.try_exclusive(), true);  // no one else
  ASSERT_TRUE(mine.back_to_shared().has_value());

  int to_child[2];
  int from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ProcessLock theirs = held(path);
    char c = 0;
    // Holding the file: neither side has it alone.
    if (theirs.try_exclusive() != false) ::_exit(1);
    if (::write(from_child[1], "h", 1) != 1) ::_exit(2);
    if (::read(to_child[0], &c, 1) != 1) ::_exit(3);
    ::_exit(0);  // lets go of it by exiting
  }
  char c = 0;
  ASSERT_EQ(::read(from_child[0], &c, 1), 1);
  EXPECT_EQ(mine.try_exclusive(), false);
  ASSERT_EQ(::write(to_child[1], "g", 1), 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(mine.try_exclusive(), true);
  for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
}

// A child made by fork shares its parent's handle, yet the parent still counts as another
// process: the child never has the file alone, and its section waits for the parent's.
TEST(ProcessLockTest, ForkedChildIsAnotherProcess) {
  TempDir dir;
  const std::string path = dir.file("log");
  ProcessLock mine = held(path);
  EXPECT_EQ(in_child([&] { return mine.try_exclusive() == false ? 0 : 1; }), 0);

  Result<File> file = File::open(path, OpenMode::ReadWrite);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(mine.enter_section(*file).has_value());
  int entered[2];
  ASSERT_EQ(::pipe(entered), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!mine.enter_section(*file)) ::_exit(1);
    ::_exit(::write(entered[1], "e", 1) == 1 ? 0 : 2);
  }
  ::usleep(200'000);
  pollfd ready{entered[0], POLLIN, 0};
  EXPECT_EQ(::poll(&ready, 1, 0), 0) << "the child entered while the parent was inside";
  mine.release_section();
  char c = 0;
  EXPECT_EQ(::read(entered[0], &c, 1), 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(entered[0]);
  ::close(entered[1]);
}

}  // namespace
}  // namespace vorn::platform
