/*
 * Tests the foreign-function frame helpers: a UTF-8 text check, a pointer-and-length check, a
 * wrapper that turns any thrown failure into a caller-chosen value and reports it to standard
 * error, a named-object registry used under a lock, C buffer allocators paired with their
 * VORN_free_* releases, and the mapping of library errors to return codes. Each test calls the
 * helpers directly. The registry test adds the entry "w" to the Widget registry returned by
 * registry_of and never removes it.
 */
#include "ffi/frame.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"
#include "vorndb/vorndb.h"

namespace vorn::ffi {
namespace {

// The cases cover overlong encodings, the surrogate range, code points past U+10FFFF, a five-byte
// lead, and sequences cut off either at the end or by an ASCII byte.
TEST(FrameTest, IsTextFollowsRfc3629) {
  struct Case {
    const char* name;
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"null", nullptr, false},
      {"empty", "", true},
      {"ascii", "key/1", true},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"highest code point U+10FFFF", "\xF4\x8F\xBF\xBF", true},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three-byte", "\xE0\x80\xAF", false},
      {"overlong four-byte", "\xF0\x80\x80\xAF", false},
      {"surrogate U+D800", "\xED\xA0\x80", false},
      {"surrogate U+DFFF", "\xED\xBF\xBF", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"five-byte lead", "\xF8\x88\x80\x80\x80", false},
      {"truncated at end", "ab\xE2\x82", false},
      {"truncated before ascii", "\xE2\x82z", false},
      {"lone continuation", "a\x80", false},
      {"byte 0xFF", "\xFF", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null pointer is refused, while the empty string counts as text.
    EXPECT_EQ(is_text(c.text), c.want);
  }
}

TEST(FrameTest, SpanMayBeNullOnlyWhenEmpty) {
  const uint8_t byte = 0;
  EXPECT_TRUE(is_span<uint8_t>(nullptr, 0));
  EXPECT_TRUE(is_span(&byte, 0));
  EXPECT_TRUE(is_span(&byte, 1));
  EXPECT_FALSE(is_span<uint8_t>(nullptr, 1));
  // A null pointer with a huge count is still refused: only a count of zero lets the pointer be
  // null.
  EXPECT_FALSE(is_span<double>(nullptr, SIZE_MAX));
}

TEST(FrameTest, GuardedTurnsEveryFailureIntoTheCaughtCodeAndReportsOnce) {
  struct Case {
    const char* name;
    std::function<int32_t()> body;
    const char* report;  // what standard error must hold afterwards
  };
  const Case cases[] = {
      {"check failure", [] { VORN_CHECK(false, "index out of range"); return 1; }, "index out of range"},
      {"allocation failure", []() -> int32_t { throw std::bad_alloc(); }, "bad_alloc"},
      {"standard exception", []() -> int32_t { throw std::length_error("vector too long"); }, "vector too long"},
      {"foreign exception", []() -> int32_t { throw 42; }, "unknown failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    // Every body fails before returning, so the fallback -100 comes back instead of the body's 1.
    EXPECT_EQ(guarded<int32_t>(-100, c.body), -100);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.report), std::string::npos) << err;
    // Each report must also name the thread that failed.
    EXPECT_NE(err.find("thread"), std::string::npos) << err;
    // One report per failure: the catch-all does not repeat what VORN_CHECK wrote.
    EXPECT_EQ(err.find("internal failure"), err.rfind("internal failure"));
  }
  // Without a failure the body's own value passes through: 28, not the fallback -100.
  EXPECT_EQ(guarded<int64_t>(-100, [] { return int64_t{28}; }), 28);
  ::testing::internal::CaptureStderr();
  // The fallback may be a pointer; the report is captured only to keep it out of the test output.
  EXPECT_EQ(guarded<char*>(nullptr, []() -> char* { throw std::bad_alloc(); }), nullptr);
  ::testing::internal::GetCapturedStderr();
}

struct Widget {
  int uses = 0;
};

TEST(FrameTest, RegistryStaysUsableAfterAFailureInsideTheLock) {
  registry_of<Widget>().locked([](auto& map) {
    map["w"] = std::make_unique<Widget>();
    return 0;
  });
  ::testing::internal::CaptureStderr();
  // The check fails while with_registered is running the body, after the body has already raised
  // uses from 0 to 1.
  const int32_t first = guarded<int32_t>(-100, [] {
    return with_registered<Widget>("w", int32_t{-1}, [](Widget& w) -> int32_t {
      ++w.uses;
      VORN_CHECK(false, "broken invariant");
      return 1;
    });
  });
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(first, -100);

  // The next call, from another thread, must neither block nor fail; the object keeps the
  // state the failure left it in.
  std::promise<int32_t> done;
  std::future<int32_t> result = done.get_future();
  // The thread is detached so that a lock left held shows up as the ten-second timeout below, not
  // as a join that never returns.
  std::thread([&done] {
    done.set_value(with_registered<Widget>("w", int32_t{-1}, [](Widget& w) { return int32_t{++w.uses}; }));
  }).detach();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "registry lock still held";
  // The result is 2 because the failed call's increment stays in the object.
  EXPECT_EQ(result.get(), 2);
  // An unknown name gives the default -1.
  EXPECT_EQ(with_registered<Widget>("absent", int32_t{-1}, [](Widget&) { return int32_t{1}; }), -1);
}

TEST(FrameTest, BuffersHoldExactlyTheirContent) {
  size_t len = 3;
  char* text = new_text("abc");
  EXPECT_STREQ(text, "abc");
  VORN_free_text(text, len);

  char* empty = new_text("");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty[0], '\0');
  VORN_free_text(empty, 0);

  const std::vector<double> values{1.5, -2.0};
  double* copy = new_array<double>(values);
  EXPECT_EQ(std::memcmp(copy, values.data(), sizeof(double) * 2), 0);
  VORN_free_tensor(copy, 2);
  // An empty span yields null rather than an allocation.
  EXPECT_EQ(new_array<float>(std::span<const float>()), nullptr);

  // Inner NUL bytes of a key are copied as they are.
  const std::vector<std::string> keys{"a", std::string("b\0c", 3), ""};
  char** array = new_key_array(keys);
  EXPECT_STREQ(array[0], "a");
  // Four bytes are compared: the key's three bytes, inner NUL included, and the terminating NUL.
  EXPECT_EQ(std::memcmp(array[1], "b\0c\0", 4), 0);
  EXPECT_STREQ(array[2], "");
  VORN_free_keys(array, keys.size());
  // An empty key list yields null.
  EXPECT_EQ(new_key_array({}), nullptr);
}

TEST(FrameTest, ErrorCodeMapsOnlyDatabaseNotFoundToNotOpen) {
  // Only database_not_found maps to -1; every other kind tried here maps to 0.
  EXPECT_EQ(error_code(VornError::database_not_found("x"), kKv), -1);
  EXPECT_EQ(error_code(VornError::invalid_path("x"), kKv), 0);
  EXPECT_EQ(error_code(VornError::io("disk full"), kKv), 0);
  EXPECT_EQ(error_code(VornError::empty_key(), kKv), 0);
}

}  // namespace
}  // namespace vorn::ffi
