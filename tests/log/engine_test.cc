/*
 * Tests of the engine's public interface, each on a fresh file in a temporary directory. They
 * cover the entry bytes written for each value kind, the compression and float-difference flags,
 * the key and value limits checked before writing, reading damaged entries, recovery from a failed
 * write, two objects sharing one file, and key lookups at scale. Expected bytes come from `entry`,
 * which lays out the 15-byte header by hand, and `zero_timestamp` blanks the one field a test
 * cannot predict. Stored forms are read back with `read_entry_at`, and folded values with `get`.
 */
#include "log/engine.h"

#include <cstring>

#include "log/compression.h"
#include "platform/clock.h"
#include "testutil.h"

namespace vorn {
namespace {

using testing::hex;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Configurations shared by the tests; kPlain leaves every option at its default.
constexpr DbConfig kPlain{};
constexpr DbConfig kDelta{.enable_delta = true};
constexpr DbConfig kCompressed{.enable_compression = true};

// Returns the opened database, and records a test failure with the open's error message when it
// fails.
std::unique_ptr<VornDB> open_db(const std::string& path, DbConfig config = kPlain) {
  auto db = VornDB::with_config(path, config);
  EXPECT_TRUE(db.has_value()) << db.error().message();
  return std::move(*db);
}

// One entry as the file holds it.
std::vector<uint8_t> entry(uint64_t ts, std::string_view key, const std::vector<uint8_t>& value, uint8_t flags = 0) {
  std::vector<uint8_t> out;
  Writer w(&out);
  // Header layout: 8 bytes of timestamp, 2 of key length, 4 of value length and 1 of flags, 15 in
  // all, followed by the key and then the value bytes.
  w.fixed<uint64_t>(ts);
  w.fixed<uint16_t>(static_cast<uint16_t>(key.size()));
  w.fixed<uint32_t>(static_cast<uint32_t>(value.size()));
  w.u8(flags);
  w.raw(key.data(), key.size());
  w.raw(value.data(), value.size());
  return out;
}

// The file's bytes with the timestamp of the entry at `offset` zeroed, after checking it is now.
std::vector<uint8_t> zero_timestamp(std::vector<uint8_t> bytes, size_t offset, uint64_t not_before) {
  // Copies the stamp out, requires it to lie between `not_before` and the current wall clock, then
  // zeroes it so the file can be compared with an entry built with timestamp 0.
  uint64_t ts = 0;
  std::memcpy(&ts, bytes.data() + offset, 8);
  EXPECT_GE(ts, not_before);
  EXPECT_LE(ts, platform::wall_clock_micros());
  std::memset(bytes.data() + offset, 0, 8);
  return bytes;
}

// Each expected entry is written out in hex: the header, the key byte 6B, then the encoded atom,
// which is a 4-byte variant tag followed by its payload. For example, Int -1 is tag 02000000 plus
// eight FF bytes, so val_len is 12 (0C).
TEST(EngineTest, EntryBytesForEachValueKind) {
  struct Case {
    const char* name;
    DbConfig config;
    Atom value;
    std::vector<uint8_t> want;  // the entry under key "k", timestamp zeroed
  };
  const Case cases[] = {
      {"null", kPlain, Atom::null(), hex("0000000000000000 0100 04000000 00 6B 00000000")},
      {"float", kPlain, Atom::from_float(1.5), hex("0000000000000000 0100 0C000000 00 6B 01000000 000000000000F83F")},
      {"int", kPlain, Atom::from_int(-1), hex("0000000000000000 0100 0C000000 00 6B 02000000 FFFFFFFFFFFFFFFF")},
      {"text", kPlain, Atom::from_text("abc"),
       hex("0000000000000000 0100 0F000000 00 6B 03000000 0300000000000000 616263")},
      {"bytes", kPlain, Atom::from_bytes({0, 0xFF}),
       hex("0000000000000000 0100 0E000000 00 6B 04000000 0200000000000000 00FF")},
      {"vector", kPlain, Atom::from_vector({1.0f}, 1),
       hex("0000000000000000 0100 12000000 00 6B 05000000 0100000000000000 0000803F 0100")},
      // An encoding of exactly 64 bytes stays as it is with compression on.
      {"text at threshold", kCompressed, Atom::from_text(std::string(52, 'x')), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("db");
    auto db = open_db(path, c.config);
    const uint64_t before = platform::wall_clock_micros();
    auto offset = db->append("k", c.value);
    ASSERT_TRUE(offset.has_value()) << offset.error().message();
    // The first append to an empty file lands at offset 0.
    EXPECT_EQ(*offset, 0u);
    std::vector<uint8_t> want = c.want;
    // A case with no expected bytes expects the uncompressed encoding. For 52 'x' that is 4 tag
    // bytes, 8 length bytes and 52 text bytes, 64 in all.
    if (want.empty()) want = entry(0, "k", encode_atom(c.value));
    EXPECT_EQ(zero_timestamp(read_file(path), 0, before), want);
    // The next write position is right after the one entry.
    EXPECT_EQ(db->write_offset(), want.size());
  }
}

// One database with both options on: a long text is stored compressed, and a float that follows a
// float is stored as a difference.
TEST(EngineTest, CompressedAndDeltaFlags) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    auto db = open_db(path, {.enable_compression = true, .enable_delta = true});
    const std::string text(100, 'a');
    ASSERT_EQ(*db->append("t", Atom::from_text(text)), 0u);
    // The expected entry is framed around the library's own `compress` output and carries
    // kFlagCompressed. The test therefore pins the framing and flag, not the compressor's internal
    // form.
    const std::vector<uint8_t> packed = compress(encode_atom(Atom::from_text(text)));
    const std::vector<uint8_t> want = entry(0, "t", packed, kFlagCompressed);
    EXPECT_EQ(hex("70000000"), std::vector<uint8_t>(packed.begin(), packed.begin() + 4));  // 112 bytes encoded
    EXPECT_EQ(zero_timestamp(read_file(path), 0, 0), want);

    // A float entry under a 1-byte key is 15 + 1 + 12 = 28 bytes, so the third append follows the
    // second by exactly that much.
    const uint64_t second = *db->append("f", Atom::from_float(10.0));
    const uint64_t third = *db->append("f", Atom::from_float(12.5));
    EXPECT_EQ(third, second + 28);
    // `read_entry_at` returns the stored form, 12.5 - 10.0 = 2.5 flagged kFlagDelta, while `get`
    // folds the difference back to 12.5.
    auto raw = db->read_entry_at(third);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->flags, kFlagDelta);
    EXPECT_EQ(raw->value, Atom::from_float(2.5));
    EXPECT_EQ(**db->get("t"), Atom::from_text(text));
    EXPECT_EQ(**db->get("f"), Atom::from_float(12.5));
  }
  // Reopened, the values read the same.
  auto db = open_db(path, kPlain);
  EXPECT_EQ(**db->get("t"), Atom::from_text(std::string(100, 'a')));
  EXPECT_EQ(**db->get("f"), Atom::from_float(12.5));
}

// The base for a float difference is the key's last appended value. Any other kind in between
// makes the next float absolute again (flags 0).
TEST(EngineTest, FloatDifferencesFollowTheLastAppendedValue) {
  struct Step {
    Atom value;
    uint8_t want_flags;
    Atom want_stored;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Atom want;
  };
  const Case cases[] = {
      {"float then float",
       {{Atom::from_float(10.0), 0, Atom::from_float(10.0)}, {Atom::from_float(12.5), kFlagDelta, Atom::from_float(2.5)}},
       Atom::from_float(12.5)},
      {"another kind in between resets the base",
       {{Atom::from_float(1.0), 0, Atom::from_float(1.0)},
        {Atom::from_int(5), 0, Atom::from_int(5)},
        {Atom::from_float(3.0), 0, Atom::from_float(3.0)}},
       Atom::from_float(3.0)},
      {"non-float last", {{Atom::from_float(1.0), 0, Atom::from_float(1.0)}, {Atom::from_text("x"), 0, Atom::from_text("x")}},
       Atom::from_text("x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = open_db(dir.file("db"), kDelta);
    for (const Step& s : c.steps) {
      const uint64_t offset = *db->append("k", s.value);
      auto raw = db->read_entry_at(offset);
      ASSERT_TRUE(raw.has_value());
      EXPECT_EQ(raw->flags, s.want_flags);
      EXPECT_EQ(raw->value, s.want_stored);
    }
    // `get` returns the value last appended, whatever form each step was stored in.
    EXPECT_EQ(**db->get("k"), c.want);
  }
}

// A reopened database holds no previous float in memory, so the first float it appends to an
// existing key is stored absolute.
TEST(EngineTest, ReopenedDatabaseStoresTheFirstFloatAbsolute) {
  TempDir dir;
  const std::string path = dir.file("db");
  ASSERT_EQ(*open_db(path, kDelta)->append("k", Atom::from_float(10.0)), 0u);
  auto db = open_db(path, kDelta);
  // The reopen finds the one 28-byte entry and places its end as the next write position.
  EXPECT_EQ(db->write_offset(), 28u);
  const uint64_t offset = *db->append("k", Atom::from_float(11.0));
  EXPECT_EQ(offset, 28u);
  EXPECT_EQ(db->read_entry_at(offset)->flags, 0);
  EXPECT_EQ(**db->get("k"), Atom::from_float(11.0));
}

// Each write operation is tried with each invalid key. Every attempt must fail with the listed
// kind and message, and leave the file at the 28 bytes of the single entry under "a".
TEST(EngineTest, KeysAreCheckedBeforeAnyWrite) {
  struct Case {
    const char* name;
    std::string key;
    ErrorKind want;
    const char* message;
  };
  const Case cases[] = {
      {"empty", "", ErrorKind::EmptyKey, "Empty key is not allowed"},
      // 65,535 bytes would need key_len 0xFFFF, which no reader accepts.
      {"65535 bytes", std::string(65535, 'k'), ErrorKind::KeyTooLong, "Key too long: 65535 bytes (max 65535)"},
      {"65536 bytes", std::string(65536, 'k'), ErrorKind::KeyTooLong, "Key too long: 65536 bytes (max 65535)"},
      {"not UTF-8", "a\xff", ErrorKind::Serialization, "Serialization error: key is not valid UTF-8"},
  };
  using Op = std::function<Status(VornDB&, const std::string&)>;
  const std::pair<const char*, Op> ops[] = {
      {"append", [](VornDB& db, const std::string& k) -> Status {
         VORN_TRY(db.append(k, Atom::from_int(1)));
         return {};
       }},
      {"batch", [](VornDB& db, const std::string& k) -> Status {
         // An empty batch still has its key checked.
         VORN_TRY(db.append_floats_batch(k, {}));
         return {};
       }},
      {"delete", [](VornDB& db, const std::string& k) { return db.delete_key(k); }},
  };
  TempDir dir;
  const std::string path = dir.file("db");
  auto db = open_db(path);
  ASSERT_TRUE(db->append("a", Atom::from_int(1)).has_value());
  for (const auto& [op_name, op] : ops) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(op_name) + ": " + c.name);
      Status st = op(*db, c.key);
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().kind(), c.want);
      EXPECT_EQ(st.error().message(), c.message);
      // Nothing was written, and the write position did not move.
      EXPECT_EQ(read_file(path).size(), 28u);
      EXPECT_EQ(db->write_offset(), 28u);
    }
  }
}

// 65,534 bytes is the longest key accepted; it must replay after a reopen without any warning.
TEST(EngineTest, LongestKeyReadsBackAfterReopen) {
  TempDir dir;
  const std::string path = dir.file("db");
  const std::string key(65534, 'k');
  ASSERT_TRUE(open_db(path)->append(key, Atom::from_int(7)).has_value());
  ::testing::internal::CaptureStderr();
  auto db = open_db(path);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(**db->get(key), Atom::from_int(7));
}

TEST(EngineTest, ValueTooLargeToStoreIsRefusedBeforeWriting) {
  TempDir dir;
  const std::string path = dir.file("db");
  auto db = open_db(path);
  // Encodes to exactly 1,000,000,000 bytes: one more than any reader accepts.
  auto st = db->append("big", Atom::from_bytes(std::vector<uint8_t>(kMaxValueLength - 12)));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind(), ErrorKind::Serialization);
  // The refusal leaves the file empty and the key unindexed.
  EXPECT_EQ(read_file(path).size(), 0u);
  EXPECT_FALSE(db->exists("big"));
}

TEST(EngineTest, LargeValuesRoundTrip) {
  TempDir dir;
  const std::string path = dir.file("db");
  std::vector<uint8_t> big(3 << 20);
  // The shifted term varies the pattern from one 4096-byte block to the next.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
  std::vector<float> floats(1000);
  for (size_t i = 0; i < floats.size(); ++i) floats[i] = static_cast<float>(i) * 0.5f;
  {
    // Written with compression on, then read back by an object with it off; each entry's flag
    // selects decoding.
    auto db = open_db(path, kCompressed);
    ASSERT_TRUE(db->append("big", Atom::from_bytes(big)).has_value());
    ASSERT_TRUE(db->append("vec", Atom::from_vector(floats, 1000)).has_value());
    EXPECT_EQ(**db->get("big"), Atom::from_bytes(big));
  }
  auto db = open_db(path, kPlain);
  EXPECT_EQ(**db->get("big"), Atom::from_bytes(big));
  EXPECT_EQ(**db->get("vec"), Atom::from_vector(floats, 1000));
}

// `read_entry_at` at a given offset of a hand-built file, expecting either key "" with Int 7 or a
// specific error message.
TEST(EngineTest, ReadEntryAtDamagedEntries) {
  const std::vector<uint8_t> int7 = encode_atom(Atom::from_int(7));
  // Overwrites the key length at byte 8 and the value length at byte 10 of an entry's header.
  auto with_lengths = [](std::vector<uint8_t> e, uint16_t key_len, uint32_t val_len) {
    std::memcpy(e.data() + 8, &key_len, 2);
    std::memcpy(e.data() + 10, &val_len, 4);
    return e;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    uint64_t offset;
    std::string want_error;  // empty: reads as key "" / Int 7
  };
  const Case cases[] = {
      {"empty key", entry(0, "", int7), 0, ""},
      {"val_len 999999999 passes the bound", with_lengths(entry(0, "k", int7), 1, 999'999'999), 0,
       "IO error: unexpected end of file"},
      {"val_len 1000000000", with_lengths(entry(0, "k", int7), 1, 1'000'000'000), 0, "Corrupted entry at offset 0"},
      {"key_len 0xFFFF", with_lengths(entry(0, "k", int7), 0xFFFF, 12), 0, "Corrupted entry at offset 0"},
      {"key not UTF-8 at 28", [&] {
         // A 28-byte float entry first, so the entry with the lone 0xC3 key byte begins at offset
         // 28.
         auto f = entry(0, "k", encode_atom(Atom::from_float(1)));
         auto bad = entry(0, "\xc3", int7);
         f.insert(f.end(), bad.begin(), bad.end());
         return f;
       }(),
       28, "Corrupted entry at offset 28"},
      {"compressed 3 bytes", entry(0, "k", {1, 2, 3}, kFlagCompressed), 0, "Decompression failed"},
      {"not an atom", entry(0, "k", hex("06000000")), 0, "Serialization error: invalid variant index 6"},
      {"truncated float", entry(0, "k", hex("01000000 0000")), 0, "Serialization error: unexpected end of input"},
      {"at the end of the file", entry(0, "k", int7), 28, "IO error: unexpected end of file"},
      {"inside the header", entry(0, "k", int7), 20, "IO error: unexpected end of file"},
      {"key cut off", std::vector<uint8_t>(hex("0000000000000000 0500 0C000000 00 6B6B")), 0,
       "IO error: unexpected end of file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("db");
    write_file(path, c.file);
    ::testing::internal::CaptureStderr();
    auto db = open_db(path);
    (void)::testing::internal::GetCapturedStderr();
    auto got = db->read_entry_at(c.offset);
    // An empty key is refused by every write, yet an entry holding one still reads back here.
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->key, "");
      EXPECT_EQ(got->value, Atom::from_int(7));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want_error);
    }
  }
}

// The first entry under "k" holds variant tag 9, which decodes as no atom, and a valid entry
// follows it.
TEST(EngineTest, GetReturnsTheFirstErrorOfTheHistory) {
  TempDir dir;
  const std::string path = dir.file("db");
  std::vector<uint8_t> file = entry(0, "k", hex("09000000"));
  const auto good = entry(0, "k", encode_atom(Atom::from_int(1)));
  file.insert(file.end(), good.begin(), good.end());
  write_file(path, file);
  auto db = open_db(path);
  // The fold over the history stops at the first error, so the later good value is never reached.
  auto got = db->get("k");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), ErrorKind::Serialization);
  // The damaged key is still indexed, while a key never written gives an empty result rather than
  // an error.
  EXPECT_TRUE(db->exists("k"));
  EXPECT_EQ(*db->get("absent"), std::nullopt);
}

// Injected failures at the write and at the sync each leave bytes that must not survive.
TEST(EngineTest, FailedWriteIsCutBeforeTheNextAppend) {
  for (const char* point : {"write", "sync"}) {
    SCOPED_TRACE(point);
    TempDir dir;
    const std::string path = dir.file("db");
    {
      auto db = open_db(path, {.sync_on_write = true});
      ASSERT_EQ(*db->append("a", Atom::from_float(1.0)), 0u);
      // The hook receives the name of each write step; returning true makes that step fail.
      db->set_failure_injection_for_testing([&](std::string_view p) { return p == point; });
      auto failed = db->append("b", Atom::from_text("lost"));
      ASSERT_FALSE(failed.has_value());
      EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
      EXPECT_FALSE(db->exists("b"));
      // The failed entry is not indexed, and the write position stays at the end of "a".
      EXPECT_EQ(db->write_offset(), 28u);
      db->set_failure_injection_for_testing(nullptr);
      // The next append goes at 28, over whatever the failed write left.
      EXPECT_EQ(*db->append("c", Atom::from_float(3.0)), 28u);
    }
    // Exactly two 28-byte entries, and the reopen is silent, so nothing of "b" remains.
    EXPECT_EQ(read_file(path).size(), 56u);
    ::testing::internal::CaptureStderr();
    auto db = open_db(path);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(**db->get("a"), Atom::from_float(1.0));
    EXPECT_EQ(**db->get("c"), Atom::from_float(3.0));
    EXPECT_FALSE(db->exists("b"));
  }
}

// Two objects on one file (two families opening the same path): each writes at the end of
// the file as it is, so neither overwrites the other's entries.
TEST(EngineTest, TwoObjectsOnOneFileDoNotOverwriteEachOther) {
  TempDir dir;
  const std::string path = dir.file("shared.log");
  auto a = open_db(path);
  auto b = open_db(path);
  ASSERT_EQ(a->append("a1", Atom::from_int(1)).value(), 0u);
  const uint64_t b_offset = b->append("b1", Atom::from_int(2)).value();
  // An entry with a 2-byte key and an Int is 15 + 2 + 12 = 29 bytes.
  EXPECT_EQ(b_offset, 29u);  // after a's 29-byte entry, not over it
  // a lands at 58, after b's entry, even though its own last write ended at 29.
  EXPECT_EQ(a->append("a2", Atom::from_int(3)).value(), 58u);
  EXPECT_EQ(a->get("a1").value()->as_int(), 1);
  EXPECT_EQ(b->get("b1").value()->as_int(), 2);
  a.reset();
  b.reset();
  auto reopened = open_db(path);
  EXPECT_EQ(reopened->get("a1").value()->as_int(), 1);
  EXPECT_EQ(reopened->get("b1").value()->as_int(), 2);
  EXPECT_EQ(reopened->get("a2").value()->as_int(), 3);
}

TEST(EngineTest, KeysAndExistsFollowTheLiveKeys) {
  TempDir dir;
  auto db = open_db(dir.file("db"));
  ASSERT_TRUE(db->append("a", Atom::from_int(1)).has_value());
  ASSERT_TRUE(db->append("b", Atom::from_int(2)).has_value());
  // Deleting writes a tombstone, after which `keys`, `exists` and `get` all treat "a" as absent.
  ASSERT_TRUE(db->delete_key("a").has_value());
  EXPECT_EQ(db->keys(), std::vector<std::string>{"b"});
  EXPECT_FALSE(db->exists("a"));
  EXPECT_EQ(*db->get("a"), std::nullopt);
  // A later append revives the key; its fold runs over the tombstone.
  ASSERT_TRUE(db->append("a", Atom::from_int(3)).has_value());
  EXPECT_TRUE(db->exists("a"));
  EXPECT_EQ(**db->get("a"), Atom::from_int(3));
  auto keys = db->keys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
}

// Short keys live in the index's per-key state and long ones beside it (every key does when
// float differences are on): keys on both sides of that length, differing only in their last
// byte, stay apart through appends, a reopen and a compaction, and differences still apply.
TEST(EngineTest, KeysOfEveryLengthAroundTheShortKeyLimit) {
  std::vector<std::string> keys;
  // Sixteen keys: two (ending 'a' and 'b') for each of the lengths 1, 7, 8, 9, 15, 16, 17 and 40.
  for (size_t len : {1, 7, 8, 9, 15, 16, 17, 40}) {
    for (char last : {'a', 'b'}) keys.push_back(std::string(len - 1, 'k') + last);
  }
  for (const DbConfig config : {kPlain, kDelta}) {
    SCOPED_TRACE(config.enable_delta ? "differences" : "plain");
    TempDir dir;
    const std::string path = dir.file("db");
    auto check = [&](VornDB& db) {
      // Key i last received 2i + 1.
      for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(**db.get(keys[i]), Atom::from_float(2.0 * i + 1)) << keys[i];
      std::vector<std::string> listed = db.keys();
      std::sort(listed.begin(), listed.end());
      std::vector<std::string> want = keys;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(listed, want);
      std::vector<std::string> with_prefix;
      // Fifteen 'k's begin only the keys of length 16 or more, keys[10] to keys[15]. A 15-byte key
      // is fourteen 'k's and a final 'a' or 'b', so it does not match.
      db.for_each_live_key_with_prefix(std::string(15, 'k'), [&](const VornDB::LiveKey& k) { with_prefix.emplace_back(k.name()); });
      std::sort(with_prefix.begin(), with_prefix.end());
      EXPECT_EQ(with_prefix, (std::vector<std::string>{keys[10], keys[11], keys[12], keys[13], keys[14], keys[15]}));
    };
    {
      auto db = open_db(path, config);
      for (size_t i = 0; i < keys.size(); ++i) ASSERT_TRUE(db->append(keys[i], Atom::from_float(2.0 * i)).has_value());
      for (size_t i = 0; i < keys.size(); ++i) {
        // With differences on, each second float to a key, 2i + 1 after 2i, is stored as a
        // difference of 1.0.
        const uint64_t offset = *db->append(keys[i], Atom::from_float(2.0 * i + 1));
        EXPECT_EQ(db->read_entry_at(offset)->flags, config.enable_delta ? kFlagDelta : 0) << keys[i];
      }
      check(*db);
    }
    auto db = open_db(path, config);
    check(*db);
    // The compacted file must index the same keys and values.
    ASSERT_TRUE(db->compact().has_value());
    check(*db);
  }
}

// Enough keys to grow the key index several times, and enough appended after an open that
// reads run both through the mapping taken at open and past it.
TEST(EngineTest, ManyKeysBeforeAndAfterReopen) {
  TempDir dir;
  const std::string path = dir.file("db");
  constexpr int kKeys = 20'000;
  {
    auto db = open_db(path);
    for (int i = 0; i < kKeys; ++i) ASSERT_TRUE(db->append("old/" + std::to_string(i), Atom::from_int(i)).has_value());
  }
  auto db = open_db(path);
  const std::string filler(100, 'f');
  for (int i = 0; i < kKeys; ++i) {
    ASSERT_TRUE(db->append("new/" + std::to_string(i), Atom::from_text(filler + std::to_string(i))).has_value());
    // Spot checks during the appends, each 997th step, reach both the keys replayed at open and
    // those just written.
    if (i % 997 == 0) {
      ASSERT_EQ(**db->get("old/" + std::to_string(i)), Atom::from_int(i));
      ASSERT_EQ(**db->get("new/" + std::to_string(i)), Atom::from_text(filler + std::to_string(i)));
    }
  }
  // The old and new key sets are disjoint, so their sizes add.
  EXPECT_EQ(db->keys().size(), 2u * kKeys);
  for (int i = 0; i < kKeys; i += 7) {
    ASSERT_EQ(**db->get("old/" + std::to_string(i)), Atom::from_int(i));
    ASSERT_EQ(**db->get("new/" + std::to_string(i)), Atom::from_text(filler + std::to_string(i)));
  }
  // Keys run from 0 to kKeys - 1, so this one was never written.
  EXPECT_FALSE(db->exists("new/" + std::to_string(kKeys)));
}

TEST(EngineTest, OpenFailsWithIoForAnUnusablePath) {
  TempDir dir;
  // The parent directory does not exist, so the open fails with an Io error.
  auto db = VornDB::with_config(dir.file("missing/db"), kPlain);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().kind(), ErrorKind::Io);
  // A path value opens the same file as its text.
  const std::filesystem::path p = dir.path() / "db";
  ASSERT_TRUE(open_db(p.string())->append("k", Atom::from_int(1)).has_value());
  auto by_path = VornDB::with_config(p, kPlain);
  ASSERT_TRUE(by_path.has_value());
  EXPECT_EQ(**(*by_path)->get("k"), Atom::from_int(1));
  // `path()` gives back the string form of the path it was opened with.
  EXPECT_EQ((*by_path)->path(), p.string());
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// A text or byte value of a megabyte or more is written from where it lies: the entry's bytes are
// exactly those of the ordinary encoding (time stamp aside), and it reads back, also after a reopen.
TEST(LargeValueTest, WrittenFromWhereItLiesWithTheOrdinaryBytes) {
  testing::TempDir dir;
  const std::string path = dir.file("large.db");
  // One byte value just over the threshold and one text value exactly at it, then a small value
  // well under it for contrast.
  std::vector<uint8_t> bytes(kGatherThreshold + 3);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  const std::string text(kGatherThreshold, 't');
  auto db = VornDB::with_config(path, DbConfig{});
  ASSERT_TRUE(db.has_value());
  const uint64_t a = (*db)->append_bytes("b", bytes).value();
  const uint64_t b = (*db)->append("t", Atom::from_text(text)).value();
  const uint64_t c = (*db)->append_bytes("small", std::vector<uint8_t>{1, 2, 3}).value();
  std::vector<uint8_t> want;
  for (const auto& [key, value] : {std::pair<std::string, Atom>{"b", Atom::from_bytes(bytes)},
                                   {"t", Atom::from_text(text)},
                                   {"small", Atom::from_bytes({1, 2, 3})}}) {
    std::vector<uint8_t> encoded;
    encode_atom(value, encoded);
    const size_t at = want.size();
    // `resize` zero-fills the new bytes, so the expected header has timestamp 0 and flags 0. Only
    // the two length fields are set.
    want.resize(at + kHeaderSize);
    const uint16_t key_len = static_cast<uint16_t>(key.size());
    const uint32_t val_len = static_cast<uint32_t>(encoded.size());
    std::memcpy(want.data() + at + 8, &key_len, 2);
    std::memcpy(want.data() + at + 10, &val_len, 4);
    want.insert(want.end(), key.begin(), key.end());
    want.insert(want.end(), encoded.begin(), encoded.end());
  }
  std::vector<uint8_t> file = testing::read_file(path);
  ASSERT_EQ(file.size(), want.size());
  // The stamps are zeroed at the offsets the appends returned, where each header begins.
  for (const uint64_t at : {a, b, c}) std::memset(file.data() + at, 0, 8);  // the time stamps
  EXPECT_TRUE(file == want);
  // The first round reads from the object that wrote the values, and the second from a fresh open
  // of the same file.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ((*db)->get("b").value(), Atom::from_bytes(bytes));
    EXPECT_EQ((*db)->get("t").value(), Atom::from_text(text));
    EXPECT_EQ((*db)->get("small").value(), Atom::from_bytes({1, 2, 3}));
    db = VornDB::with_config(path, DbConfig{});
    ASSERT_TRUE(db.has_value());
  }
}

}  // namespace
}  // namespace vorn
