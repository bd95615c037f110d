/*
 * Calls the C-compiled helpers: every export must resolve at link time, and a round trip on a
 * temporary file must return 0.
 */
#include <cstddef>
#include <string>

#include "testutil.h"

extern "C" int vorn_c_functions_linked(void);
extern "C" int vorn_c_round_trip(const char* path);

namespace {

TEST(HeaderIsCTest, CHostRoundTrip) {
  vorn::testing::TempDir dir;
  EXPECT_EQ(vorn_c_functions_linked(), 1);
  EXPECT_EQ(vorn_c_round_trip(dir.file("c.log").c_str()), 0);
}

}  // namespace
