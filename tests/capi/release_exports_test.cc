// The release functions' NULL and zero rules, on buffers the library really handed out. Under
// AddressSanitizer a release that frees too much is a double free, and one that frees too little
// is a leak.
#include <cstring>
#include <string>

#include "testutil.h"
#include "vorndb/vorndb.h"

namespace {

class ReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("db.log");
    ASSERT_EQ(VORN_open(path_.c_str()), 1);
  }
  void TearDown() override { VORN_close(path_.c_str()); }
  const char* db() const { return path_.c_str(); }

  vorn::testing::TempDir dir_;
  std::string path_;
};

TEST(ReleaseNullTest, EveryReleaseIgnoresNull) {
  VORN_free_text(nullptr, 0);
  VORN_free_text(nullptr, 10);
  VORN_free_bytes(nullptr, 10);
  VORN_free_vector(nullptr, 10);
  VORN_free_tensor(nullptr, 10);
  VORN_free_keys(nullptr, 10);
  VORN_free_json(nullptr);
}

TEST_F(ReleaseTest, ZeroCountReleasesNothing) {
  const uint8_t bytes[2] = {1, 2};
  const float vec[2] = {1, 2};
  ASSERT_GE(VORN_put_bytes(db(), "b", bytes, 2), 0);
  ASSERT_GE(VORN_put_vector(db(), "v", vec, 2), 0);
  ASSERT_GE(VORN_put_float(db(), "f", 1), 0);

  size_t len = 0;
  uint8_t* data = VORN_get_bytes(db(), "b", &len);
  ASSERT_NE(data, nullptr);
  VORN_free_bytes(data, 0);  // nothing released: the buffer is still ours
  EXPECT_EQ(data[1], 2);
  VORN_free_bytes(data, len);

  float* floats = nullptr;
  uint16_t dims = 0;
  ASSERT_EQ(VORN_get_vector(db(), "v", &floats, &dims), 1);
  VORN_free_vector(floats, 0);
  EXPECT_EQ(floats[1], 2.0f);
  VORN_free_vector(floats, dims);

  double* history = VORN_get_history_tensor(db(), "f", &len);
  ASSERT_NE(history, nullptr);
  VORN_free_tensor(history, 0);
  EXPECT_EQ(history[0], 1.0);
  VORN_free_tensor(history, len);

  char** keys = VORN_keys(db(), &len);
  ASSERT_NE(keys, nullptr);
  VORN_free_keys(keys, 0);
  EXPECT_NE(keys[0], nullptr);
  VORN_free_keys(keys, len);
}

TEST_F(ReleaseTest, EmptyTextIsReleasedWithLengthZero) {
  ASSERT_GE(VORN_put_text(db(), "t", ""), 0);
  size_t len = 1;
  char* text = VORN_get_text(db(), "t", &len);
  ASSERT_NE(text, nullptr);
  ASSERT_EQ(len, 0u);
  VORN_free_text(text, 0);  // the one-byte buffer goes; a leak check would catch it staying
}

TEST_F(ReleaseTest, KeyArraySkipsNullEntries) {
  for (const char* k : {"alpha", "beta", "gamma"}) ASSERT_GE(VORN_put_int(db(), k, 1), 0);
  size_t count = 0;
  char** keys = VORN_keys(db(), &count);
  ASSERT_EQ(count, 3u);
  // The host gave one key back on its own (as a text of its length) and cleared its slot.
  VORN_free_text(keys[1], std::strlen(keys[1]));
  keys[1] = nullptr;
  VORN_free_keys(keys, count);
}

}  // namespace
