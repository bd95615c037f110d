#include <string>

#include "platform/mmap_file.h"
#include "testutil.h"

namespace vorn::platform {
namespace {

TEST(MappedFileWindowsTest, ResizeReleasesTheViewTheSystemWouldRefuseToCut) {
  testing::TempDir dir;
  auto m = MappedFile::open(dir.file("m.bin"), OpenMode::ReadWriteCreate, MapAccess::ReadWrite);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->resize(65536));
  m->data()[0] = 'v';
  m->data()[65535] = 'z';
  // Straight through the file while the view is mapped, the system says no.
  Status direct = m->file().set_length(10);
  ASSERT_FALSE(direct);
  EXPECT_TRUE(direct.error().message().ends_with("(os error 1224)")) << direct.error().message();
  // Through the mapping it works: the view goes first.
  Status st = m->resize(10);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(m->size(), 10u);
  EXPECT_EQ(m->data()[0], 'v');
  ASSERT_TRUE(m->resize(70000));
  EXPECT_EQ(m->data()[65535], 0);
}

}  // namespace
}  // namespace vorn::platform
