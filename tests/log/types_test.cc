/*
 * Tests the Atom value type, its record encoding, the Reader and Writer primitives and the text of
 * VornError messages. The table tests run each case under SCOPED_TRACE so that a failure names its
 * case. The encoding tests check encode_atom, encoded_atom_size and decode_atom against the same
 * expected bytes, so the size function and the decoder are held to exactly what the encoder emits.
 */
#include "log/types.h"

#include <cmath>
#include <limits>

#include "util/error.h"
#include "testutil.h"

namespace vorn {
namespace {

using testing::hex;

// Equality is checked per variant. A float never equals an int of the same value, and text never
// equals bytes. NaN is unequal even to itself, inside a vector as well. -0.0 equals 0.0 as IEEE
// comparison gives. Vectors must match in dims as well as elements, and two empty vectors with the
// same dims are equal.
TEST(AtomTest, EqualityFollowsVariantAndIeeeRules) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Atom a, b;
    bool want;
  };
  const Case cases[] = {
      {"float vs int", Atom::from_float(1.0), Atom::from_int(1), false},
      {"nan unequal to itself", Atom::from_float(nan), Atom::from_float(nan), false},
      {"signed zeros", Atom::from_float(-0.0), Atom::from_float(0.0), true},
      {"text vs bytes", Atom::from_text("a"), Atom::from_bytes({'a'}), false},
      {"null", Atom::null(), Atom::null(), true},
      {"vector dims differ", Atom::from_vector({1.0f}, 1), Atom::from_vector({1.0f}, 2), false},
      {"empty vectors same dims", Atom::from_vector({}, 3), Atom::from_vector({}, 3), true},
      {"vector nan", Atom::from_vector({NAN}, 1), Atom::from_vector({NAN}, 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Atom::eq(c.a, c.b), c.want);
  }
}

TEST(AtomTest, RecordFormBytes) {
  struct Case {
    const char* name;
    Atom atom;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"null", Atom::null(), hex("00000000")},
      {"float 1.5", Atom::from_float(1.5), hex("01000000 000000000000F83F")},
      {"int -1", Atom::from_int(-1), hex("02000000 FFFFFFFFFFFFFFFF")},
      {"text abc", Atom::from_text("abc"), hex("03000000 0300000000000000 616263")},
      {"bytes", Atom::from_bytes({0, 255}), hex("04000000 0200000000000000 00FF")},
      {"vector", Atom::from_vector({1.0f}, 1), hex("05000000 0100000000000000 0000803F 0100")},
  };
  // Each case must encode to exactly its bytes, and the predicted size must equal their length.
  // Decoding and then re-encoding must give back the same bytes, which checks the decoded payload
  // without Atom::eq. Only the kind is compared directly.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_atom(c.atom), c.bytes);
    EXPECT_EQ(encoded_atom_size(c.atom), c.bytes.size());
    auto back = decode_atom(c.bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->kind(), c.atom.kind());
    EXPECT_EQ(encode_atom(*back), c.bytes);
  }
}

TEST(AtomTest, DecodeRejectsDamagedInput) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"variant 6", hex("06000000")},
      {"short float", hex("01000000 0000")},
      {"text not utf8", hex("03000000 0200000000000000 C328")},
      {"text length past end", hex("03000000 FFFFFFFFFFFFFFFF 61")},
      {"vector count huge", hex("05000000 FFFFFFFFFFFFFF3F 00000000")},
      {"vector missing dims", hex("05000000 0100000000000000 0000803F")},
      {"empty", {}},
  };
  // Every damaged input, including an empty buffer, must fail with the Serialization kind and not
  // with some other error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_atom(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Serialization);
  }
}

// decode_atom reads one atom from the front and does not require the buffer to end where that atom
// ends.
TEST(AtomTest, TrailingBytesAreIgnored) {
  auto r = decode_atom(hex("00000000 DEADBEEF"));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->is_null());
}

TEST(RecordTest, ReaderChecksBooleansTagsAndCounts) {
  std::vector<uint8_t> buf;
  Writer w(&buf);
  w.boolean(true);
  w.u8(2);
  w.u8(1);
  w.u8(7);
  Reader r(buf);
  EXPECT_EQ(r.boolean().value(), true);
  EXPECT_FALSE(r.boolean().has_value());  // byte 2
  // These expectations rely on a rejected byte being consumed. After boolean() refuses 2,
  // optional_tag() reads the following 1. After it refuses 7 no bytes remain, so a four-byte fixed
  // read fails.
  EXPECT_EQ(r.optional_tag().value(), true);
  EXPECT_FALSE(r.optional_tag().has_value());  // byte 7
  EXPECT_FALSE(r.fixed<uint32_t>().has_value());
}

TEST(ErrorTest, MessagesFillPayloads) {
  struct Case {
    VornError error;
    const char* want;
  };
  const Case cases[] = {
      {VornError::io("disk full"), "IO error: disk full"},
      {VornError::serialization("bad"), "Serialization error: bad"},
      {VornError::database_not_found("x.db"), "Database not found: x.db"},
      {VornError::invalid_path(""), "Invalid path: "},
      {VornError::corrupted_entry(15), "Corrupted entry at offset 15"},
      {VornError::decompression_failed(), "Decompression failed"},
      {VornError::empty_key(), "Empty key is not allowed"},
      {VornError::key_too_long(70000), "Key too long: 70000 bytes (max 65535)"},
      {VornError::invalid_dimensions(3), "Invalid dimensions: 3 (must be 64-8192)"},
      {VornError::dimension_mismatch(128, 64), "Dimension mismatch: expected 128, got 64"},
      {VornError::length_mismatch(5, 6), "Dimension mismatch: expected 5, got 6"},
      {VornError::invalid_input("x"), "Invalid input: x"},
      {VornError::io_message("plan failed"), "IO error: plan failed"},
      {VornError::corrupted_index("bad magic"), "Corrupted HNSW index: bad magic"},
      {VornError::shape_mismatch(10, 12),
       "Shape mismatch: data size 10 does not match expected size 12 for shape"},
      {VornError::model_not_found("m"), "Model not found: m"},
      {VornError::checksum_mismatch("aa", "bb"), "Checksum mismatch: expected aa, got bb"},
      {VornError::run_not_found("r"), "Run not found: r"},
      {VornError::run_already_ended("r"), "Run already ended: r"},
  };
  // Each message is a fixed prefix with the payload filled in. The empty path case shows that an
  // empty payload still leaves the prefix and separator.
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.want);
}

}  // namespace
}  // namespace vorn
