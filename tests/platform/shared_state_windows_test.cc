// The state shared between processes on Windows: the other process is this program again,
// running only the child test below, told its part through the environment.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/shared_state.h"
#include "testutil.h"

namespace vorn::platform {
namespace {

using vorn::testing::TempDir;

constexpr char kPartVar[] = "VORN_SHARED_STATE_PART";  // "present" or "hold"
constexpr char kLogVar[] = "VORN_SHARED_STATE_LOG";
constexpr char kEventsVar[] = "VORN_SHARED_STATE_EVENTS";

std::wstring ascii(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// The two events between parent and child: the child opens `ready` when it has done its part,
// and leaves when the parent opens `leave`.
struct Events {
  HANDLE ready;
  HANDLE leave;
  explicit Events(const std::string& name, bool make) {
    const std::wstring base = ascii("Local\\" + name);
    if (make) {
      ready = ::CreateEventW(nullptr, TRUE, FALSE, (base + L"-ready").c_str());
      leave = ::CreateEventW(nullptr, TRUE, FALSE, (base + L"-leave").c_str());
    } else {
      ready = ::OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, (base + L"-ready").c_str());
      leave = ::OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, (base + L"-leave").c_str());
    }
  }
  ~Events() {
    ::CloseHandle(ready);
    ::CloseHandle(leave);
  }
};

// The child's part, run only in a child (disabled in an ordinary run).
TEST(SharedStateWindowsChild, DISABLED_Part) {
  const char* part = std::getenv(kPartVar);
  if (part == nullptr) GTEST_SKIP() << "runs only as the child of another test";
  Events events(std::getenv(kEventsVar), false);
  ASSERT_NE(events.ready, nullptr);
  Result<File> file = File::open(std::getenv(kLogVar), OpenMode::ReadWrite);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  Result<FileIdentity> id = file->identity();
  ASSERT_TRUE(id.has_value());
  Result<std::optional<SharedState>> state = SharedState::attach(*file, *id);
  ASSERT_TRUE(state.has_value() && state->has_value());
  SharedState& mine = **state;
  if (std::string(part) == "present") {
    EXPECT_FALSE(mine.fresh());
    EXPECT_EQ(mine.word(2).load(), 5u);
    EXPECT_EQ(mine.try_alone(), false);
    mine.word(3).store(6);
    ::SetEvent(events.ready);
    ::WaitForSingleObject(events.leave, INFINITE);
  } else {
    ASSERT_EQ(mine.lock(SharedState::Lock::Writer), false);
    ::SetEvent(events.ready);
    ::Sleep(INFINITE);  // until killed
  }
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// A child process doing `part` on the log at `path`.
class Child {
 public:
  Child(const std::string& part, const std::string& path) : events_name_(vorn::testing::unique_name("vorn-test-")),
                                                          events_(events_name_, true) {
    ::SetEnvironmentVariableA(kPartVar, part.c_str());
    ::SetEnvironmentVariableA(kLogVar, path.c_str());
    ::SetEnvironmentVariableA(kEventsVar, events_name_.c_str());
    wchar_t exe[MAX_PATH];
    ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(exe) +
                           L"\" --gtest_filter=SharedStateWindowsChild.DISABLED_Part --gtest_also_run_disabled_tests";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // A sharded run would give the child's one test to some shard, maybe not the child's.
    const std::string shards = environment("GTEST_TOTAL_SHARDS");
    const std::string shard = environment("GTEST_SHARD_INDEX");
    ::SetEnvironmentVariableA("GTEST_TOTAL_SHARDS", nullptr);
    ::SetEnvironmentVariableA("GTEST_SHARD_INDEX", nullptr);
    started_ = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info);
    ::SetEnvironmentVariableA(kPartVar, nullptr);
    if (!shards.empty()) ::SetEnvironmentVariableA("GTEST_TOTAL_SHARDS", shards.c_str());
    if (!shard.empty()) ::SetEnvironmentVariableA("GTEST_SHARD_INDEX", shard.c_str());
    if (started_) {
      process_ = info.hProcess;
      ::CloseHandle(info.hThread);
    }
  }
  ~Child() {
    if (process_ != nullptr) {
      ::TerminateProcess(process_, 99);
      ::WaitForSingleObject(process_, INFINITE);
      ::CloseHandle(process_);
    }
  }
  bool ready() const { return started_ && ::WaitForSingleObject(events_.ready, 60000) == WAIT_OBJECT_0; }
  // Lets it finish and returns its exit code.
  DWORD finish() {
    ::SetEvent(events_.leave);
    ::WaitForSingleObject(process_, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    return code;
  }
  void kill() {
    ::TerminateProcess(process_, 9);
    ::WaitForSingleObject(process_, INFINITE);
  }

 private:
  std::string events_name_;
  Events events_;
  bool started_ = false;
  HANDLE process_ = nullptr;
};

struct Log {
  TempDir dir;
  std::string path = dir.file("log");
  File file;
  FileIdentity id;
  Log() {
    Result<File> opened = File::open(path, OpenMode::ReadWriteCreate);
    EXPECT_TRUE(opened.has_value());
    file = std::move(*opened);
    Result<FileIdentity> identity = file.identity();
    EXPECT_TRUE(identity.has_value());
    id = *identity;
  }
  std::optional<SharedState> attach() const {
    Result<std::optional<SharedState>> state = SharedState::attach(file, id);
    EXPECT_TRUE(state.has_value() && state->has_value());
    return state.has_value() ? std::move(*state) : std::nullopt;
  }
};

// Another process sees the words and counts as present exactly while it is attached.
TEST(SharedStateWindowsTest, AnotherProcessSharesTheWordsWhileItIsPresent) {
  Log log;
  std::optional<SharedState> mine = log.attach();
  ASSERT_TRUE(mine.has_value());
  mine->word(2).store(5);
  Child child("present", log.path);
  ASSERT_TRUE(child.ready());
  EXPECT_EQ(mine->word(3).load(), 6u);
  EXPECT_EQ(mine->try_alone(), false);
  EXPECT_EQ(child.finish(), 0u);
  EXPECT_EQ(mine->try_alone(), true);
  ASSERT_TRUE(mine->share().has_value());
}

// A process killed holding a lock is reported to the next taker, whether it held the lock through
// the named mutex (another process was present) or alone, by its turn only; and it no longer
// counts as present.
TEST(SharedStateWindowsTest, DeathOfAHolderIsReportedToTheNextTaker) {
  for (bool parent_first : {true, false}) {
    SCOPED_TRACE(parent_first ? "held through the mutex" : "held alone");
    Log log;
    std::optional<SharedState> mine;
    if (parent_first) mine = log.attach();
    Child child("hold", log.path);
    ASSERT_TRUE(child.ready());
    if (!parent_first) mine = log.attach();
    ASSERT_TRUE(mine.has_value());
    child.kill();
    EXPECT_EQ(mine->lock(SharedState::Lock::Writer), true);
    mine->unlock(SharedState::Lock::Writer);
    EXPECT_EQ(mine->lock(SharedState::Lock::Writer), false) << "reported twice";
    mine->unlock(SharedState::Lock::Writer);
    EXPECT_EQ(mine->lock(SharedState::Lock::Section), false);
    mine->unlock(SharedState::Lock::Section);
    EXPECT_EQ(mine->try_alone(), true);
    ASSERT_TRUE(mine->share().has_value());
  }
}

}  // namespace
}  // namespace vorn::platform
