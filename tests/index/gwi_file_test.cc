// The gravity-well index file: exact header bytes, sizing and growth, what reaches the disk when,
// reopening, and damaged files.
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "index/gwi.h"
#include "platform/mmap_file.h"
#include "testutil.h"
#include "util/registry.h"
#include "vorndb/vorndb.h"

namespace vorn {
namespace {

using testing::TempDir;

constexpr uint16_t kDims = 64;

// Sets only the shape fields; metric, kmeans_iterations and the rest keep GwiConfig's defaults.
GwiConfig config(uint16_t b, uint8_t levels, uint64_t capacity, uint16_t dims = kDims) {
  GwiConfig c;
  c.dims = dims;
  c.branching_factor = b;
  c.num_levels = levels;
  c.initial_capacity = capacity;
  return c;
}

// A vector of kDims floats: `x` at position `pos`, zeros elsewhere.
std::vector<float> at(float x, size_t pos = 0) {
  std::vector<float> v(kDims, 0.0f);
  v[pos] = x;
  return v;
}

// Reads a T at a byte offset in host order; memcpy allows unaligned offsets. Offset 16 holds
// entry_count, 24 holds write_offset and 48 holds data_start, as the assertions against those
// accessors show.
template <class T>
T field(const std::vector<uint8_t>& bytes, size_t offset) {
  T v;
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

template <class T>
void set_field(std::vector<uint8_t>& bytes, size_t offset, T v) {
  std::memcpy(bytes.data() + offset, &v, sizeof v);
}

// A failed create is recorded by EXPECT_TRUE. Callers own the index, and its destruction writes
// the header, as HeaderIsRewrittenByInitializeFlushAndEnd shows.
std::unique_ptr<GravityWellIndex> make(const std::string& path, const GwiConfig& c) {
  auto index = GravityWellIndex::create(path, c);
  EXPECT_TRUE(index) << index.error().message();
  return std::move(*index);
}

TEST(GwiFileTest, NewFileHeaderAndSize) {
  TempDir dir;
  const std::string path = dir.file("a.gwi");
  make(path, config(16, 3, 10000)).reset();
  // Continuing the sum: 1,118,528 + 4,096 × 16 = 1,184,064. Room for 10,000 entries of 276 bytes
  // (2,760,000) then brings the file to 3,944,064.
  const std::vector<uint8_t> bytes = testing::read_file(path);
  // 4,369 attractors of 256 bytes end at 1,118,528; 4,096 leaves of 16 bytes follow.
  ASSERT_EQ(bytes.size(), 3944064u);
  const std::vector<uint8_t> want = testing::hex(
      "47574958 01000000 4000 1000 03 00 0000"
      "0000000000000000 40111200 00000000 4000000000000000"
      "4011110000000000 4011120000000000 0000000000000000");
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 64), want);
  // Every byte past the header is zero on creation, attractors and leaf table included.
  for (size_t i = 64; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;

  // The root alone: one leaf, attractor_end 64 + 4 * dims.
  const std::string root_only = dir.file("b.gwi");
  auto index = make(root_only, config(16, 0, 1));
  // One attractor of 64 floats (256 bytes) and one 16-byte leaf record follow the 64-byte header;
  // capacity 1 then reserves one 276-byte entry.
  EXPECT_EQ(index->data_start(), 64u + 256 + 16);
  EXPECT_EQ(index->mapped_size(), 64u + 256 + 16 + 276);
  EXPECT_EQ(index->clusters().size(), 1u);

  // The deepest tree a header can describe: 255 levels of one node each, one leaf. Created, and
  // opened again from its header.
  const std::string deepest = dir.file("c.gwi");
  // B = 1 keeps one node per level, so 256 attractors (the root plus 255 levels) of 256 bytes
  // each.
  make(deepest, config(1, 255, 1)).reset();
  auto reopened = GravityWellIndex::open(deepest);
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ((*reopened)->data_start(), 64u + 256 * 256 + 16);
  EXPECT_EQ((*reopened)->clusters().size(), 1u);
}

TEST(GwiFileTest, CreateRefusesBadShapesWithoutTouchingTheDisk) {
  TempDir dir;
  struct Case {
    const char* name;
    GwiConfig config;
    ErrorKind kind;
    const char* message;
  };
  // Shapes are checked before the file is made, so no refused case may leave a file behind.
  const Case cases[] = {
      {"dims 63", config(2, 1, 1, 63), ErrorKind::DimensionMismatch, "Dimension mismatch: expected 64, got 63"},
      {"dims 8193", config(2, 1, 1, 8193), ErrorKind::DimensionMismatch, "Dimension mismatch: expected 64, got 8193"},
      {"65,537 leaves", config(257, 2, 1), ErrorKind::InvalidPath, nullptr},
      {"no leaves", config(0, 1, 1), ErrorKind::InvalidPath, nullptr},
      {"size overflows", config(2, 1, UINT64_MAX / 2), ErrorKind::InvalidPath, nullptr},
  };
  // 257 × 257 = 66,049 leaves is refused, B = 0 gives no leaves, and UINT64_MAX / 2 entries of 276
  // bytes overflow the file size.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    auto index = GravityWellIndex::create(path, c.config);
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error().kind(), c.kind);
    if (c.message != nullptr) {
      EXPECT_EQ(index.error().message(), c.message);
    }
    EXPECT_FALSE(platform::path_exists(path));
  }
  // The dimension counts just inside the refused 63 and 8193 are accepted.
  for (uint16_t dims : {uint16_t{64}, uint16_t{8192}}) {
    EXPECT_TRUE(GravityWellIndex::create(dir.file("ok" + std::to_string(dims)), config(2, 1, 1, dims)));
  }
  auto missing_dir = GravityWellIndex::create(dir.file("no/such/dir.gwi"), config(2, 1, 1));
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().kind(), ErrorKind::InvalidPath);
}

// The header on disk moves with initialize_attractors, a flush and the end of the object;
// entries appended since are beyond its write_offset, unseen by an open.
TEST(GwiFileTest, HeaderIsRewrittenByInitializeFlushAndEnd) {
  TempDir dir;
  const std::string path = dir.file("h.gwi");
  auto index = make(path, config(2, 1, 100));
  ASSERT_TRUE(index->initialize_attractors({at(1), at(1, 1)}));
  const uint64_t start = index->data_start();
  std::vector<uint8_t> bytes = testing::read_file(path);
  // After initialize_attractors, entry_count is 0 and write_offset equals data_start.
  EXPECT_EQ(field<uint64_t>(bytes, 16), 0u);
  EXPECT_EQ(field<uint64_t>(bytes, 24), start);
  ASSERT_TRUE(index->insert("k", at(1)));
  bytes = testing::read_file(path);
  EXPECT_EQ(field<uint64_t>(bytes, 24), start);  // an insert leaves the header alone
  ASSERT_TRUE(index->flush());
  bytes = testing::read_file(path);
  EXPECT_EQ(field<uint64_t>(bytes, 16), 1u);
  // One entry takes 4 + 1 + 256 bytes: a 4-byte prefix, the one-byte key and 64 floats.
  EXPECT_EQ(field<uint64_t>(bytes, 24), start + 4 + 1 + 256);
  // The entry itself is in the file: length 1, leaf 0, "k", then the floats.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + start, bytes.begin() + start + 9), testing::hex("0100 0000 6b 0000803f"));

  // An open now sees the flushed entry, not the one appended after the flush.
  ASSERT_TRUE(index->insert("j", at(1)));
  {
    auto early = GravityWellIndex::open(path);
    ASSERT_TRUE(early) << early.error().message();
    EXPECT_EQ((*early)->entry_count(), 1u);
    EXPECT_EQ((*early)->key_index().size(), 1u);
    (*early)->detach();
  }
  // Ending the object writes the header once more, now counting both entries.
  index.reset();
  bytes = testing::read_file(path);
  EXPECT_EQ(field<uint64_t>(bytes, 16), 2u);
  EXPECT_EQ(field<uint64_t>(bytes, 24), start + 2 * (4 + 1 + 256));
}

TEST(GwiFileTest, ReopenRestoresTreeCountersAndMembers) {
  TempDir dir;
  const std::string path = dir.file("r.gwi");
  auto index = make(path, config(4, 2, 10, kDims));
  std::vector<std::vector<float>> samples;
  // Forty samples are spread over five axes with seven magnitudes, so the clustering has distinct
  // groups to find.
  for (int i = 0; i < 40; ++i) samples.push_back(at(static_cast<float>(i % 7) + 1.0f, static_cast<size_t>(i % 5)));
  ASSERT_TRUE(index->initialize_attractors(samples));
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(index->insert("key" + std::to_string(i), samples[static_cast<size_t>(i)]));
  // "dup" is filed twice, under two different leaves.
  ASSERT_TRUE(index->insert("dup", at(1, 0)));
  // The key index keeps this second filing; after reopening, its offset reads back at(1, 3).
  ASSERT_TRUE(index->insert("dup", at(1, 3)));
  const auto tree = index->attractors();
  const auto clusters = index->clusters();
  const auto keys = index->key_index();
  const uint64_t count = index->entry_count();
  const uint64_t offset = index->write_offset();
  // Confirms the two filings landed in different leaves, the case the member-list comparison after
  // reopening has to carry.
  ASSERT_NE(keys.at("dup").leaf, index->find_cluster(at(1, 0)));
  index.reset();

  auto reopened = GravityWellIndex::open(path);
  ASSERT_TRUE(reopened) << reopened.error().message();
  GravityWellIndex& r = **reopened;
  EXPECT_TRUE(r.attractors_initialized());
  EXPECT_EQ(r.attractors(), tree);
  EXPECT_EQ(r.clusters(), clusters);
  EXPECT_EQ(r.entry_count(), count);
  // The 30 keyed samples plus the two filings of "dup".
  EXPECT_EQ(count, 32u);
  EXPECT_EQ(r.write_offset(), offset);
  ASSERT_EQ(r.key_index().size(), keys.size());
  for (const auto& [key, slot] : keys) {
    SCOPED_TRACE(key);
    EXPECT_EQ(r.key_index().at(key).offset, slot.offset);
    EXPECT_EQ(r.key_index().at(key).leaf, slot.leaf);
  }
  auto entry = r.read_entry_at(r.key_index().at("dup").offset);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->vector, at(1, 3));
  EXPECT_EQ(r.config().branching_factor, 4);
  EXPECT_EQ(r.config().num_levels, 2);
  // initial_capacity and kmeans_iterations come back as 10000 and 10, not the 10 given to create,
  // so open does not take them from the file.
  EXPECT_EQ(r.config().initial_capacity, 10000u);
  EXPECT_EQ(r.config().kmeans_iterations, 10u);
}

TEST(GwiFileTest, GrowsOnlyWhenAnEntryDoesNotFit) {
  TempDir dir;
  const std::string path = dir.file("g.gwi");
  // Capacity 1 with B = 2 and L = 1 gives data_start = 64 + 3 × 256 + 2 × 16 = 864, so the map
  // ends at 864 + 276 = 1,140.
  auto index = make(path, config(2, 1, 1));
  ASSERT_TRUE(index->initialize_attractors({at(1), at(-1)}));
  const uint64_t initial = index->mapped_size();
  ASSERT_EQ(initial, index->data_start() + 276);
  // 4 + 16 + 256 = 276 bytes: exactly fills the file.
  ASSERT_TRUE(index->insert("0123456789abcdef", at(1)));
  EXPECT_EQ(index->mapped_size(), initial);
  // This 261-byte entry no longer fits. needed = 1,140 + 261 = 1,401, and the map grows to twice
  // that, 2,802.
  ASSERT_TRUE(index->insert("x", at(-1)));
  const uint64_t needed = initial + 4 + 1 + 256;
  EXPECT_EQ(index->mapped_size(), 2 * needed);
  EXPECT_EQ(testing::read_file(path).size(), 2 * needed);
  // Entries written before the growth survive it.
  auto first = index->read_entry_at(index->key_index().at("0123456789abcdef").offset);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->vector, at(1));
  index.reset();
  auto reopened = GravityWellIndex::open(path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->entry_count(), 2u);
}

// A growth whose new map cannot be made leaves the old map in use: the insert fails, every
// earlier entry stays readable, and later inserts grow the file normally.
TEST(GwiFileTest, FailedGrowthKeepsTheMapAndEveryEntry) {
  TempDir dir;
  const std::string path = dir.file("g.gwi");
  auto index = make(path, config(2, 1, 1));
  ASSERT_TRUE(index->initialize_attractors({at(1), at(-1)}));
  ASSERT_TRUE(index->insert("a", at(1)));
  // Makes the next grow fail, so this insert is the one that cannot remap.
  platform::MappedFile::fail_next_grows_for_testing(1);
  EXPECT_FALSE(index->insert("b", at(-1)));
  EXPECT_TRUE(index->has_map());
  EXPECT_EQ(index->entry_count(), 1u);
  // nprobe 2 covers both leaves, so "a" is the only entry there is to find.
  auto found = index->search_with_nprobe(at(1), 5, 2);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].key, "a");
  // With the injection spent, the same insert now grows the file.
  ASSERT_TRUE(index->insert("b", at(-1)));
  ASSERT_TRUE(index->insert("c", at(1)));
  index.reset();
  auto reopened = GravityWellIndex::open(path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->entry_count(), 3u);
  EXPECT_EQ((*reopened)->key_index().size(), 3u);
}

// A checkpoint writes the map, then the header, then syncs; any step failing is reported, and
// the close export keeps such an index registered and intact (a replacing open changes nothing).
TEST(GwiFileTest, FailedCheckpointKeepsTheIndexRegistered) {
  TempDir dir;
  const std::string path = dir.file("c.gwi");
  // These C entry points return 1 on success and 0 on failure, and they name an index by its path
  // in the registry.
  ASSERT_EQ(VORN_gwi_new(path.c_str(), kDims, 2, 1, 4), 1);
  const std::vector<float> v = at(1);
  ASSERT_EQ(VORN_gwi_initialize(path.c_str(), v.data(), 1, kDims), 1);
  ASSERT_EQ(VORN_gwi_insert(path.c_str(), "a", v.data(), kDims), 1);
  std::string failing;
  // Installs the injection on the registered object under the registry lock; the callback fails
  // whichever step name `failing` holds.
  registry_of<GravityWellIndex>().locked([&](auto& m) {
    m.at(path)->set_failure_injection_for_testing([&](std::string_view p) { return p == failing; });
  });
  for (const char* point : {"flush", "header", "sync"}) {
    SCOPED_TRACE(point);
    failing = point;
    // Each failing step fails the flush. Close then also fails and leaves the index registered,
    // and an open of the same path fails without replacing it.
    EXPECT_EQ(VORN_gwi_flush(path.c_str()), 0);
    EXPECT_EQ(VORN_gwi_close(path.c_str()), 0);
    EXPECT_EQ(VORN_gwi_open(path.c_str()), 0);
    const int64_t count = VORN_gwi_len(path.c_str());
    // The still-registered object takes inserts as before.
    EXPECT_EQ(VORN_gwi_insert(path.c_str(), point, v.data(), kDims), 1);
    EXPECT_EQ(VORN_gwi_len(path.c_str()), count + 1);
    // Cleared so the next round starts from a working checkpoint.
    failing.clear();
  }
  // With no injection, close succeeds; the reopened file holds "a" plus one entry per failure
  // point, four in all.
  EXPECT_EQ(VORN_gwi_close(path.c_str()), 1);
  ASSERT_EQ(VORN_gwi_open(path.c_str()), 1);
  EXPECT_EQ(VORN_gwi_len(path.c_str()), 4);
  EXPECT_EQ(VORN_gwi_close(path.c_str()), 1);
}

TEST(GwiFileTest, NeverInitializedFileOpensWithZeroAttractors) {
  TempDir dir;
  const std::string path = dir.file("z.gwi");
  make(path, config(2, 2, 1)).reset();
  auto index = GravityWellIndex::open(path);
  ASSERT_TRUE(index);
  // A never-initialized file reads back as initialized. B = 2 and L = 2 give levels of 1, 2 and 4
  // nodes, all zero vectors.
  EXPECT_TRUE((*index)->attractors_initialized());
  ASSERT_EQ((*index)->attractors().size(), 3u);
  EXPECT_EQ((*index)->attractors()[2].size(), 4u);
  for (const auto& level : (*index)->attractors()) {
    for (const auto& v : level) EXPECT_EQ(v, std::vector<float>(kDims, 0.0f));
  }
  // Version is not checked.
  std::vector<uint8_t> bytes = testing::read_file(path);
  // The u32 at offset 4 is not checked by open.
  set_field<uint32_t>(bytes, 4, 2);
  testing::write_file(path, bytes);
  EXPECT_TRUE(GravityWellIndex::open(path));
}

// A damaged or foreign file fails to open with InvalidPath and is left exactly as it was.
TEST(GwiFileTest, DamagedFilesAreRefusedUntouched) {
  TempDir dir;
  const std::string good = dir.file("good.gwi");
  {
    auto index = make(good, config(2, 1, 4));
    ASSERT_TRUE(index->initialize_attractors({at(1), at(-1)}));
    ASSERT_TRUE(index->insert("first", at(1)));
    ASSERT_TRUE(index->insert("second", at(-1)));
  }
  const std::vector<uint8_t> original = testing::read_file(good);
  // Read from the undamaged file so cases can aim their damage relative to these fields.
  const uint64_t data_start = field<uint64_t>(original, 48);
  const uint64_t write_offset = field<uint64_t>(original, 24);

  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    const char* message;  // nullptr: any InvalidPath
  };
  // Offsets 24 and 48 are write_offset and data_start. Each entry opens at data_start with a u16
  // key length, and data_start + 3 falls short of the 4-byte prefix.
  const Case cases[] = {
      {"wrong magic", [](auto& b) { b[3] = 'Y'; }, "Invalid path: Invalid GWI file format"},
      {"shorter than a header", [](auto& b) { b.resize(63); }, nullptr},
      {"empty", [](auto& b) { b.clear(); }, nullptr},
      {"write_offset past the end", [](auto& b) { set_field<uint64_t>(b, 24, b.size() + 1); }, nullptr},
      {"write_offset wraps", [](auto& b) { set_field<uint64_t>(b, 24, UINT64_MAX); }, nullptr},
      {"write_offset before data_start", [&](auto& b) { set_field<uint64_t>(b, 24, data_start - 1); }, nullptr},
      {"data_start inside the attractors", [](auto& b) { set_field<uint64_t>(b, 48, 64); }, nullptr},
      {"too many leaves", [](auto& b) { set_field<uint16_t>(b, 10, 65535); b[12] = 2; }, nullptr},
      {"attractors past the end", [](auto& b) { set_field<uint16_t>(b, 8, 65535); b[12] = 16; set_field<uint16_t>(b, 10, 2); }, nullptr},
      {"key length past write_offset", [&](auto& b) { set_field<uint16_t>(b, data_start, 0xFFFF); }, nullptr},
      {"entry cut by write_offset", [&](auto& b) { set_field<uint64_t>(b, 24, write_offset - 1); }, nullptr},
      {"three bytes of an entry", [&](auto& b) { set_field<uint64_t>(b, 24, data_start + 3); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string(c.name) + ".gwi");
    std::vector<uint8_t> bytes = original;
    // Each case damages a fresh copy of the good file.
    c.damage(bytes);
    testing::write_file(path, bytes);
    auto index = GravityWellIndex::open(path);
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error().kind(), ErrorKind::InvalidPath);
    if (c.message != nullptr) {
      EXPECT_EQ(index.error().message(), c.message);
    }
    // A refused open writes nothing back.
    EXPECT_EQ(testing::read_file(path), bytes);
  }
  auto missing = GravityWellIndex::open(dir.file("missing.gwi"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::InvalidPath);
  // Open does not create a missing file.
  EXPECT_FALSE(platform::path_exists(dir.file("missing.gwi")));
}

// An entry whose stored leaf is outside the tree is found by key but listed under no leaf.
TEST(GwiFileTest, ForeignLeafIndexIsKeptOutOfTheMemberLists) {
  TempDir dir;
  const std::string path = dir.file("f.gwi");
  {
    auto index = make(path, config(2, 1, 4));
    ASSERT_TRUE(index->initialize_attractors({at(1), at(-1)}));
    ASSERT_TRUE(index->insert("stray", at(1)));
    ASSERT_TRUE(index->insert("home", at(1)));
  }
  std::vector<uint8_t> bytes = testing::read_file(path);
  // Overwrites the u16 leaf that follows the first entry's u16 key length; that entry is "stray".
  set_field<uint16_t>(bytes, field<uint64_t>(bytes, 48) + 2, 0xFFFF);
  testing::write_file(path, bytes);
  auto index = GravityWellIndex::open(path);
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_EQ((*index)->key_index().at("stray").leaf, 0xFFFFu);
  EXPECT_EQ((*index)->clusters()[0], std::vector<std::string>{"home"});
  // Both leaves are probed and the stray vector equals the query, yet only "home" comes back,
  // because search reaches entries through the member lists.
  auto hits = (*index)->search_with_nprobe(at(1), 10, 2);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].key, "home");
}

}  // namespace
}  // namespace vorn
