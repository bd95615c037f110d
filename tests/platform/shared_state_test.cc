// The state shared between processes, as one process sees it (the cases with other processes
// are in shared_state_posix_test.cc).
#include "platform/shared_state.h"

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

namespace vorn::platform {
namespace {

using vorn::testing::TempDir;

struct Log {
  TempDir dir;
  File file;
  FileIdentity id;

  Log() {
    Result<File> opened = File::open(dir.file("log"), OpenMode::ReadWriteCreate);
    EXPECT_TRUE(opened.has_value());
    file = std::move(*opened);
    Result<FileIdentity> identity = file.identity();
    EXPECT_TRUE(identity.has_value());
    id = *identity;
  }
  std::optional<SharedState> attach() const {
    Result<std::optional<SharedState>> state = SharedState::attach(file, id);
    if (!state) {
      ADD_FAILURE() << state.error().message();
      return std::nullopt;
    }
    EXPECT_TRUE(state->has_value()) << "this system gave no shared state";
    return std::move(*state);
  }
};

// Two attachments of one process count as two: each is another's presence, they share their
// words, and the state goes with the last of them (the next one is new, its words zero).
TEST(SharedStateTest, EachAttachmentIsPresentUntilItGoes) {
  Log log;
  std::optional<SharedState> first = log.attach();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->fresh());
  first->word(0).store(3);
  {
    std::optional<SharedState> second = log.attach();
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(second->fresh());
    EXPECT_EQ(second->word(0).load(), 3u);
    second->word(1).store(4);
    EXPECT_EQ(first->word(1).load(), 4u);
    EXPECT_EQ(first->try_alone(), false);
    EXPECT_EQ(second->try_alone(), false);
    EXPECT_EQ(second->lock(SharedState::Lock::Writer), false);
    second->unlock(SharedState::Lock::Writer);
    EXPECT_EQ(first->lock(SharedState::Lock::Writer), false);
    first->unlock(SharedState::Lock::Writer);
  }
  EXPECT_EQ(first->try_alone(), true);
  ASSERT_TRUE(first->share().has_value());

  // Moved, the attachment is still present and sees the same words; the moved-from object holds
  // nothing (destroying it detaches nothing).
  std::optional<SharedState> moved(std::move(*first));
  first.reset();
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->word(1).load(), 4u);
  {
    std::optional<SharedState> other = log.attach();
    ASSERT_TRUE(other.has_value());
    EXPECT_FALSE(other->fresh());
    EXPECT_EQ(moved->try_alone(), false);
  }
  moved.reset();

  std::optional<SharedState> again = log.attach();
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->fresh());
  for (size_t i = 0; i < SharedState::kWords; ++i) EXPECT_EQ(again->word(i).load(), 0u) << i;
}

// The locks keep threads of one process apart too, and each lock only itself.
TEST(SharedStateTest, LocksExcludeThreads) {
  Log log;
  std::optional<SharedState> state = log.attach();
  ASSERT_TRUE(state.has_value());
  constexpr uint64_t kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    const SharedState::Lock which = t % 2 == 0 ? SharedState::Lock::Writer : SharedState::Lock::Section;
    const size_t word = t % 2;
    threads.emplace_back([&, which, word] {
      for (uint64_t i = 0; i < kRounds; ++i) {
        if (state->lock(which) != false) {
          ADD_FAILURE() << "lock";
          return;
        }
        // A load and a store, not an atomic addition: only the lock keeps them whole.
        state->word(word).store(state->word(word).load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        state->unlock(which);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(state->word(0).load(), 2 * kRounds);
  EXPECT_EQ(state->word(1).load(), 2 * kRounds);
}

// A system that refuses shared memory leaves the caller alone, without an error.
TEST(SharedStateTest, RefusedSystemGivesNoState) {
  Log log;
  SharedState::refuse_for_testing(true);
  Result<std::optional<SharedState>> refused = SharedState::attach(log.file, log.id);
  SharedState::refuse_for_testing(false);
  ASSERT_TRUE(refused.has_value()) << refused.error().message();
  EXPECT_FALSE(refused->has_value());
  std::optional<SharedState> state = log.attach();
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->fresh()) << "the refused attach left a state behind";
}

}  // namespace
}  // namespace vorn::platform
