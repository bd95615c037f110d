/*
 * Checks SHA-256 in three ways. The one-shot sha256 is compared against fixed vectors. A Sha256
 * fed in chunks must match the one-shot digest. finish must reset the hasher, so a second finish
 * or a moved hasher starts from empty input.
 */
#include "platform/sha256.h"

#include <string>
#include <vector>

#include "testutil.h"

namespace vorn::platform {
namespace {

TEST(Sha256Test, NistVectors) {
  struct Case {
    const char* name;
    std::string message;
    const char* want;
  };
  // The 56-byte "448 bits" message leaves no room for padding in its block, so padding spills into
  // a second block. The million-byte case runs many blocks through the compression loop.
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"896 bits",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {"million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_hex(sha256(c.message)), c.want);
  }
}

TEST(Sha256Test, IncrementalMatchesOneShotAcrossBlockBoundaries) {
  // Chunks of odd sizes straddle the 64-byte block edges and the padding boundary at 56.
  std::vector<uint8_t> data(1000);
  // Each byte depends on its position, so a chunk dropped, repeated or misplaced across a block
  // edge changes the digest.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
  const Sha256Digest want = sha256(std::span<const uint8_t>(data));
  // With 999, the input is one 999-byte chunk and then a 1-byte tail. With 56, the buffer sits
  // exactly at the padding boundary between updates.
  for (size_t chunk : {1u, 55u, 56u, 63u, 64u, 65u, 999u}) {
    SCOPED_TRACE(chunk);
    Sha256 h;
    for (size_t at = 0; at < data.size(); at += chunk) {
      h.update(std::span<const uint8_t>(data).subspan(at, std::min(chunk, data.size() - at)));
    }
    // An empty update must leave the state unchanged.
    h.update(std::span<const uint8_t>());
    EXPECT_EQ(h.finish(), want);
  }
}

TEST(Sha256Test, FinishStartsOver) {
  Sha256 h;
  h.update("ab");
  h.update("c");
  EXPECT_EQ(to_hex(h.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The second finish sees no input, so it yields the empty-message digest.
  EXPECT_EQ(to_hex(h.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The moved-to hasher must work from the reset state and hash "abc" correctly.
  Sha256 moved = std::move(h);
  moved.update("abc");
  EXPECT_EQ(to_hex(moved.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace vorn::platform
