// The key/value functions driven through the public header and the shared library, as a host
// program uses them.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "testutil.h"
#include "vorndb/vorndb.h"

namespace {

namespace fs = std::filesystem;
using vorn::testing::InDirectory;
using vorn::testing::TempDir;

// Texts that are not valid UTF-8, each refused wherever a text argument is taken.
const char* const kBadTexts[] = {
    "\xC0\xAF",          // overlong "/"
    "\xE0\x80\xAF",      // overlong three-byte form
    "\xED\xA0\x80",      // surrogate U+D800
    "\xF4\x90\x80\x80",  // above U+10FFFF
    "db\xE2\x82",        // truncated sequence
    "\xFF",
};

// The bytes of `text` in hex, to name a case.
std::string printable(const char* text) {
  std::string out;
  for (const char* c = text; *c != '\0'; ++c) {
    char b[4];
    // The byte goes through unsigned char so that bytes of 0x80 and above print as two digits:
    // 0xC0 gives "C0 ", three characters plus the NUL, which fill the four-byte buffer exactly.
    std::snprintf(b, sizeof b, "%02X ", static_cast<unsigned char>(*c));
    out += b;
  }
  return out;
}

// An absent file counts as 0 bytes, because fs::file_size would throw on it; size comparisons
// therefore hold even before the log exists on disk.
uint64_t file_size(const std::string& path) { return fs::exists(path) ? fs::file_size(path) : 0; }

// Each test gets its own temporary directory with a database already opened at db.log inside it,
// so a put's offset starts from a fresh log.
class KvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("db.log");
    ASSERT_EQ(VORN_open(path_.c_str()), 1);
  }
  // The status is ignored because a test may end with the database closed, and a second close
  // gives -1 rather than 1.
  void TearDown() override { VORN_close(path_.c_str()); }

  // The pointer stays valid only while path_ is not reassigned, which happens only in SetUp.
  const char* db() const { return path_.c_str(); }

  TempDir dir_;
  std::string path_;
};

TEST_F(KvTest, EachTypeRoundTripsAndSurvivesReopen) {
  const float vec[3] = {0.5f, -1.0f, 3.25f};
  const uint8_t bytes[4] = {0, 1, 0xFF, 7};
  // GE rather than GT because this first entry of a fresh log starts at offset 0; the later puts
  // must land after it.
  ASSERT_GE(VORN_put_float(db(), "f", -2.75), 0);
  ASSERT_GT(VORN_put_int(db(), "i", INT64_MIN), 0);
  // "é" is the two bytes C3 A9, so the text is 6 bytes long and its stored copy is 7 bytes with
  // the terminator.
  ASSERT_GT(VORN_put_text(db(), "t", "h\xC3\xA9llo"), 0);
  ASSERT_GT(VORN_put_bytes(db(), "b", bytes, sizeof bytes), 0);
  ASSERT_GT(VORN_put_vector(db(), "v", vec, 3), 0);

  // Round 0 checks the values as written, then closes and reopens; round 1 checks what the reopen
  // replayed and reopens again, leaving the database open for TearDown.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "written" : "reopened");
    double f = 0;
    EXPECT_EQ(VORN_get_float(db(), "f", &f), 1);
    EXPECT_EQ(f, -2.75);
    int64_t i = 0;
    EXPECT_EQ(VORN_get_int(db(), "i", &i), 1);
    EXPECT_EQ(i, INT64_MIN);

    // 99 is a sentinel: only a length the call writes can turn it into 6.
    size_t len = 99;
    char* text = VORN_get_text(db(), "t", &len);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(len, 6u);
    // len + 1 bytes are compared so that the terminating NUL the buffer must hold is checked as
    // well.
    EXPECT_EQ(std::string(text, len + 1), std::string("h\xC3\xA9llo", 7));  // NUL included
    VORN_free_text(text, len);

    uint8_t* data = VORN_get_bytes(db(), "b", &len);
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(len, 4u);
    EXPECT_EQ(std::memcmp(data, bytes, 4), 0);
    VORN_free_bytes(data, len);

    float* floats = nullptr;
    uint16_t dims = 0;
    EXPECT_EQ(VORN_get_vector(db(), "v", &floats, &dims), 1);
    ASSERT_EQ(dims, 3);
    EXPECT_EQ(std::memcmp(floats, vec, sizeof vec), 0);
    VORN_free_vector(floats, dims);

    ASSERT_EQ(VORN_close(db()), 1);
    ASSERT_EQ(VORN_open(db()), 1);
  }
}

TEST_F(KvTest, PutsReturnEntryOffsets) {
  EXPECT_EQ(VORN_put_float(db(), "a", 1.0), 0);
  EXPECT_EQ(VORN_put_float(db(), "a", 2.0), 28);  // 15-byte header + 1-byte key + 12-byte float
  // The int entry also starts at 2 × 28 = 56, so its value takes as many bytes as a float's.
  EXPECT_EQ(VORN_put_int(db(), "a", 3), 56);
  const double series[] = {1, 2, 3};
  // A batch returns how many values it wrote, here 3, not an offset.
  EXPECT_EQ(VORN_put_floats_batch(db(), "s", series, 3), 3);
  const int64_t before = static_cast<int64_t>(file_size(path_));
  // The file's length before the put is where the new entry must begin, even for an empty text.
  EXPECT_EQ(VORN_put_text(db(), "t", ""), before);
  EXPECT_EQ(VORN_delete(db(), "t"), 1);
}

TEST_F(KvTest, RefusedKeysWriteNothing) {
  // 65536 bytes is one more than the two-byte key length of an entry header can hold.
  const std::string too_long(65536, 'k');
  // The seed occupies offset 0, so a refused put's 0 cannot be mistaken for the offset of a real
  // entry.
  ASSERT_EQ(VORN_put_int(db(), "seed", 1), 0);
  const uint64_t size = file_size(path_);
  const float one = 1.0f;
  const double d = 1.0;
  for (const std::string& key : {std::string(), too_long}) {
    SCOPED_TRACE(key.size());
    const char* k = key.c_str();
    EXPECT_EQ(VORN_put_float(db(), k, 1.0), 0);
    EXPECT_EQ(VORN_put_int(db(), k, 1), 0);
    EXPECT_EQ(VORN_put_text(db(), k, "x"), 0);
    EXPECT_EQ(VORN_put_bytes(db(), k, nullptr, 0), 0);
    EXPECT_EQ(VORN_put_vector(db(), k, &one, 1), 0);
    EXPECT_EQ(VORN_put_floats_batch(db(), k, &d, 1), 0);
    EXPECT_EQ(VORN_put_floats_batch(db(), k, nullptr, 0), 0);
    EXPECT_EQ(VORN_delete(db(), k), 0);
    EXPECT_EQ(VORN_exists(db(), k), 0);
  }
  // An unchanged length shows that none of the refused calls appended anything.
  EXPECT_EQ(file_size(path_), size);
}

TEST_F(KvTest, EmptyValues) {
  // Empty bytes read back as no buffer, yet the key is live.
  ASSERT_EQ(VORN_put_bytes(db(), "empty-bytes", nullptr, 0), 0);  // the first entry
  const uint8_t some = 9;
  // A non-null pointer with a zero length is stored the same way as a null one.
  ASSERT_GT(VORN_put_bytes(db(), "zero-len", &some, 0), 0);
  for (const char* key : {"empty-bytes", "zero-len"}) {
    SCOPED_TRACE(key);
    size_t len = 99;
    // A NULL result here does not mean absent: exists still reports the key, so only exists tells
    // an empty value from a missing one.
    EXPECT_EQ(VORN_get_bytes(db(), key, &len), nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(VORN_exists(db(), key), 1);
  }

  ASSERT_GT(VORN_put_vector(db(), "empty-vector", nullptr, 0), 0);
  // 0x1 is never dereferenced; it only shows that the call overwrites the pointer with NULL.
  float* floats = reinterpret_cast<float*>(0x1);
  uint16_t dims = 99;
  EXPECT_EQ(VORN_get_vector(db(), "empty-vector", &floats, &dims), 1);
  EXPECT_EQ(floats, nullptr);
  EXPECT_EQ(dims, 0);

  // An empty text is still a buffer: one NUL byte.
  ASSERT_GT(VORN_put_text(db(), "empty-text", ""), 0);
  size_t len = 99;
  char* text = VORN_get_text(db(), "empty-text", &len);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(text[0], '\0');
  VORN_free_text(text, len);

  // A batch of nothing writes nothing.
  const uint64_t size = file_size(path_);
  EXPECT_EQ(VORN_put_floats_batch(db(), "series", nullptr, 0), 0);
  // Unlike empty bytes, an empty batch leaves no key behind.
  EXPECT_EQ(VORN_exists(db(), "series"), 0);
  EXPECT_EQ(file_size(path_), size);
}

TEST_F(KvTest, AbsentAndWrongTypeLeaveOrClearOutputsAsDocumented) {
  ASSERT_GE(VORN_put_int(db(), "int", 5), 0);
  ASSERT_GE(VORN_put_float(db(), "float", 0.5), 0);
  ASSERT_GE(VORN_put_float(db(), "gone", 1.0), 0);
  ASSERT_EQ(VORN_delete(db(), "gone"), 1);

  struct Case {
    const char* key;
    int32_t want_float, want_int, want_vector;
    bool text_or_bytes;  // whether a text or bytes read finds nothing of its type
  };
  // Codes as the test expects them: -5 for a key never written or deleted, -6 for a live key of
  // another type, 1 for a read of the right type; for "int" only get_int returns 1.
  const Case cases[] = {
      {"never", -5, -5, -5, true},
      {"gone", -5, -5, -5, true},
      {"int", -6, 1, -6, true},
      {"float", 1, -6, -6, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    double f = 42.0;
    EXPECT_EQ(VORN_get_float(db(), c.key, &f), c.want_float);
    // A scalar output is written only on success, so on -5 or -6 it still holds 42.
    if (c.want_float != 1) {
      EXPECT_EQ(f, 42.0);
    }
    int64_t i = 42;
    EXPECT_EQ(VORN_get_int(db(), c.key, &i), c.want_int);
    if (c.want_int != 1) {
      EXPECT_EQ(i, 42);
    }
    float* floats = reinterpret_cast<float*>(0x1);
    uint16_t dims = 42;
    EXPECT_EQ(VORN_get_vector(db(), c.key, &floats, &dims), c.want_vector);
    // get_vector clears both outputs on every failure code, unlike the scalar reads.
    EXPECT_EQ(floats, nullptr);
    EXPECT_EQ(dims, 0);
    size_t len = 42;
    // Text and bytes reads return NULL with a zero length for each of the four keys.
    EXPECT_EQ(VORN_get_text(db(), c.key, &len), nullptr);
    EXPECT_EQ(len, 0u);
    len = 42;
    EXPECT_EQ(VORN_get_bytes(db(), c.key, &len), nullptr);
    EXPECT_EQ(len, 0u);
  }
  // The failed reads above must not have disturbed the stored int.
  int64_t i = 0;
  EXPECT_EQ(VORN_get_int(db(), "int", &i), 1);
  EXPECT_EQ(i, 5);
}

TEST_F(KvTest, HistoryKeepsFloatsOnlyAndOutlivesDeletion) {
  ASSERT_GE(VORN_put_float(db(), "s", 1.5), 0);
  ASSERT_GE(VORN_put_float(db(), "s", 2.5), 0);
  ASSERT_GE(VORN_put_int(db(), "s", 7), 0);
  // The int 7 between them is skipped, so the history is 1.5, 2.5, then the batch's -1.0 and
  // 1e300.
  const double batch[] = {-1.0, 1e300};
  ASSERT_EQ(VORN_put_floats_batch(db(), "s", batch, 2), 2);
  ASSERT_EQ(VORN_delete(db(), "s"), 1);

  size_t len = 0;
  double* h = VORN_get_history_tensor(db(), "s", &len);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(std::vector<double>(h, h + len), (std::vector<double>{1.5, 2.5, -1.0, 1e300}));
  VORN_free_tensor(h, len);
  double f = 0;
  // The deletion hides the current value (-5) while the history built before it stays readable.
  EXPECT_EQ(VORN_get_float(db(), "s", &f), -5);

  // A key with no float in its history, and a key never written: no buffer.
  ASSERT_GE(VORN_put_text(db(), "words", "a"), 0);
  for (const char* key : {"words", "never"}) {
    SCOPED_TRACE(key);
    len = 42;
    EXPECT_EQ(VORN_get_history_tensor(db(), key, &len), nullptr);
    EXPECT_EQ(len, 0u);
  }
}

TEST_F(KvTest, KeysListsLiveKeys) {
  size_t count = 42;
  // An empty database gives NULL and a count of 0, not an empty array.
  EXPECT_EQ(VORN_keys(db(), &count), nullptr);
  EXPECT_EQ(count, 0u);

  ASSERT_GE(VORN_put_int(db(), "a", 1), 0);
  ASSERT_GE(VORN_put_int(db(), "b\xC3\xA9", 2), 0);
  ASSERT_GE(VORN_put_int(db(), "c", 3), 0);
  ASSERT_EQ(VORN_delete(db(), "c"), 1);
  // Deleting a key that was never written still returns 1, yet it is not listed afterwards.
  ASSERT_EQ(VORN_delete(db(), "never"), 1);
  EXPECT_EQ(VORN_exists(db(), "a"), 1);
  EXPECT_EQ(VORN_exists(db(), "c"), 0);
  EXPECT_EQ(VORN_exists(db(), "never"), 0);

  char** keys = VORN_keys(db(), &count);
  ASSERT_NE(keys, nullptr);
  ASSERT_EQ(count, 2u);
  // The keys go into a set because the test does not rely on their order.
  std::set<std::string> got(keys, keys + count);
  EXPECT_EQ(got, (std::set<std::string>{"a", "b\xC3\xA9"}));
  VORN_free_keys(keys, count);
}

TEST_F(KvTest, CompactKeepsCurrentValuesAndShrinksTheFile) {
  // 50 entries of 28 bytes for "x", of which only the last (i = 49, 24.5) is live after
  // compaction.
  for (int i = 0; i < 50; ++i) ASSERT_GE(VORN_put_float(db(), "x", i * 0.5), 0);
  ASSERT_GE(VORN_put_text(db(), "t", "kept"), 0);
  ASSERT_GE(VORN_put_int(db(), "d", 1), 0);
  ASSERT_EQ(VORN_delete(db(), "d"), 1);
  const uint64_t before = file_size(path_);
  ASSERT_EQ(VORN_compact(db()), 1);
  // The deleted "d" and the 49 superseded values of "x" are dropped, so the file must get shorter.
  EXPECT_LT(file_size(path_), before);
  double x = 0;
  EXPECT_EQ(VORN_get_float(db(), "x", &x), 1);
  EXPECT_EQ(x, 24.5);
  EXPECT_EQ(VORN_exists(db(), "d"), 0);
  size_t len = 0;
  char* t = VORN_get_text(db(), "t", &len);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "kept");
  VORN_free_text(t, len);
  // Writes go on after compaction.
  EXPECT_GT(VORN_put_float(db(), "x", 1.0), 0);
}

TEST_F(KvTest, BadArgumentsAreRefusedBeforeAnythingHappens) {
  ASSERT_GE(VORN_put_int(db(), "k", 1), 0);
  const uint64_t size = file_size(path_);
  const float vec[1] = {1};
  const double dbl[1] = {1};
  const uint8_t byte[1] = {1};

  // Every export of the family with one argument made bad; a status export must give -2, a
  // pointer export NULL, and no out-pointer may be written.
  struct Call {
    const char* name;
    // True when the export gives its refusal value: -2 for a status export, NULL for a pointer
    // export.
    std::function<bool(const char* path, const char* key)> refused;
  };
  // These sentinels are shared by reference with the lambdas and are checked after every call, so
  // any write to them fails the test.
  double out_f = 42;
  int64_t out_i = 42;
  size_t out_n = 42;
  float* out_v = reinterpret_cast<float*>(0x1);
  uint16_t out_d = 42;
  const std::vector<Call> calls = {
      {"open", [](const char* p, const char*) { return VORN_open(p) == -2; }},
      {"open_with_config", [](const char* p, const char*) { return VORN_open_with_config(p, 1) == -2; }},
      {"close", [](const char* p, const char*) { return VORN_close(p) == -2; }},
      {"compact", [](const char* p, const char*) { return VORN_compact(p) == -2; }},
      {"put_float", [](const char* p, const char* k) { return VORN_put_float(p, k, 1) == -2; }},
      {"put_int", [](const char* p, const char* k) { return VORN_put_int(p, k, 1) == -2; }},
      {"put_text", [](const char* p, const char* k) { return VORN_put_text(p, k, "v") == -2; }},
      {"put_bytes", [&](const char* p, const char* k) { return VORN_put_bytes(p, k, byte, 1) == -2; }},
      {"put_vector", [&](const char* p, const char* k) { return VORN_put_vector(p, k, vec, 1) == -2; }},
      {"put_floats_batch", [&](const char* p, const char* k) { return VORN_put_floats_batch(p, k, dbl, 1) == -2; }},
      {"delete", [](const char* p, const char* k) { return VORN_delete(p, k) == -2; }},
      {"exists", [](const char* p, const char* k) { return VORN_exists(p, k) == -2; }},
      {"get_float", [&](const char* p, const char* k) { return VORN_get_float(p, k, &out_f) == -2; }},
      {"get_int", [&](const char* p, const char* k) { return VORN_get_int(p, k, &out_i) == -2; }},
      {"get_vector", [&](const char* p, const char* k) { return VORN_get_vector(p, k, &out_v, &out_d) == -2; }},
      {"get_text", [&](const char* p, const char* k) { return VORN_get_text(p, k, &out_n) == nullptr; }},
      {"get_bytes", [&](const char* p, const char* k) { return VORN_get_bytes(p, k, &out_n) == nullptr; }},
      {"get_history_tensor",
       [&](const char* p, const char* k) { return VORN_get_history_tensor(p, k, &out_n) == nullptr; }},
      {"keys", [&](const char* p, const char*) { return VORN_keys(p, &out_n) == nullptr; }},
  };
  // This runs parallel to calls: open, open_with_config, close, compact and keys take no key, the
  // 14 in between do. A new call must be added at the same position in both.
  const bool takes_key[] = {false, false, false, false, true, true, true, true, true, true,
                            true,  true,  true,  true,  true, true, true, true, false};
  for (size_t c = 0; c < calls.size(); ++c) {
    SCOPED_TRACE(calls[c].name);
    // A NULL path with a valid key, so only the path is wrong.
    EXPECT_TRUE(calls[c].refused(nullptr, "k")) << "NULL path";
    if (takes_key[c]) {
      EXPECT_TRUE(calls[c].refused(db(), nullptr)) << "NULL key";
    }
    for (const char* bad : kBadTexts) {
      SCOPED_TRACE(printable(bad));
      // A bad path spelled after the open path's directory, so that only its bytes are wrong.
      const std::string bad_path = dir_.file(std::string("db") + bad);
      EXPECT_TRUE(calls[c].refused(bad_path.c_str(), "k")) << "bad path";
      if (takes_key[c]) {
        // A bad key against the good open path, so refusal cannot come from the path.
        EXPECT_TRUE(calls[c].refused(db(), bad)) << "bad key";
      }
    }
  }

  // The arguments particular to single exports.
  for (const char* bad : kBadTexts) EXPECT_EQ(VORN_put_text(db(), "k", bad), -2);
  EXPECT_EQ(VORN_put_text(db(), "k", nullptr), -2);
  // A NULL buffer with a nonzero length is refused, while NULL with length 0 was accepted as an
  // empty value.
  EXPECT_EQ(VORN_put_bytes(db(), "k", nullptr, 1), -2);
  EXPECT_EQ(VORN_put_vector(db(), "k", nullptr, 1), -2);
  EXPECT_EQ(VORN_put_floats_batch(db(), "k", nullptr, 1), -2);
  EXPECT_EQ(VORN_get_float(db(), "k", nullptr), -2);
  EXPECT_EQ(VORN_get_int(db(), "k", nullptr), -2);
  EXPECT_EQ(VORN_get_vector(db(), "k", nullptr, &out_d), -2);
  EXPECT_EQ(VORN_get_vector(db(), "k", &out_v, nullptr), -2);
  EXPECT_EQ(VORN_get_text(db(), "k", nullptr), nullptr);
  EXPECT_EQ(VORN_get_bytes(db(), "k", nullptr), nullptr);
  EXPECT_EQ(VORN_get_history_tensor(db(), "k", nullptr), nullptr);
  EXPECT_EQ(VORN_keys(db(), nullptr), nullptr);

  // Refusals leave every output alone, unlike a not-found get_vector, which clears its outputs.
  EXPECT_EQ(out_f, 42);
  EXPECT_EQ(out_i, 42);
  EXPECT_EQ(out_n, 42u);
  EXPECT_EQ(out_v, reinterpret_cast<float*>(0x1));
  EXPECT_EQ(out_d, 42);
  // The file's unchanged length and the still readable "k" show that nothing was written or
  // closed.
  EXPECT_EQ(file_size(path_), size);
  int64_t k = 0;
  EXPECT_EQ(VORN_get_int(db(), "k", &k), 1);
  EXPECT_EQ(k, 1);
  // No bad path was opened.
  for (const char* bad : kBadTexts) EXPECT_FALSE(fs::exists(dir_.file(std::string("db") + bad)));
}

// A log entry for `key` holding a vector whose stored dimension count differs from its number
// of floats, as only a damaged or foreign file can hold.
std::vector<uint8_t> mismatched_vector_entry(const std::string& key, const std::vector<float>& floats,
                                             uint16_t dims) {
  std::vector<uint8_t> value;
  // Writes the n low bytes of v lowest first: put(5, 4) appends 05 00 00 00.
  auto put = [&value](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) value.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  // The value lays out a 4-byte tag, an 8-byte float count, the floats' bit patterns, then a
  // 2-byte dimension count. For "short" that is 4 + 8 + 8 + 2 = 22 bytes.
  put(5, 4);  // variant Vector
  put(floats.size(), 8);
  for (float f : floats) {
    uint32_t bits;
    // memcpy takes the float's bit pattern without reading it through a pointer of another type.
    std::memcpy(&bits, &f, 4);
    put(bits, 4);
  }
  put(dims, 2);
  std::vector<uint8_t> entry;
  auto head = [&entry](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) entry.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  // The header is 8 + 2 + 4 + 1 = 15 bytes, which matches the 15-byte header in the offset test.
  // The "short" entry is therefore 15 + 5 + 22 = 42 bytes.
  head(1, 8);  // timestamp
  head(key.size(), 2);
  head(value.size(), 4);
  head(0, 1);  // flags
  entry.insert(entry.end(), key.begin(), key.end());
  entry.insert(entry.end(), value.begin(), value.end());
  return entry;
}

TEST(KvFileTest, VectorArrayHoldsExactlyTheReportedDimensions) {
  // The host reads and releases the array by *out_dims, so the array must hold that many
  // floats whatever the file says: missing ones read as 0, surplus ones are not handed out.
  TempDir dir;
  const std::string path = dir.file("foreign.log");
  std::vector<uint8_t> file = mismatched_vector_entry("short", {1.5f, 2.5f}, 4);
  const std::vector<uint8_t> second = mismatched_vector_entry("long", {1.0f, 2.0f, 3.0f}, 1);
  const std::vector<uint8_t> third = mismatched_vector_entry("none", {7.0f}, 0);
  file.insert(file.end(), second.begin(), second.end());
  file.insert(file.end(), third.begin(), third.end());
  // The three entries are written directly, so the library reads them only through the replay at
  // open.
  vorn::testing::write_file(path, file);
  ASSERT_EQ(VORN_open(path.c_str()), 1);

  struct Case {
    const char* key;
    std::vector<float> want;
  };
  // "short" holds 2 floats but claims 4, so it is padded with zeros. "long" holds 3 and claims 1,
  // so only the first is handed out. "none" claims 0 and gets no buffer.
  const Case cases[] = {{"short", {1.5f, 2.5f, 0.0f, 0.0f}}, {"long", {1.0f}}, {"none", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    float* data = reinterpret_cast<float*>(0x1);
    uint16_t dims = 99;
    ASSERT_EQ(VORN_get_vector(path.c_str(), c.key, &data, &dims), 1);
    ASSERT_EQ(dims, c.want.size());
    EXPECT_EQ(data == nullptr, c.want.empty());
    EXPECT_EQ(std::vector<float>(data, data + dims), c.want);
    // The array is released by the dims the call reported, the count the array must match.
    VORN_free_vector(data, dims);
  }
  EXPECT_EQ(VORN_close(path.c_str()), 1);
}

TEST(KvPathTest, NotOpenAndUnresolvablePaths) {
  TempDir dir;
  const std::string never = dir.file("never.log");
  // The parent directory is missing, so this path cannot be resolved. Unlike a path that resolves
  // but was never opened (-1), the exports give 0 for it.
  const std::string orphan = "/no/such/dir/x.db";
  struct Case {
    const char* name;
    std::string path;
    int32_t want;  // the status code; pointer exports give NULL and write 0 either way
  };
  const Case cases[] = {{"never opened", never, -1}, {"missing parent", orphan, 0}};
  const float vec[1] = {1};
  const double dbl[1] = {1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char* p = c.path.c_str();
    EXPECT_EQ(VORN_close(p), c.want);
    EXPECT_EQ(VORN_compact(p), c.want);
    EXPECT_EQ(VORN_put_float(p, "k", 1), c.want);
    EXPECT_EQ(VORN_put_int(p, "k", 1), c.want);
    EXPECT_EQ(VORN_put_text(p, "k", "v"), c.want);
    EXPECT_EQ(VORN_put_bytes(p, "k", nullptr, 0), c.want);
    EXPECT_EQ(VORN_put_vector(p, "k", vec, 1), c.want);
    EXPECT_EQ(VORN_put_floats_batch(p, "k", dbl, 1), c.want);
    EXPECT_EQ(VORN_delete(p, "k"), c.want);
    EXPECT_EQ(VORN_exists(p, "k"), c.want);
    double f = 42;
    EXPECT_EQ(VORN_get_float(p, "k", &f), c.want);
    int64_t i = 42;
    EXPECT_EQ(VORN_get_int(p, "k", &i), c.want);
    // As with a missing key, neither scalar output is written on these failures.
    EXPECT_EQ(f, 42);
    EXPECT_EQ(i, 42);
    float* v = reinterpret_cast<float*>(0x1);
    uint16_t d = 42;
    EXPECT_EQ(VORN_get_vector(p, "k", &v, &d), c.want);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(d, 0);
    size_t n = 42;
    EXPECT_EQ(VORN_get_text(p, "k", &n), nullptr);
    EXPECT_EQ(n, 0u);
    n = 42;
    EXPECT_EQ(VORN_get_bytes(p, "k", &n), nullptr);
    EXPECT_EQ(n, 0u);
    n = 42;
    EXPECT_EQ(VORN_get_history_tensor(p, "k", &n), nullptr);
    EXPECT_EQ(n, 0u);
    n = 42;
    EXPECT_EQ(VORN_keys(p, &n), nullptr);
    EXPECT_EQ(n, 0u);
  }
  // No call on the never-opened path created its file.
  EXPECT_FALSE(fs::exists(never));
  EXPECT_EQ(VORN_open(orphan.c_str()), 0);
  EXPECT_EQ(VORN_open(""), 0);
  // A directory opens with 0, like a path that cannot be resolved.
  EXPECT_EQ(VORN_open(dir.path().string().c_str()), 0);  // a directory is no log
}

TEST(KvPathTest, SpellingsOfOnePathNameOneDatabase) {
  TempDir dir;
  InDirectory in(dir.path());
  const std::string abs = dir.file("db.log");
  // The directory must exist so that "sub/../db.log" passes through a real directory on its way to
  // db.log.
  fs::create_directory(dir.path() / "sub");

  // The first open decides the configuration; the later ones change nothing.
  ASSERT_EQ(VORN_open_with_config("db.log", 0), 1);
  ASSERT_EQ(VORN_open("./db.log"), 1);
  ASSERT_EQ(VORN_open(abs.c_str()), 1);
  ASSERT_EQ(VORN_open("sub/../db.log"), 1);

  ASSERT_EQ(VORN_put_int("db.log", "n", 1), 0);
  // The second spelling continues the same log, so its entry begins at 28, right after the first.
  ASSERT_EQ(VORN_put_int("./db.log", "n", 2), 28);
  int64_t n = 0;
  EXPECT_EQ(VORN_get_int(abs.c_str(), "n", &n), 1);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(VORN_exists("sub/../db.log", "n"), 1);

  // One close ends the database under every spelling.
  EXPECT_EQ(VORN_close("sub/../db.log"), 1);
  for (const char* p : {"db.log", "./db.log", abs.c_str()}) {
    SCOPED_TRACE(p);
    // After the one close, every spelling reports the database as not open (-1).
    EXPECT_EQ(VORN_exists(p, "n"), -1);
    EXPECT_EQ(VORN_close(p), -1);
  }
}

TEST(KvPathTest, CloseThenReopenAndAnUnopenedSecondFile) {
  TempDir dir;
  const std::string p = dir.file("db.log");
  ASSERT_EQ(VORN_open(p.c_str()), 1);
  ASSERT_EQ(VORN_put_float(p.c_str(), "x", 9.5), 0);
  EXPECT_EQ(VORN_close(p.c_str()), 1);
  // A second close of a database already closed gives -1.
  EXPECT_EQ(VORN_close(p.c_str()), -1);
  double x = 0;
  EXPECT_EQ(VORN_get_float(p.c_str(), "x", &x), -1);
  // A database reopened with another configuration value still replays the file, so the value
  // written before the close reads back.
  ASSERT_EQ(VORN_open_with_config(p.c_str(), 7), 1);
  EXPECT_EQ(VORN_get_float(p.c_str(), "x", &x), 1);
  EXPECT_EQ(x, 9.5);
  EXPECT_EQ(VORN_close(p.c_str()), 1);
}

}  // namespace
