#include "util/keyed_hash.h"

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ml/text_key.h"
#include "testutil.h"

namespace vorn::ml {
namespace {

using feature_store::TextHash;
using feature_store::TextTuple;
using feature_store::TupleHash;

// Every length class the hash reads differently: none, 1-3, 4-7, 8-16 bytes, and longer.
const char* const kNames[] = {"", "a", "abc", "user", "user-42", "entity-1", "entity-0000001", "sixteen-bytes-ok",
                              "seventeen-bytes-x", "a feature name well past thirty-two bytes long"};

TEST(KeyedHashTest, TheKeyChangesEveryHashAndTheMapsUseTheProcessKey) {
  const uint64_t key = process_hash_key();
  EXPECT_EQ(process_hash_key(), key);
  const uint64_t other = key ^ 0x5bd1e9955bd1e995ull;
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    EXPECT_NE(keyed_hash(name, key), keyed_hash(name, other));
    EXPECT_EQ(KeyedTextHash{}(name), keyed_hash(name, key));
    EXPECT_EQ(TextHash{}(name), keyed_hash(name, key));
    const TextTuple<2> row{{"group", name}};
    EXPECT_EQ(TupleHash<2>{}(row), TupleHash<2>{key}(row));
    EXPECT_NE(TupleHash<2>{}(row), TupleHash<2>{other}(row));
    EXPECT_EQ(TupleHash<2>{}(feature_store::pack(row)), TupleHash<2>{}(row));
  }
}

// Names chosen so that the standard, unkeyed hash puts all of them in one bucket of a map sized
// for them spread out under the keyed hash.
TEST(KeyedHashTest, NamesCraftedAgainstAnUnkeyedHashSpreadOut) {
  constexpr size_t kCount = 1000;
  std::unordered_map<std::string, int, std::hash<std::string_view>, std::equal_to<>> unkeyed;
  unkeyed.reserve(kCount);
  const size_t buckets = unkeyed.bucket_count();
  std::vector<std::string> names;
  for (uint64_t i = 0; names.size() < kCount; ++i) {
    std::string name = "entity-" + std::to_string(i);
    if (std::hash<std::string_view>{}(name) % buckets == 0) names.push_back(std::move(name));
  }
  for (const std::string& name : names) unkeyed.emplace(name, 0);
  ASSERT_EQ(unkeyed.bucket_count(), buckets);
  ASSERT_EQ(unkeyed.bucket_size(unkeyed.bucket(names[0])), kCount);

  std::unordered_map<std::string, int, TextHash, std::equal_to<>> keyed;
  keyed.reserve(kCount);
  for (const std::string& name : names) keyed.emplace(name, 0);
  size_t fullest = 0;
  for (size_t b = 0; b < keyed.bucket_count(); ++b) fullest = std::max(fullest, keyed.bucket_size(b));
  EXPECT_LT(fullest, 16u);  // about 6 for 1,000 names spread at random over as many buckets
}

}  // namespace
}  // namespace vorn::ml
