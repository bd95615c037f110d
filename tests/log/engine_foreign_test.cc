// Entries the database did not write itself: another process's appends (here, entry bytes added
// to the file behind the database's back) and those of another object of this process.
#include <fstream>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "log/engine.h"
#include "testutil.h"

namespace vorn {
namespace {

using testing::read_file;
using testing::TempDir;

std::unique_ptr<VornDB> open_db(const std::string& path, DbConfig config = {}) {
  auto db = VornDB::with_config(path, config);
  EXPECT_TRUE(db.has_value()) << db.error().message();
  return db ? std::move(*db) : nullptr;
}

// The bytes of one entry `key` = `value` as another writer puts them in the file.
std::vector<uint8_t> entry_bytes(const TempDir& dir, const std::string& key, const Atom& value) {
  const std::string scratch = dir.file("scratch-" + key + ".log");
  {
    auto db = open_db(scratch);
    EXPECT_TRUE(db->append(key, value).has_value());
  }
  return read_file(scratch);
}

// Appends `bytes` to the file as another process does.
void append_behind(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(testing::fs_path(path), std::ios::binary | std::ios::app);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<double> floats_of(VornDB& db, const std::string& key) {
  std::vector<double> out;
  auto history = db.get_history(key);
  EXPECT_TRUE(history.has_value());
  if (history) {
    for (const Atom& a : *history) {
      if (a.is_float()) out.push_back(a.as_float());
    }
  }
  return out;
}

// A writer outside the shared state (a process the system gave none) appends behind the
// database's back: an append after those bytes lands after them and indexes them first.
TEST(ForeignEntriesTest, AnAppendAfterAnotherWritersBytesIndexesThem) {
  TempDir dir;
  const std::string path = dir.file("data.log");
  auto db = open_db(path);
  ASSERT_EQ(db->append("a", Atom::from_int(1)).value(), 0u);
  const std::vector<uint8_t> other = entry_bytes(dir, "f", Atom::from_int(7));
  append_behind(path, other);
  append_behind(path, entry_bytes(dir, "g", Atom::from_int(8)));
  EXPECT_EQ(db->append("b", Atom::from_int(2)).value(), 28u + 2 * other.size());
  EXPECT_EQ(db->get("f").value(), Atom::from_int(7));
  EXPECT_EQ(db->get("g").value(), Atom::from_int(8));
  EXPECT_EQ(db->write_offset(), read_file(path).size());
}

// A damaged tail is cut before the next write only while nothing follows it: once another writer
// appended after it, its entries stay and the damaged bytes are skipped.
TEST(ForeignEntriesTest, ADamagedTailIsNotCutOnceAnotherWriterAppendedAfterIt) {
  TempDir dir;
  const std::string path = dir.file("data.log");
  {
    auto db = open_db(path);
    ASSERT_TRUE(db->append("a", Atom::from_int(1)).has_value());
  }
  append_behind(path, std::vector<uint8_t>(10, 0xFF));  // a partial header: the first write cuts it
  auto db = open_db(path);
  ASSERT_TRUE(db->exists("a"));
  append_behind(path, entry_bytes(dir, "f", Atom::from_int(7)));

  ASSERT_TRUE(db->append("b", Atom::from_int(2)).has_value());
  EXPECT_EQ(db->get("f").value(), Atom::from_int(7));
  db.reset();
  auto again = open_db(path);
  for (const auto& [key, value] : {std::pair{"a", 1}, {"f", 7}, {"b", 2}}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(again->get(key).value(), Atom::from_int(value));
  }
}

// A float difference is taken to the key's last value in the file, whoever wrote it.
TEST(ForeignEntriesTest, FloatDifferencesFollowValuesOtherWritersAppended) {
  struct Case {
    const char* name;
    void (*write_other)(const TempDir& dir, const std::string& path);
  };
  const Case cases[] = {
      {"another object of this process",
       [](const TempDir&, const std::string& path) {
         auto other = open_db(path, {.enable_delta = true});
         ASSERT_TRUE(other->append("k", Atom::from_float(20.0)).has_value());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("data.log");
    auto db = open_db(path, {.enable_delta = true});
    ASSERT_TRUE(db->append("k", Atom::from_float(10.0)).has_value());
    c.write_other(dir, path);
    ASSERT_TRUE(db->append("k", Atom::from_float(25.0)).has_value());
    EXPECT_EQ(db->get("k").value(), Atom::from_float(25.0));
    EXPECT_EQ(floats_of(*db, "k"), (std::vector<double>{10.0, 20.0, 25.0}));
    db.reset();
    auto again = open_db(path, {.enable_delta = true});
    EXPECT_EQ(floats_of(*again, "k"), (std::vector<double>{10.0, 20.0, 25.0}));
  }
}

// Another writer appends between the database's look at the file and its write (the test seam
// asked before each write lets it in), so the write lands after that writer's entry: they are
// indexed before the call answers, and a float difference taken to the value that entry
// replaced is followed by the value in full.
TEST(ForeignEntriesTest, AWriteThatLandsAfterAnotherWritersEntryIndexesItFirst) {
  struct Case {
    const char* name;
    void (*write)(VornDB& db);
    std::optional<Atom> value;  // of "k" afterwards
  };
  const Case cases[] = {
      {"Int", [](VornDB& db) { ASSERT_TRUE(db.append("k", Atom::from_int(5)).has_value()); }, Atom::from_int(5)},
      {"Float difference", [](VornDB& db) { ASSERT_TRUE(db.append("k", Atom::from_float(25.0)).has_value()); },
       Atom::from_float(25.0)},
      {"float batch",
       [](VornDB& db) { ASSERT_EQ(db.append_floats_batch("k", {30.0, 31.0}).value(), 2u); }, Atom::from_float(31.0)},
      {"delete", [](VornDB& db) { ASSERT_TRUE(db.delete_key("k").has_value()); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("data.log");
    auto db = open_db(path, {.enable_delta = true});
    ASSERT_TRUE(db->append("k", Atom::from_float(10.0)).has_value());
    const std::vector<uint8_t> other = entry_bytes(dir, "k", Atom::from_float(20.0));
    bool let_in = true;
    db->set_failure_injection_for_testing([&](std::string_view point) {
      if (point == "write" && std::exchange(let_in, false)) append_behind(path, other);
      return false;
    });
    c.write(*db);
    db->set_failure_injection_for_testing(nullptr);
    EXPECT_FALSE(let_in);
    EXPECT_EQ(db->get("k").value(), c.value);
    EXPECT_EQ(db->write_offset(), read_file(path).size());
    const std::vector<double> history = floats_of(*db, "k");
    ASSERT_GE(history.size(), 2u);
    EXPECT_EQ(history[1], 20.0);
    db.reset();
    auto again = open_db(path, {.enable_delta = true});
    EXPECT_EQ(again->get("k").value(), c.value);
    EXPECT_EQ(floats_of(*again, "k"), history);
  }
}

// A write the system took only in part (a full disk) is cut off again by its writer: a replay
// never takes what follows for the rest of its value, here and after a reopen.
TEST(ForeignEntriesTest, AnEntryCutShortByItsWriterNeverSwallowsTheEntriesAfterIt) {
  TempDir dir;
  const std::string path = dir.file("data.log");
  {
    auto db = open_db(path);
    ASSERT_TRUE(db->append("a", Atom::from_int(1)).has_value());
    db->set_failure_injection_for_testing([](std::string_view point) { return point == "write"; });
    EXPECT_FALSE(db->append("dead-key", Atom::from_vector(std::vector<float>(64, 0.5f), 64)).has_value());
    db->set_failure_injection_for_testing(nullptr);
    EXPECT_EQ(read_file(path).size(), 28u);
    // Enough entries after it that the file passes where the dead entry said it ends.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(db->append("k" + std::to_string(i), Atom::from_int(i)).has_value());
    ASSERT_TRUE(db->append_floats_batch("f", {1.5, 2.5}).has_value());
    ASSERT_TRUE(db->delete_key("a").has_value());
  }
  auto again = open_db(path);
  EXPECT_FALSE(again->exists("dead-key"));
  EXPECT_FALSE(again->exists("a"));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(again->get("k" + std::to_string(i)).value(), Atom::from_int(i)) << i;
  EXPECT_EQ(floats_of(*again, "f"), (std::vector<double>{1.5, 2.5}));
}

}  // namespace
}  // namespace vorn
