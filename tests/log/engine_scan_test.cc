// The keys of a prefix found through the ordered view of the key index, against a walk of every
// key, while keys are added, deleted, revived and compacted between scans.
#include "log/engine.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "testutil.h"

namespace vorn {
namespace {

using testing::TempDir;

std::vector<std::string> walked(VornDB& db, std::string_view prefix) {
  std::vector<std::string> out;
  db.for_each_live_key([&](const VornDB::LiveKey& key) {
    if (key.name().starts_with(prefix)) out.emplace_back(key.name());
  });
  return out;
}

// The keys of the prefix met by the callback.
std::vector<std::string> through_view(VornDB& db, std::string_view prefix) {
  std::vector<std::string> out;
  db.for_each_live_key_with_prefix(prefix, [&](const VornDB::LiveKey& key) { out.emplace_back(key.name()); });
  return out;
}

TEST(EngineScanTest, KeysWithPrefixAgreeWithTheWalkInItsOrder) {
  TempDir dir;
  auto opened = VornDB::with_config(dir.file("scan.db"), DbConfig{});
  ASSERT_TRUE(opened);
  VornDB& db = **opened;
  // Pieces that make keys share long fronts (beyond the eight bytes compared at once), end
  // inside one another, hold bytes above 0x7F (which order after ASCII) and the NUL byte.
  const std::vector<std::string> pieces = {"a", "b", "ab", "\xC3\xA9", std::string("\0", 1), "z", "/", "common-front/0"};
  std::mt19937 rng(11);
  auto random_key = [&] {
    std::string key;
    for (size_t n = 1 + rng() % 4; n > 0; --n) key += pieces[rng() % pieces.size()];
    if (rng() % 2 == 0) key += std::to_string(rng() % 100000);
    return key;
  };
  const std::vector<std::string> fixed_prefixes = {"a", "ab", "\xC3", std::string("\0", 1), "common-front/0a", "zzzzzzzzz", ""};
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    // A bulk of keys in random order first (sorted when the view is built, and more than a
    // thousand of them for one prefix), then a few at a time (merged into the view).
    const int adds = round == 0 ? 6000 : round % 10 == 5 ? 300 : static_cast<int>(rng() % 4);
    for (int i = 0; i < adds; ++i) ASSERT_TRUE(db.append(random_key(), Atom::from_int(round)));
    if (round % 3 == 1) {
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(db.delete_key(random_key()));
    }
    if (round == 17 || round == 30) ASSERT_TRUE(db.compact());
    std::vector<std::string> prefixes = fixed_prefixes;
    for (int i = 0; i < 5; ++i) prefixes.push_back(random_key());
    for (const std::string& prefix : prefixes) {
      EXPECT_EQ(through_view(db, prefix), walked(db, prefix)) << "prefix of " << prefix.size() << " bytes";
    }
  }
  EXPECT_GT(walked(db, "a").size(), 1024u);
  // A prefix of most keys is walked; one of fewer is listed.
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(db.append("zz/" + std::to_string((i * 7919) % 20000), Atom::from_int(i)));
  for (const char* prefix : {"zz/", "zz/1", "zz/19"}) {
    EXPECT_EQ(through_view(db, prefix), walked(db, prefix)) << prefix;
  }
}

}  // namespace
}  // namespace vorn
