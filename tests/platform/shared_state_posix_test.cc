// The state shared between processes: each test's other process is a real one (fork).
#include "platform/shared_state.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "posix_testutil.h"
#include "testutil.h"

namespace vorn::platform {
namespace {

using vorn::testing::Gate;
using vorn::testing::Lines;
using vorn::testing::Process;
using vorn::testing::TempDir;

// A log file of mode 0644 (whatever the process mask) and its identity.
struct Log {
  TempDir dir;
  std::string path = dir.file("log");
  File file;
  FileIdentity id;

  Log() {
    Result<File> opened = File::open(path, OpenMode::ReadWriteCreate);
    EXPECT_TRUE(opened.has_value());
    file = std::move(*opened);
    EXPECT_EQ(::fchmod(static_cast<int>(file.native_handle()), 0644), 0);
    Result<FileIdentity> identity = file.identity();
    EXPECT_TRUE(identity.has_value());
    id = *identity;
  }
  // The state of this log, as this process attaches it (nullopt when it could not).
  std::optional<SharedState> attach() const {
    Result<std::optional<SharedState>> state = SharedState::attach(file, id);
    if (!state) {
      ADD_FAILURE() << state.error().message();
      return std::nullopt;
    }
    return std::move(*state);
  }
  // The object's name, as shared_state.h states it.
  std::string name() const {
    char buf[96];
    if (id.birth != 0) {
      std::snprintf(buf, sizeof buf, "/vorndb-%llx-%llx-%llx", static_cast<unsigned long long>(id.device),
                    static_cast<unsigned long long>(id.inode), static_cast<unsigned long long>(id.birth));
    } else {
      std::snprintf(buf, sizeof buf, "/vorndb-%llx-%llx", static_cast<unsigned long long>(id.device),
                    static_cast<unsigned long long>(id.inode));
    }
    return buf;
  }
  bool object_exists() const {
    struct stat st {};
    return ::lstat(("/dev/shm" + name()).c_str(), &st) == 0;
  }
};

// How a child process comes to be present in a state.
using Presence = std::function<std::optional<SharedState>(const Lines&)>;

// The state stays while another process is present and goes with the last one; while another
// is present, neither has the file alone, and a refused try keeps the presence (the other one
// still cannot have it alone). Both ways a second process gets its presence count.
TEST(SharedStateTest, AloneExactlyWhileNoOtherProcessIsPresent) {
  Log log;
  std::optional<SharedState> mine = log.attach();
  ASSERT_TRUE(mine.has_value());
  EXPECT_TRUE(mine->fresh());
  EXPECT_EQ(mine->try_alone(), true);
  ASSERT_TRUE(mine->share().has_value());

  struct Case {
    const char* name;
    Presence how;
  };
  const Case cases[] = {
      {"a child that attaches itself",
       [&](const Lines& l) {
         std::optional<SharedState> theirs = log.attach();
         l.expect(theirs && !theirs->fresh(), "fresh while the parent is present");
         return theirs;
       }},
      {"a child that takes over what it inherited",
       [&](const Lines& l) -> std::optional<SharedState> {
         std::optional<SharedState> inherited = std::move(mine);
         l.expect(inherited->own_presence().has_value(), "own_presence");
         return inherited;
       }},
      {"a child that asks for the file alone with what it inherited",
       [&](const Lines& l) -> std::optional<SharedState> {
         std::optional<SharedState> inherited = std::move(mine);
         l.expect(inherited->try_alone() == false, "the child had the file alone");
         return inherited;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate present;
    Gate leave;
    Process child([&](const Lines& l) {
      std::optional<SharedState> theirs = c.how(l);
      if (!l.expect(theirs.has_value(), "no state")) return;
      present.open();
      l.expect(leave.wait(), "never told to leave");
      l.expect(theirs->try_alone() == false, "the child had the file alone");
    });
    ASSERT_TRUE(present.wait());
    EXPECT_EQ(mine->try_alone(), false);
    leave.open();
    const Process::Result r = child.join();
    EXPECT_EQ(r.status, 0);
    for (const std::string& f : r.failures()) ADD_FAILURE() << f;
    EXPECT_TRUE(log.object_exists());
    EXPECT_EQ(mine->try_alone(), true);
    ASSERT_TRUE(mine->share().has_value());
  }
  mine.reset();
  EXPECT_FALSE(log.object_exists());
}

// What one process writes the other reads; a state nobody holds any longer is rebuilt, never
// read: a new one after the last detached, and one whose only process was killed (holding a
// lock, with words set), which the next process finds under the name.
TEST(SharedStateTest, WordsAreSharedZeroInANewStateAndKeptByOneTheDeadLeft) {
  Log log;
  {
    std::optional<SharedState> mine = log.attach();
    ASSERT_TRUE(mine.has_value());
    ASSERT_TRUE(mine->fresh());
    for (size_t i = 0; i < SharedState::kWords; ++i) EXPECT_EQ(mine->word(i).load(), 0u) << i;
    mine->word(3).store(7);
    Process child([&](const Lines& l) {
      std::optional<SharedState> theirs = log.attach();
      if (!l.expect(theirs.has_value(), "no state")) return;
      l.expect(!theirs->fresh(), "fresh while the parent is present");
      l.expect(theirs->word(3).load() == 7, "word 3 is " + std::to_string(theirs->word(3).load()));
      theirs->word(SharedState::kWords - 1).store(9);
    });
    const Process::Result r = child.join();
    EXPECT_EQ(r.status, 0);
    for (const std::string& f : r.failures()) ADD_FAILURE() << f;
    EXPECT_EQ(mine->word(SharedState::kWords - 1).load(), 9u);
  }
  ASSERT_FALSE(log.object_exists());

  {
    Gate set;
    Process doomed([&](const Lines& l) {
      std::optional<SharedState> theirs = log.attach();
      if (!l.expect(theirs.has_value(), "no state")) return;
      l.expect(theirs->fresh(), "not fresh alone");
      for (size_t i = 0; i < SharedState::kWords; ++i) theirs->word(i).store(i + 1);
      l.expect(theirs->lock(SharedState::Lock::Section) == false, "lock");
      set.open();
      ::pause();
    });
    ASSERT_TRUE(set.wait());
  }  // killed (SIGKILL) here
  ASSERT_TRUE(log.object_exists()) << "the killed process's state should still stand under its name";
  std::optional<SharedState> next = log.attach();
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(next->fresh());
  // The words stay as the dead left them; the locks are made anew.
  for (size_t i = 0; i < SharedState::kWords; ++i) EXPECT_EQ(next->word(i).load(), i + 1) << i;
  EXPECT_EQ(next->lock(SharedState::Lock::Section), false) << "a rebuilt lock has no dead holder";
  next->unlock(SharedState::Lock::Section);
}

// Two processes adding to one word under the Writer lock lose no addition.
TEST(SharedStateTest, WriterLockExcludesOtherProcesses) {
  Log log;
  std::optional<SharedState> mine = log.attach();
  ASSERT_TRUE(mine.has_value());
  constexpr uint64_t kRounds = 20000;
  // A load and a store, not an atomic addition: only the lock keeps them whole.
  auto add = [](SharedState& state) {
    for (uint64_t i = 0; i < kRounds; ++i) {
      if (state.lock(SharedState::Lock::Writer) != false) return false;
      state.word(0).store(state.word(0).load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      state.unlock(SharedState::Lock::Writer);
    }
    return true;
  };
  Gate ready;
  Gate go;
  Process child([&](const Lines& l) {
    std::optional<SharedState> theirs = log.attach();
    if (!l.expect(theirs.has_value(), "no state")) return;
    ready.open();
    l.expect(go.wait(), "never started");
    l.expect(add(*theirs), "lock");
  });
  ASSERT_TRUE(ready.wait());
  go.open();
  EXPECT_TRUE(add(*mine));
  const Process::Result r = child.join();
  EXPECT_EQ(r.status, 0);
  for (const std::string& f : r.failures()) ADD_FAILURE() << f;
  EXPECT_EQ(mine->word(0).load(), 2 * kRounds);
}

// A holder that dies holding a lock is reported to the next taker, at once when it is already
// dead and as soon as it dies when it merely stopped; the other lock is not affected, and the
// report comes once.
TEST(SharedStateTest, DeathOfAHolderIsReportedToTheNextTaker) {
  struct Case {
    const char* name;
    bool stopped;  // stopped (SIGSTOP) while holding the lock, and killed a while after
  };
  const Case cases[] = {{"killed", false}, {"stopped, then killed", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Log log;
    std::optional<SharedState> mine = log.attach();
    ASSERT_TRUE(mine.has_value());
    Gate holding;
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::optional<SharedState> theirs = log.attach();
      if (!theirs || theirs->lock(SharedState::Lock::Writer) != false) ::_exit(1);
      holding.open();
      for (;;) ::pause();
    }
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(holding.wait());
    if (c.stopped) {
      ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    }
    std::atomic<bool> killed{false};
    std::thread killer([&] {
      if (c.stopped) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      killed.store(true);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    });
    if (!c.stopped) killer.join();  // dead and reaped before the lock is asked for

    EXPECT_EQ(mine->lock(SharedState::Lock::Writer), true);
    EXPECT_TRUE(killed.load()) << "taken while the holder still lived";
    mine->unlock(SharedState::Lock::Writer);
    EXPECT_EQ(mine->lock(SharedState::Lock::Writer), false) << "reported twice";
    mine->unlock(SharedState::Lock::Writer);
    EXPECT_EQ(mine->lock(SharedState::Lock::Section), false);
    mine->unlock(SharedState::Lock::Section);
    if (killer.joinable()) killer.join();
  }
}

// Processes that attach and detach over and over, each removing the state when it is the
// last and making it anew when none is there, always share one state: whenever one of them has
// the file alone, it is the only one attached.
TEST(SharedStateTest, ProcessesComingAndGoingShareOneState) {
  Log log;
  // A counter of the processes attached, outside the state under test.
  void* shared = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* attached = new (shared) std::atomic<int>(0);
  constexpr int kProcesses = 4;
  constexpr int kRounds = 1500;
  Gate go;
  std::vector<std::unique_ptr<Process>> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(std::make_unique<Process>([&](const Lines& l) {
      l.expect(go.wait(), "never started");
      for (int i = 0; i < kRounds; ++i) {
        std::optional<SharedState> state = log.attach();
        if (!l.expect(state.has_value(), "no state")) return;
        attached->fetch_add(1);
        Result<bool> alone = state->try_alone();
        if (!l.expect(alone.has_value(), "try_alone")) return;
        if (*alone) {
          const int others = attached->load() - 1;
          if (!l.expect(others == 0, "alone while " + std::to_string(others) + " others were attached")) return;
          if (!l.expect(state->share().has_value(), "share")) return;
        }
        attached->fetch_sub(1);
      }
    }));
  }
  for (int p = 0; p < kProcesses; ++p) go.open();
  for (std::unique_ptr<Process>& child : children) {
    const Process::Result r = child->join();
    EXPECT_EQ(r.status, 0);
    for (const std::string& f : r.failures()) ADD_FAILURE() << f;
  }
  EXPECT_FALSE(log.object_exists());
  ::munmap(shared, sizeof(std::atomic<int>));
}

// A child made by fork shares its parent's descriptor: the parent's detach does not take the
// child, which has not yet taken a presence of its own, for gone, and the child can still take
// one and then be the last.
TEST(SharedStateTest, ForkedChildKeepsTheStateItInherited) {
  Log log;
  std::optional<SharedState> mine = log.attach();
  ASSERT_TRUE(mine.has_value());
  mine->word(1).store(5);
  Gate parent_gone;
  Process child([&](const Lines& l) {
    std::optional<SharedState> inherited = std::move(mine);
    l.expect(parent_gone.wait(), "the parent never detached");
    l.expect(log.object_exists(), "removed while the child still held it");
    l.expect(inherited->own_presence().has_value(), "own_presence");
    l.expect(inherited->word(1).load() == 5, "word 1 is " + std::to_string(inherited->word(1).load()));
    l.expect(inherited->try_alone() == true, "not alone after the parent left");
    l.expect(inherited->share().has_value(), "share");
    inherited.reset();
    l.expect(!log.object_exists(), "kept after the last process detached");
  });
  mine.reset();
  parent_gone.open();
  const Process::Result r = child.join();
  EXPECT_EQ(r.status, 0);
  for (const std::string& f : r.failures()) ADD_FAILURE() << f;
}

// An object that stands at the name before any process of this library made it, and that is
// not exactly what one would make (the log's owner, access bits and group, a regular file, not
// followed through a link), is not used, nor changed in any way.
TEST(SharedStateTest, PlantedObjectIsNotTrusted) {
  struct Case {
    const char* name;
    mode_t mode;
    bool other_owner;  // owned by another user (needs the superuser to plant)
    bool link;         // a symbolic link to a file that would pass
  };
  const Case cases[] = {
      {"narrower access", 0600, false, false},
      {"wider access", 0666, false, false},
      {"executable", 0744, false, false},
      {"another owner", 0644, true, false},
      {"a link", 0644, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.other_owner && ::geteuid() != 0) {
      std::printf("skipped \"%s\": only the superuser can plant an object for another user\n", c.name);
      continue;
    }
    Log log;
    const std::string at = "/dev/shm" + log.name();
    std::string target = at;
    if (c.link) {
      target = log.dir.file("target");
      ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0);
    }
    const int fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, c.mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fchmod(fd, c.mode), 0);
    if (c.other_owner) {
      ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
    }
    const std::string planted = "planted by someone else";
    ASSERT_EQ(::pwrite(fd, planted.data(), planted.size(), 0), static_cast<ssize_t>(planted.size()));
    struct stat before {};
    ASSERT_EQ(::fstat(fd, &before), 0);

    Result<std::optional<SharedState>> state = SharedState::attach(log.file, log.id);
    ASSERT_TRUE(state.has_value()) << state.error().message();
    EXPECT_FALSE(state->has_value());

    struct stat after {};
    ASSERT_EQ(::fstat(fd, &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_size, before.st_size);
    std::string now(planted.size(), '\0');
    EXPECT_EQ(::pread(fd, now.data(), now.size(), 0), static_cast<ssize_t>(now.size()));
    EXPECT_EQ(now, planted);
    struct stat name {};
    EXPECT_EQ(::lstat(at.c_str(), &name), 0) << "the planted name was removed";
    ::close(fd);
    ::unlink(at.c_str());
  }
}

// A state made by a process of another user than the log's owner (here the superuser, for a
// log of nobody's) is given to the log's owner, with the log's access bits: the owner's own
// processes join it (a child that became nobody, attaching through the log it inherited).
TEST(SharedStateTest, MadeForTheLogsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser, to give the log to another user";
  Log log;
  ASSERT_EQ(::fchown(static_cast<int>(log.file.native_handle()), 65534, 65534), 0);
  std::optional<SharedState> mine = log.attach();
  ASSERT_TRUE(mine.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(("/dev/shm" + log.name()).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  mine->word(2).store(11);

  Process child([&](const Lines& l) {
    if (!l.expect(::setgid(65534) == 0 && ::setuid(65534) == 0, "could not become nobody")) return;
    Result<std::optional<SharedState>> theirs = SharedState::attach(log.file, log.id);
    if (!l.expect(theirs.has_value(), "attach failed")) return;
    if (!l.expect(theirs->has_value(), "nobody does not trust the state of its own log")) return;
    l.expect((*theirs)->word(2).load() == 11, "word 2 is " + std::to_string((*theirs)->word(2).load()));
  });
  const Process::Result r = child.join();
  EXPECT_EQ(r.status, 0);
  for (const std::string& f : r.failures()) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace vorn::platform
