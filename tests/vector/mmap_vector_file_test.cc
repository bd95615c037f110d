// The store file: its exact bytes, pre-sizing and growth, and opens of damaged files.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "vector/mmap_vector.h"
#include "testutil.h"

namespace vorn {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Steps of 0.25 from `start` are exact in float for these lengths, so read-back vectors can be
// compared with plain equality; for example ramp(64, -0.5f) begins -0.5, -0.25, 0.
std::vector<float> ramp(uint16_t dims, float start) {
  std::vector<float> v(dims);
  for (uint16_t i = 0; i < dims; ++i) v[i] = start + 0.25f * static_cast<float>(i);
  return v;
}

// Reads a u64 in host byte order through memcpy, so offsets that are not multiples of 8 are fine
// too.
uint64_t u64_at(const std::vector<uint8_t>& bytes, size_t at) {
  uint64_t v = 0;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

void put_u64(std::vector<uint8_t>& bytes, size_t at, uint64_t v) { std::memcpy(bytes.data() + at, &v, sizeof v); }

// Defaults to the Euclidean metric and no listing; a null listing means the caller does not need
// the entries read back from an existing file.
Result<MmapVectorFile> open_file(const std::string& path, uint16_t dims, uint64_t capacity,
                                 MmapVectorFile::Listing* listing = nullptr,
                                 DistanceMetric metric = DistanceMetric::Euclidean) {
  return MmapVectorFile::open(path, dims, metric, capacity, listing);
}

TEST(MmapVectorFileTest, NewFileIsPresizedWithItsHeaderAndNothingElse) {
  TempDir dir;
  const std::string path = dir.file("v.mvec");
  {
    // Pre-sized length is capacity * (4 * dims + 258) + 64: 1000 * (512 + 258) + 64 = 770,064.
    auto file = open_file(path, 128, 1000, nullptr, DistanceMetric::DotProduct);
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_TRUE(file->created());
    ASSERT_TRUE(file->write_counters(0, 64));
  }
  const std::vector<uint8_t> bytes = read_file(path);
  ASSERT_EQ(bytes.size(), 770064u);
  // Bytes 8-9 hold dims 128 little-endian (0x80 0x00), byte 10 the metric byte, and bytes 16 and
  // 24 the vector count 0 and the write offset 64 (0x40) stored just above.
  std::vector<uint8_t> header = testing::hex(
      "43 45 56 4d  01 00 00 00  80 00 02 00  00 00 00 00"
      "00 00 00 00  00 00 00 00  40 00 00 00  00 00 00 00");
  header.resize(64, 0);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 64), header);
  // All room past the header stays zero, so entries exist only up to the write offset.
  for (size_t i = 64; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0) << "at " << i;
}

TEST(MmapVectorFileTest, EntriesAreWrittenBackToBackAndReadAtAnyAlignment) {
  TempDir dir;
  const std::string path = dir.file("v.mvec");
  const uint16_t dims = 64;
  auto file = open_file(path, dims, 4);
  ASSERT_TRUE(file);
  // Key lengths 1, 0 and 2 put the vectors at odd, even and odd offsets.
  const std::vector<std::string> keys = {"a", "", "bc"};
  // Each entry is a u16 key length, the key, then 4 * dims float bytes, so entry_size(k) is 2 + k
  // + 256 here and the offsets run 64, 323, 581, ending at 841.
  uint64_t offset = 64;
  std::vector<uint64_t> offsets;
  for (size_t i = 0; i < keys.size(); ++i) {
    offsets.push_back(offset);
    ASSERT_TRUE(file->append(offset, keys[i], ramp(dims, -1.5f + static_cast<float>(i))));
    offset += file->entry_size(keys[i].size());
  }
  EXPECT_EQ(offsets, (std::vector<uint64_t>{64, 64 + 2 + 1 + 256, 64 + 2 + 1 + 256 + 2 + 256}));
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<float> back(dims);
    ASSERT_TRUE(file->read_vector(offsets[i], back.data()));
    EXPECT_EQ(back, ramp(dims, -1.5f + static_cast<float>(i)));
  }
  // Appends do not move the header counters; only write_counters stores them, and the reopen below
  // trusts those values.
  ASSERT_TRUE(file->write_counters(3, offset));
  file->close();

  const std::vector<uint8_t> bytes = read_file(path);
  EXPECT_EQ(u64_at(bytes, 16), 3u);
  EXPECT_EQ(u64_at(bytes, 24), offset);
  // The second entry: its key length 0, then the floats at once.
  EXPECT_EQ(bytes[offsets[1]], 0);
  EXPECT_EQ(bytes[offsets[1] + 1], 0);
  float first = 0;
  std::memcpy(&first, bytes.data() + offsets[1] + 2, 4);
  EXPECT_EQ(first, -0.5f);

  MmapVectorFile::Listing listing;
  // Capacity 0 on an existing file still lists all three entries, walking from 64 up to the stored
  // write offset.
  auto reopened = open_file(path, dims, 0, &listing);
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_FALSE(reopened->created());
  ASSERT_EQ(listing.entries.size(), 3u);
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(listing.entries[i].key, keys[i]);
    EXPECT_EQ(listing.entries[i].offset, offsets[i]);
  }
  EXPECT_EQ(listing.vector_count, 3u);
  EXPECT_EQ(listing.write_offset, offset);
}

TEST(MmapVectorFileTest, GrowthDoublesOrLeavesAMebibyteBeyondTheEntry) {
  TempDir dir;
  {
    // Capacity 0: a bare header, and the first entry grows the file by its length and 1 MiB.
    const std::string path = dir.file("empty.mvec");
    auto file = open_file(path, 64, 0);
    ASSERT_TRUE(file);
    EXPECT_EQ(read_file(path).size(), 64u);
    ASSERT_TRUE(file->append(64, "key", ramp(64, 1.0f)));
    EXPECT_EQ(file->mapped_size(), 64u + 261 + 1048576);
    std::vector<float> back(64);
    ASSERT_TRUE(file->read_vector(64, back.data()));
    EXPECT_EQ(back, ramp(64, 1.0f));
  }
  {
    // The floor beats doubling: 769,900 + 524 + 1,048,576 > 2 * 770,064.
    const std::string path = dir.file("full.mvec");
    auto file = open_file(path, 128, 1000);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->append(769900, "0123456789", ramp(128, 2.0f)));
    // Entry end 769,900 + 2 + 10 + 512 = 770,424, plus 1 MiB gives 1,819,000, against 1,540,128
    // for doubling.
    EXPECT_EQ(file->mapped_size(), 1819000u);
    file->close();
    // The grown length stays on disk after close; it is not trimmed back to the write offset.
    EXPECT_EQ(read_file(path).size(), 1819000u);
  }
  {
    // Doubling beats the floor for a large file.
    const std::string path = dir.file("large.mvec");
    // The request ends at 4,112,300, and its floor of 5,160,876 loses to 8,224,128.
    auto file = open_file(path, 64, 8000);  // 8000 * 514 + 64 = 4,112,064 bytes
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->grow(4112000, 300));
    EXPECT_EQ(file->mapped_size(), 2u * 4112064);
  }
}

TEST(MmapVectorFileTest, ReopenChecksTheHeaderInOrderAndLeavesAFailedFileAlone) {
  TempDir dir;
  const std::string good = dir.file("good.mvec");
  {
    // Capacity 1 gives a 64 + 514 = 578-byte file whose header every case below patches.
    auto file = open_file(good, 64, 1);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write_counters(0, 64));
  }
  const std::vector<uint8_t> pristine = read_file(good);

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint16_t dims;
    ErrorKind kind;
    std::string want;
  };
  auto patched = [&](size_t at, std::vector<uint8_t> with) {
    std::vector<uint8_t> b = pristine;
    std::copy(with.begin(), with.end(), b.begin() + at);
    return b;
  };
  // Puts a bad magic, version 9 and dims 256 in one header, so only the first check that runs can
  // name the fault.
  std::vector<uint8_t> magic_and_more = patched(0, {'X', 'E', 'V', 'M', 9, 0, 0, 0, 0, 1});
  const Case cases[] = {
      {"empty file", {}, 64, ErrorKind::CorruptedIndex, "Invalid mmap vector file magic"},
      {"short file", {0x43, 0x45}, 64, ErrorKind::CorruptedIndex, "Invalid mmap vector file magic"},
      {"magic checked before version and dims", magic_and_more, 64, ErrorKind::CorruptedIndex,
       "Invalid mmap vector file magic"},
      {"version", patched(4, {7, 0, 0, 0}), 64, ErrorKind::CorruptedIndex, "Unsupported mmap vector file version: 7"},
      {"version before dims", patched(4, {2, 0, 0, 0}), 128, ErrorKind::CorruptedIndex,
       "Unsupported mmap vector file version: 2"},
      {"dims", pristine, 65, ErrorKind::DimensionMismatch, VornError::dimension_mismatch(65, 64).message()},
      {"header cut short", std::vector<uint8_t>(pristine.begin(), pristine.begin() + 40), 64, ErrorKind::CorruptedIndex,
       VornError::corrupted_index("Truncated mmap vector file header").message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("bad.mvec");
    write_file(path, c.bytes);
    // Capacity 1000 exceeds what these files hold, yet a failed open must neither resize nor
    // rewrite them.
    auto file = open_file(path, c.dims, 1000);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().kind(), c.kind);
    EXPECT_NE(file.error().message().find(c.want), std::string::npos) << file.error().message();
    // Neither the header nor the length changes.
    EXPECT_EQ(read_file(path), c.bytes);
  }
}

TEST(MmapVectorFileTest, DamagedCountersAndEntriesFailTheOpen) {
  TempDir dir;
  const std::string good = dir.file("good.mvec");
  const uint16_t dims = 64;
  uint64_t end = 0;
  {
    auto file = open_file(good, dims, 4);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->append(64, "one", ramp(dims, 0)));
    // entry_size(3) is 261, so the second entry starts at 325 and `end` becomes 586.
    end = 64 + file->entry_size(3);
    ASSERT_TRUE(file->append(end, "two", ramp(dims, 1)));
    end += file->entry_size(3);
    ASSERT_TRUE(file->write_counters(2, end));
  }
  const std::vector<uint8_t> pristine = read_file(good);

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* want;
  };
  auto with_offset = [&](uint64_t write_offset) {
    std::vector<uint8_t> b = pristine;
    put_u64(b, 24, write_offset);
    return b;
  };
  std::vector<uint8_t> bad_key = pristine;
  // Damages the middle byte of the first key, leaving its length and the layout intact.
  bad_key[64 + 2 + 1] = 0xFF;  // "o\xFFe"
  std::vector<uint8_t> long_key = pristine;
  // Offset 325 is the second entry's length field; a large value makes its key run past the write
  // offset.
  long_key[64 + 256 + 5] = 0xFF;  // the second entry's key length becomes 0xFF03
  long_key[64 + 256 + 5 + 1] = 0xFF;
  const Case cases[] = {
      {"write offset 0", with_offset(0), "Invalid mmap vector file write offset: 0"},
      {"write offset inside the header", with_offset(63), "Invalid mmap vector file write offset: 63"},
      {"write offset past the end", with_offset(pristine.size() + 1), "Invalid mmap vector file write offset"},
      {"write offset inside an entry", with_offset(end - 1), "Truncated mmap vector file entry"},
      {"key length past write offset", long_key, "Truncated mmap vector file entry"},
      {"key not UTF-8", bad_key, "Invalid UTF-8 key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("bad.mvec");
    write_file(path, c.bytes);
    MmapVectorFile::Listing listing;
    auto file = open_file(path, dims, 4, &listing);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().kind(), ErrorKind::CorruptedIndex);
    EXPECT_NE(file.error().message().find(c.want), std::string::npos) << file.error().message();
    // Capacity 4 equals the pristine size, so this shows only that the length is unchanged.
    EXPECT_EQ(read_file(path).size(), c.bytes.size());
  }

  // A repeated key (never written by the store) is listed twice; the write offset 64 lists nothing.
  {
    std::vector<uint8_t> twice = pristine;
    // Overwrites the second key at 586 - 256 - 3 = 327, just after its length field, so two
    // entries share one key.
    std::memcpy(twice.data() + end - dims * 4 - 3, "one", 3);
    const std::string path = dir.file("twice.mvec");
    write_file(path, twice);
    MmapVectorFile::Listing listing;
    ASSERT_TRUE(open_file(path, dims, 4, &listing));
    ASSERT_EQ(listing.entries.size(), 2u);
    EXPECT_EQ(listing.entries[1].key, "one");
    // The listing object is reused; the empty result shows an open replaces its earlier entries.
    write_file(path, with_offset(64));
    ASSERT_TRUE(open_file(path, dims, 4, &listing));
    EXPECT_TRUE(listing.entries.empty());
    // The header count is not checked against the entries actually walked.
    EXPECT_EQ(listing.vector_count, 2u);  // taken from the header as it is
  }
}

TEST(MmapVectorFileTest, ReopenWithAnotherMetricKeepsTheStoredMetricByte) {
  TempDir dir;
  const std::string path = dir.file("v.mvec");
  {
    auto file = open_file(path, 64, 1, nullptr, DistanceMetric::Cosine);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write_counters(0, 64));
  }
  {
    // The metric is not checked on reopen, so another metric is accepted.
    auto file = open_file(path, 64, 1, nullptr, DistanceMetric::DotProduct);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE(file->write_counters(0, 64));
  }
  // Zero is the byte written for Cosine; neither the reopen nor write_counters replaces it with
  // DotProduct's 2.
  EXPECT_EQ(read_file(path)[10], 0);
}

TEST(MmapVectorFileTest, OverlongKeysAreRefused) {
  TempDir dir;
  auto file = open_file(dir.file("v.mvec"), 64, 0);
  ASSERT_TRUE(file);
  // 65,535 is the largest key a u16 length field can hold; appending it to a capacity-0 file
  // forces growth.
  const std::string longest(65535, 'k');
  ASSERT_TRUE(file->append(64, longest, ramp(64, 0)));
  EXPECT_EQ(file->entry_size(longest.size()), 2u + 65535 + 256);
  // One byte more cannot be encoded and fails with KeyTooLong.
  auto refused = file->append(64 + file->entry_size(longest.size()), longest + "k", ramp(64, 0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::KeyTooLong);
}

}  // namespace
}  // namespace vorn
