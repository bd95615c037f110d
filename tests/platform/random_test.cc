#include "platform/random.h"

#include <array>
#include <set>
#include <vector>

#include "testutil.h"

namespace vorn::platform {
namespace {

TEST(OsRandomTest, FillsEveryByteAndDrawsDiffer) {
  // Every position must be written: a fill that stopped short (a short read taken for a whole
  // one) leaves the marker bytes of the tail in place. With 64 positions per run the chance that
  // all keep their marker by luck is nil.
  std::vector<uint8_t> a(100000, 0xAB);
  os_random_bytes(a);
  size_t tail_markers = 0;
  for (size_t i = a.size() - 64; i < a.size(); ++i) tail_markers += a[i] == 0xAB;
  EXPECT_LT(tail_markers, 64u);
  std::array<size_t, 256> counts{};
  for (uint8_t b : a) ++counts[b];
  for (size_t c : counts) EXPECT_GT(c, 0u);  // ~390 expected per value

  std::vector<uint8_t> b(a.size());
  os_random_bytes(b);
  EXPECT_NE(a, b);
  os_random_bytes(std::span<uint8_t>());  // nothing to fill is fine

  std::set<uint64_t> seen;
  for (int i = 0; i < 64; ++i) seen.insert(os_random_u64());
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace vorn::platform
