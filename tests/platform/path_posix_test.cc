#include <string>

#include "platform/path.h"
#include "testutil.h"

namespace vorn::platform {
namespace {

TEST(SplitPathPosixTest, ParentAndFileName) {
  struct Case {
    std::string path, parent, name;
  };
  const Case cases[] = {
      {"", "", ""},
      {"/", "", ""},
      {"//", "", ""},
      {"a", "", "a"},
      {"./a", ".", "a"},
      {"/a", "/", "a"},
      {"/x/y.d/log.db", "/x/y.d", "log.db"},
      {"a/b/", "a", "b"},
      {"a//b", "a", "b"},
      {"a/./b", "a", "b"},
      {"a/..", "", ""},
      {"a/.", "", "a"},  // a trailing "." vanishes, leaving "a" as the name
      {"..", "", ""},
      {"../a", "..", "a"},
      {"a\\b", "", "a\\b"},  // a backslash is an ordinary byte here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    PathParts got = split_path(c.path);
    EXPECT_EQ(got.parent, c.parent);
    EXPECT_EQ(got.file_name, c.name);
  }
  EXPECT_EQ(join_path("/", "a"), "/a");
  EXPECT_EQ(join_path("/x", "a"), "/x/a");
  EXPECT_EQ(join_path("/x/", "a"), "/x/a");
}

}  // namespace
}  // namespace vorn::platform
