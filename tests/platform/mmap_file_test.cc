#include "platform/mmap_file.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "testutil.h"

namespace vorn::platform {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(MappedFileTest, StoresReachTheFileAndSurviveReopening) {
  TempDir dir;
  const std::string path = dir.file("m.bin");
  write_file(path, {1, 2, 3, 4, 5, 6, 7, 8});
  {
    auto m = MappedFile::open(path, OpenMode::ReadWrite, MapAccess::ReadWrite);
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_EQ(m->size(), 8u);
    EXPECT_EQ(m->data()[7], 8);
    m->data()[0] = 0xEE;
    ASSERT_TRUE(m->flush());
    // The file seen through an ordinary read has the store while still mapped.
    uint8_t b = 0;
    ASSERT_TRUE(m->file().read_exact_at(0, &b, 1));
    EXPECT_EQ(b, 0xEE);
    m->data()[1] = 0xDD;  // never flushed explicitly: closing must not lose it
  }
  EXPECT_EQ(read_file(path), (std::vector<uint8_t>{0xEE, 0xDD, 3, 4, 5, 6, 7, 8}));

  auto ro = MappedFile::open(path, OpenMode::ReadOnly, MapAccess::ReadOnly);
  ASSERT_TRUE(ro) << ro.error().message();
  EXPECT_FALSE(ro->writable());
  EXPECT_EQ(ro->data()[1], 0xDD);
  EXPECT_FALSE(ro->resize(100));
  EXPECT_TRUE(ro->flush());
}

TEST(MappedFileTest, GrowKeepsContentZeroFillsAndMapsAgain) {
  TempDir dir;
  const std::string path = dir.file("grow.bin");
  auto m = MappedFile::open(path, OpenMode::ReadWriteCreate, MapAccess::ReadWrite);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->size(), 0u);  // an empty file has no mapping
  EXPECT_EQ(m->data(), nullptr);
  ASSERT_TRUE(m->flush());

  // Grow in steps past page and allocation-granularity sizes, writing a marker at each new end.
  uint64_t size = 0;
  for (uint64_t next : {1ull, 4095ull, 4097ull, 65536ull, 65537ull, 300000ull}) {
    SCOPED_TRACE(next);
    auto st = m->resize(next);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_EQ(m->size(), next);
    if (size > 0) {
      EXPECT_EQ(m->data()[size - 1], static_cast<uint8_t>(size));
    }
    for (uint64_t i = size; i < next - 1; ++i) ASSERT_EQ(m->data()[i], 0) << i;
    m->data()[next - 1] = static_cast<uint8_t>(next);
    size = next;
  }
  ASSERT_TRUE(m->flush());
  auto file_size = m->file().size();
  ASSERT_TRUE(file_size);
  EXPECT_EQ(*file_size, 300000u);

  // Shrinking keeps the head.
  ASSERT_TRUE(m->resize(4097));
  EXPECT_EQ(m->data()[4096], static_cast<uint8_t>(4097));
  ASSERT_TRUE(m->resize(0));
  EXPECT_EQ(m->data(), nullptr);
  m->close();
  EXPECT_TRUE(read_file(path).empty());
}

TEST(MappedFileTest, RemapSeesLengthChangedThroughTheFile) {
  TempDir dir;
  const std::string path = dir.file("r.bin");
  auto m = MappedFile::open(path, OpenMode::ReadWriteCreate, MapAccess::ReadWrite);
  ASSERT_TRUE(m);
  m->unmap();
  const uint8_t tail[3] = {9, 8, 7};
  ASSERT_TRUE(m->file().write_at(10, tail, 3));
  ASSERT_TRUE(m->remap());
  ASSERT_EQ(m->size(), 13u);
  EXPECT_EQ(m->data()[0], 0);
  EXPECT_EQ(m->data()[12], 7);

  MappedFile moved = std::move(*m);
  EXPECT_EQ(m->data(), nullptr);
  EXPECT_EQ(moved.data()[11], 8);
  EXPECT_FALSE(m->resize(1));  // the moved-from object holds no file
}

TEST(MappedFileTest, MissingFileAndWrongAccessFail) {
  TempDir dir;
  EXPECT_FALSE(MappedFile::open(dir.file("absent"), OpenMode::ReadWrite, MapAccess::ReadWrite));
  write_file(dir.file("x"), {1});
  // A writable mapping over a file opened read-only is refused by the system.
  auto m = MappedFile::open(dir.file("x"), OpenMode::ReadOnly, MapAccess::ReadWrite);
  EXPECT_FALSE(m);
}

// grow() maps the longer file before it lets the old mapping go: when the new mapping cannot be
// made, the old one stays in use with its pointer and content, and a later grow works.
TEST(MappedFileTest, FailedGrowKeepsTheOldMapping) {
  TempDir dir;
  const std::string path = dir.file("g.bin");
  write_file(path, std::vector<uint8_t>(4096, 7));
  auto m = MappedFile::open(path, OpenMode::ReadWrite, MapAccess::ReadWrite);
  ASSERT_TRUE(m);
  uint8_t* const before = m->data();
  MappedFile::fail_next_grows_for_testing(1);
  ASSERT_FALSE(m->grow(1 << 20));
  EXPECT_EQ(m->data(), before);
  EXPECT_EQ(m->size(), 4096u);
  m->data()[4095] = 9;  // still writable
  ASSERT_TRUE(m->grow(1 << 20));
  ASSERT_EQ(m->size(), uint64_t{1} << 20);
  EXPECT_EQ(m->data()[0], 7);
  EXPECT_EQ(m->data()[4095], 9);
  EXPECT_EQ(m->data()[(1 << 20) - 1], 0);
  m->data()[(1 << 20) - 1] = 1;
  ASSERT_TRUE(m->grow(4096));  // never shrinks
  EXPECT_EQ(m->size(), uint64_t{1} << 20);
  m->close();
  EXPECT_EQ(read_file(path).size(), size_t{1} << 20);
}

// A file's identity is the same whichever spelling reached it, and differs between files.
TEST(MappedFileTest, IdentityNamesTheFileWhicheverPathReachedIt) {
  TempDir dir;
  write_file(dir.file("a"), {1});
  write_file(dir.file("b"), {1});
  auto a = File::open(dir.file("a"), OpenMode::ReadOnly);
  ASSERT_TRUE(a);
  auto id = file_identity(*a);
  ASSERT_TRUE(id);
  for (const std::string& spelling : {dir.file("a"), dir.file("./a"), dir.file("sub/../a")}) {
    SCOPED_TRACE(spelling);
    if (spelling.find("sub") != std::string::npos) std::filesystem::create_directory(dir.path() / "sub");
    auto same = path_identity(spelling);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, *id);
  }
  auto other = path_identity(dir.file("b"));
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other == *id);
  EXPECT_FALSE(path_identity(dir.file("absent")));
}

}  // namespace
}  // namespace vorn::platform
