/*
 * Tests a model registry that stores each version of a named model as two log entries,
 * "model/<name>/v<version>/data" holding the bytes and ".../meta" holding a JSON record, and finds
 * versions from meta keys alone. Helpers open the registry or the raw database on the same file,
 * the latter to write entries beside the registry, and record_text renders a record as another
 * writer would store it. The tests pin the JSON form and its parser, version numbers in keys,
 * saving and loading with SHA-256 checks, stage changes, and how the registry follows changes
 * other handles make to the file.
 */
#include "ml/model_registry.h"

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "log/engine.h"
#include "platform/clock.h"
#include "platform/sha256.h"
#include "testutil.h"

namespace vorn::ml {
namespace {

using testing::TempDir;

// Hex SHA-256 of zero bytes: the checksum a save of empty weights records and the one record_text
// writes, so such records match entries with empty data.
constexpr char kEmptySha256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::vector<uint8_t> bytes_of(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

std::unique_ptr<ModelRegistry> open_registry(const std::string& path) {
  auto r = ModelRegistry::open(path);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return std::move(*r);
}

// A second handle with sync_on_write set, used to write or inspect entries beside the registry.
std::unique_ptr<VornDB> open_db(const std::string& path) {
  auto db = VornDB::with_config(path, DbConfig{.sync_on_write = true});
  EXPECT_TRUE(db.has_value()) << db.error().message();
  return std::move(*db);
}

// A record as another writer of the file could have stored it.
std::string record_text(std::string_view name, uint32_t version) {
  // created_at and checksum are fixed and other fields keep their defaults; the result is
  // dereferenced directly, so callers pass only names that serialize.
  ModelVersion record;
  record.name = std::string(name);
  record.version = version;
  record.created_at = 1700000000;
  record.checksum = kEmptySha256;
  return *model_version_to_json(record);
}

TEST(ModelVersionJsonTest, WrittenFormIsExact) {
  ModelVersion record;
  record.name = "r\xC3\xA9sum\xC3\xA9 \"q\"\n";
  record.version = 4294967295u;
  record.created_at = 1700000000;
  record.checksum = kEmptySha256;
  record.size_bytes = 18446744073709551615u;
  record.metadata = {{"b", "2"}, {"a", "\\"}};
  record.stage = ModelStage::Archived;
  auto json = model_version_to_json(record);
  ASSERT_TRUE(json.has_value());
  // Members come in a fixed order with metadata keys sorted, b and a becoming a then b; quotes,
  // backslashes and newlines are escaped, UTF-8 letters are written as they are, and both integer
  // maxima print in full.
  EXPECT_EQ(*json,
            "{\"name\":\"r\xC3\xA9sum\xC3\xA9 \\\"q\\\"\\n\",\"version\":4294967295,\"created_at\":1700000000,"
            "\"checksum\":\"" +
                std::string(kEmptySha256) +
                "\",\"size_bytes\":18446744073709551615,\"metadata\":{\"a\":\"\\\\\",\"b\":\"2\"},"
                "\"stage\":\"Archived\"}");

  // Parsing the written text restores every field checked.
  auto back = model_version_from_json(*json);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->name, record.name);
  EXPECT_EQ(back->version, record.version);
  EXPECT_EQ(back->size_bytes, record.size_bytes);
  EXPECT_EQ(back->metadata, record.metadata);
  EXPECT_EQ(back->stage, ModelStage::Archived);

  // A metadata value that is not UTF-8 makes serialization fail, with the InvalidPath kind.
  record.metadata["bad"] = "\xFF";
  auto refused = model_version_to_json(record);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidPath);
}

TEST(ModelVersionJsonTest, ReadsAnyMemberOrderAndIgnoresUnknownMembers) {
  // Members may come in any order with whitespace around the object, unknown members are skipped
  // whatever they hold, and an empty name is allowed.
  auto r = model_version_from_json(
      " {\"stage\":\"Staging\",\"extra\":[1,{\"x\":null}],\"metadata\":{},\"size_bytes\":3,\"checksum\":\"c\","
      "\"created_at\":0,\"version\":7,\"name\":\"\"} \n");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->version, 7u);
  EXPECT_EQ(r->stage, ModelStage::Staging);
  EXPECT_EQ(r->name, "");
}

TEST(ModelVersionJsonTest, BadRecordsAreInvalidPath) {
  // Six of the seven members, without stage, for cases that vary only the stage or what follows.
  const std::string base_members =
      "\"name\":\"m\",\"version\":1,\"created_at\":2,\"checksum\":\"c\",\"size_bytes\":0,\"metadata\":{}";
  struct Case {
    const char* name;
    std::string text;
  };
  // Every member is required exactly once with its exact type; version must be a whole number that
  // fits 32 bits; stage names match case; only whitespace may follow the object; and nesting 200
  // deep is refused, even inside an unknown member.
  const Case cases[] = {
      {"missing stage", "{" + base_members + "}"},
      {"missing name", R"({"version":1,"created_at":2,"checksum":"c","size_bytes":0,"metadata":{},"stage":"Staging"})"},
      {"repeated member", "{" + base_members + ",\"stage\":\"Staging\",\"version\":1}"},
      {"version beyond 32 bits", R"({"name":"m","version":4294967296,"created_at":2,"checksum":"c","size_bytes":0,"metadata":{},"stage":"Staging"})"},
      {"negative version", R"({"name":"m","version":-1,"created_at":2,"checksum":"c","size_bytes":0,"metadata":{},"stage":"Staging"})"},
      {"float version", R"({"name":"m","version":1.0,"created_at":2,"checksum":"c","size_bytes":0,"metadata":{},"stage":"Staging"})"},
      {"text size", R"({"name":"m","version":1,"created_at":2,"checksum":"c","size_bytes":"0","metadata":{},"stage":"Staging"})"},
      {"numeric name", R"({"name":1,"version":1,"created_at":2,"checksum":"c","size_bytes":0,"metadata":{},"stage":"Staging"})"},
      {"metadata value not a string", "{" + std::string(R"("name":"m","version":1,"created_at":2,"checksum":"c","size_bytes":0,"metadata":{"a":1},"stage":"Staging")") + "}"},
      {"metadata an array", R"({"name":"m","version":1,"created_at":2,"checksum":"c","size_bytes":0,"metadata":[],"stage":"Staging"})"},
      {"unknown stage", "{" + base_members + ",\"stage\":\"staging\"}"},
      {"stage a number", "{" + base_members + ",\"stage\":1}"},
      {"not JSON", "{" + base_members + ",\"stage\":\"Staging\""},
      {"trailing bytes", "{" + base_members + ",\"stage\":\"Staging\"} x"},
      {"an array", "[]"},
      {"empty", ""},
      {"not UTF-8", "{\"name\":\"\xC0\xAF\"}"},
      {"nested 200 deep", "{" + base_members + ",\"stage\":\"Staging\",\"x\":" + std::string(200, '[') +
                              std::string(200, ']') + "}"},
      {"unbalanced nesting", std::string(100000, '{')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = model_version_from_json(c.text);
    ASSERT_FALSE(r.has_value());
    // Every refusal, whether of syntax or content, has the InvalidPath kind.
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidPath);
  }
}

TEST(ModelVersionJsonTest, CallerMetadata) {
  struct Case {
    const char* name;
    std::string text;
    Metadata want;
  };
  // metadata_from_json never reports an error: any input it cannot take whole gives empty
  // metadata, and a repeated name keeps its last value.
  const Case cases[] = {
      {"object of strings", R"( {"b":"2","a":"1"} )", {{"a", "1"}, {"b", "2"}}},
      {"repeated name keeps the last", R"({"a":"1","a":"2"})", {{"a", "2"}}},
      {"empty object", "{}", {}},
      {"not JSON", "metadata", {}},
      {"an array", R"(["a"])", {}},
      {"a value not a string", R"({"a":"1","b":2})", {}},
      {"trailing bytes", R"({"a":"1"} {})", {}},
      {"not UTF-8", "{\"a\":\"\xFF\"}", {}},
      {"nested 200 deep", "{\"a\":\"1\",\"b\":" + std::string(200, '[') + std::string(200, ']') + "}", {}},
      {"unbalanced nesting", std::string(100000, '['), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(metadata_from_json(c.text), c.want);
  }
}

TEST(ModelRegistryTest, VersionNumbersInKeys) {
  struct Case {
    const char* text;
    std::optional<uint32_t> want;
  };
  // Decimal digits with at most one leading plus sign and any leading zeros; no spaces or minus;
  // values above 4294967295 are refused rather than wrapped, however many digits they have.
  const Case cases[] = {
      {"1", 1u},      {"+5", 5u},       {"007", 7u},    {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt}, {"1a", std::nullopt},  {"++1", std::nullopt},
      {" 1", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_version_number(c.text), c.want);
  }
}

TEST(ModelRegistryTest, SaveAndLoad) {
  TempDir dir;
  const std::string path = dir.file("models.db");
  auto registry = open_registry(path);
  const uint64_t before = platform::wall_clock_seconds();
  const std::vector<uint8_t> weights = bytes_of("weights v1");

  // The first save of a name gets version 1 and stage Development; created_at is in seconds,
  // bounded by clock readings around the save.
  auto first = registry->save_model("net", weights, {{"acc", "0.9"}});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->version, 1u);
  EXPECT_EQ(first->stage, ModelStage::Development);
  EXPECT_EQ(first->checksum, platform::to_hex(platform::sha256(weights)));
  EXPECT_EQ(first->size_bytes, weights.size());
  EXPECT_GE(first->created_at, before);
  EXPECT_LE(first->created_at, platform::wall_clock_seconds());

  // Saving identical bytes still makes a new version with the same checksum.
  auto second = registry->save_model("net", weights, {});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->version, 2u);
  EXPECT_EQ(second->checksum, first->checksum);

  // Empty data is allowed: size 0 and the checksum of zero bytes.
  auto empty = registry->save_model("net", {}, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->version, 3u);
  EXPECT_EQ(empty->size_bytes, 0u);
  EXPECT_EQ(empty->checksum, kEmptySha256);

  // The second round repeats the checks on a registry reopened at the end of the first, so the
  // results come from the file.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "as saved" : "reopened");
    // No version asks for the latest, here 3, whose data is empty.
    auto latest = registry->load_model("net", std::nullopt);
    ASSERT_TRUE(latest.has_value()) << latest.error().message();
    EXPECT_TRUE(latest->data.empty());
    EXPECT_EQ(latest->record.version, 3u);

    auto one = registry->load_model("net", 1);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->data, weights);
    EXPECT_EQ(one->record.metadata, (Metadata{{"acc", "0.9"}}));
    EXPECT_EQ(one->record.created_at, first->created_at);
    EXPECT_EQ(registry->get_latest_version("net"), 3u);
    registry = open_registry(path);
  }

  struct Missing {
    const char* name;
    std::optional<uint32_t> version;
  };
  // A version beyond the latest, version 0, and an unknown name all give the same not-found
  // message naming the model.
  for (const Missing& m : {Missing{"net", 4u}, Missing{"net", 0u}, Missing{"other", std::nullopt}}) {
    SCOPED_TRACE(m.name);
    auto r = registry->load_model(m.name, m.version);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Model not found: " + std::string(m.name));
  }
  EXPECT_EQ(registry->get_latest_version("other"), std::nullopt);
}

// Versions are found from meta keys only: gaps stay gaps, and names that extend another name
// ("a/vx") or keys whose middle is not a number belong to nobody else's versions.
TEST(ModelRegistryTest, VersionNumberingWithGapsAndNeighbouringNames) {
  TempDir dir;
  const std::string path = dir.file("models.db");
  {
    auto db = open_db(path);
    // Writes data and meta for versions 1, 2 and 5 only, leaving gaps at 3 and 4.
    for (uint32_t v : {1u, 2u, 5u}) {
      ASSERT_TRUE(db->append("model/a/v" + std::to_string(v) + "/data", Atom::from_bytes({})).has_value());
      ASSERT_TRUE(db->append("model/a/v" + std::to_string(v) + "/meta", Atom::from_text(record_text("a", v))).has_value());
    }
    // This key also starts with "model/a/v" but belongs to the name "a/vx".
    ASSERT_TRUE(db->append("model/a/vx/v9/meta", Atom::from_text(record_text("a/vx", 9))).has_value());
    // The minus sign makes this middle no version number.
    ASSERT_TRUE(db->append("model/a/v-8/meta", Atom::from_text(record_text("a", 8))).has_value());
    // Eleven digits exceed 32 bits, so this key numbers no version.
    ASSERT_TRUE(db->append("model/a/v99999999999/meta", Atom::from_text(record_text("a", 7))).has_value());
    ASSERT_TRUE(db->append("model/a/v3/data", Atom::from_bytes({1})).has_value());  // a save that stopped half-way
  }
  auto registry = open_registry(path);
  // Only meta keys 1, 2 and 5 count, so the latest is 5.
  EXPECT_EQ(registry->get_latest_version("a"), 5u);
  EXPECT_EQ(registry->get_latest_version("a/vx"), 9u);

  auto saved = registry->save_model("a", bytes_of("six"), {});
  ASSERT_TRUE(saved.has_value());
  // The next version is the latest plus one: 6, not the gap at 3 or 4.
  EXPECT_EQ(saved->version, 6u);
  EXPECT_EQ(registry->get_latest_version("a"), 6u);

  auto listed = registry->list_versions("a");
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  std::vector<uint32_t> versions;
  for (const ModelVersion& record : *listed) versions.push_back(record.version);
  // The listing is in ascending version order and holds only the meta keys of "a" that parse.
  EXPECT_EQ(versions, (std::vector<uint32_t>{1, 2, 5, 6}));

  auto neighbour = registry->list_versions("a/vx");
  ASSERT_TRUE(neighbour.has_value());
  ASSERT_EQ(neighbour->size(), 1u);
  EXPECT_EQ((*neighbour)[0].version, 9u);

  // A name with no entries lists as empty, not as an error.
  auto none = registry->list_versions("b");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // The orphaned data entry of version 3 was never a version; version 7 follows 6 after a reopen.
  registry = open_registry(path);
  auto next = registry->save_model("a", bytes_of("seven"), {});
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->version, 7u);
}

// Another object on the file deletes the meta key of the highest version, then drops a key by
// compacting the file and saves a version of its own: the registry follows both. The latest is
// the highest live version, and the compacted file's keys are indexed anew, not counted on from
// where the old file's stopped.
TEST(ModelRegistryTest, OtherWritersDeletingAndCompacting) {
  TempDir dir;
  const std::string path = dir.file("models.db");
  auto registry = open_registry(path);
  for (const char* data : {"one", "two", "three"}) ASSERT_TRUE(registry->save_model("m", bytes_of(data), {}).has_value());
  // A second handle on the same file, open alongside the registry.
  auto other = open_db(path);

  // Removing the highest meta key lowers the latest version to 2 without a reopen.
  ASSERT_TRUE(other->delete_key("model/m/v3/meta").has_value());
  auto latest = registry->load_model("m", std::nullopt);
  ASSERT_TRUE(latest.has_value()) << latest.error().message();
  EXPECT_EQ(latest->data, bytes_of("two"));
  EXPECT_EQ(registry->get_latest_version("m"), 2u);
  // The deleted version's number is free again, as version discovery finds it.
  auto again = registry->save_model("m", bytes_of("three again"), {});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->version, 3u);
  // The new data entry under v3 supersedes the first one, so the load finds the new bytes and
  // their checksum.
  EXPECT_EQ(registry->load_model("m", 3)->data, bytes_of("three again"));

  ASSERT_TRUE(other->append("scratch", Atom::from_int(1)).has_value());
  ASSERT_TRUE(registry->list_versions("m").has_value());  // the registry takes "scratch" in
  ASSERT_TRUE(other->delete_key("scratch").has_value());
#ifdef _WIN32
  GTEST_SKIP() << "Windows refuses to replace a file that another object (the registry's) has open";
#endif
  // Compaction replaces the file while the registry still has it open.
  ASSERT_TRUE(other->compact().has_value());
  // Version 4 is written to the compacted file with empty data, matching the empty-data checksum
  // its record carries.
  ASSERT_TRUE(other->append("model/m/v4/meta", Atom::from_text(record_text("m", 4))).has_value());
  ASSERT_TRUE(other->append("model/m/v4/data", Atom::from_bytes({})).has_value());

  // The registry finds version 4 in the compacted file and so saves 5.
  auto saved = registry->save_model("m", bytes_of("five"), {});
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->version, 5u);
  auto listed = registry->list_versions("m");
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  std::vector<uint32_t> versions;
  for (const ModelVersion& record : *listed) versions.push_back(record.version);
  EXPECT_EQ(versions, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(registry->load_model("m", 4)->data, std::vector<uint8_t>{});
}

TEST(ModelRegistryTest, StagesMoveBothWaysAndPersist) {
  TempDir dir;
  const std::string path = dir.file("models.db");
  auto registry = open_registry(path);
  ASSERT_TRUE(registry->save_model("m", bytes_of("x"), {{"k", "v"}}).has_value());

  // The stages go forward, backward and to the same stage twice; each change must succeed.
  const ModelStage path_of_stages[] = {ModelStage::Staging, ModelStage::Production, ModelStage::Archived,
                                       ModelStage::Archived, ModelStage::Development, ModelStage::Production};
  for (ModelStage stage : path_of_stages) {
    SCOPED_TRACE(std::string(stage_name(stage)));
    ASSERT_TRUE(registry->set_stage("m", 1, stage).has_value());
    auto loaded = registry->load_model("m", 1);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();  // the data entry is untouched
    EXPECT_EQ(loaded->record.stage, stage);
    // Changing the stage keeps the metadata.
    EXPECT_EQ(loaded->record.metadata, (Metadata{{"k", "v"}}));
  }
  // The last stage set, Production, is what the reopened registry lists.
  registry = open_registry(path);
  auto listed = registry->list_versions("m");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].stage, ModelStage::Production);

  // Setting the stage of a version that does not exist fails as not found.
  auto missing = registry->set_stage("m", 2, ModelStage::Staging);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Model not found: m");
}

// The data entry superseded by other bytes under the same key (another writer of the file):
// the load refuses them and names both checksums.
TEST(ModelRegistryTest, SupersededBytesFailTheChecksum) {
  TempDir dir;
  const std::string path = dir.file("models.db");
  std::string stored;
  {
    auto registry = open_registry(path);
    // Keeps the checksum recorded at save, to compare with the error message.
    auto saved = registry->save_model("m", bytes_of("original"), {});
    ASSERT_TRUE(saved.has_value());
    stored = saved->checksum;
  }
  {
    auto db = open_db(path);
    // Appending under the same data key supersedes the saved bytes while the meta record still
    // holds the old checksum.
    ASSERT_TRUE(db->append("model/m/v1/data", Atom::from_bytes(bytes_of("tampered"))).has_value());
  }
  auto registry = open_registry(path);
  // The load hashes the data it reads and compares it with the record's checksum.
  auto r = registry->load_model("m", std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::ChecksumMismatch);
  EXPECT_EQ(r.error().message(), "Checksum mismatch: expected " + stored + ", got " +
                                     platform::to_hex(platform::sha256(bytes_of("tampered"))));
}

TEST(ModelRegistryTest, DamagedStoredEntries) {
  TempDir dir;
  const std::string path = dir.file("models.db");
  {
    auto db = open_db(path);
    // Truncated JSON in a meta entry fails load, listing and stage change alike with InvalidPath.
    ASSERT_TRUE(db->append("model/bad/v1/meta", Atom::from_text("{\"name\":")).has_value());
    ASSERT_TRUE(db->append("model/bad/v1/data", Atom::from_bytes({})).has_value());
    // A meta value that is an integer, not text, counts as no version: the load gives
    // ModelNotFound and the listing skips it.
    ASSERT_TRUE(db->append("model/int/v1/meta", Atom::from_int(1)).has_value());
    ASSERT_TRUE(db->append("model/int/v1/data", Atom::from_bytes({})).has_value());
    // Meta with no data entry, or with a data entry holding text rather than bytes, also loads as
    // ModelNotFound.
    ASSERT_TRUE(db->append("model/nodata/v1/meta", Atom::from_text(record_text("nodata", 1))).has_value());
    ASSERT_TRUE(db->append("model/textdata/v1/meta", Atom::from_text(record_text("textdata", 1))).has_value());
    ASSERT_TRUE(db->append("model/textdata/v1/data", Atom::from_text("")).has_value());
  }
  auto registry = open_registry(path);

  struct Case {
    const char* name;
    ErrorKind load;  // the load's error
  };
  const Case cases[] = {
      {"bad", ErrorKind::InvalidPath},
      {"int", ErrorKind::ModelNotFound},
      {"nodata", ErrorKind::ModelNotFound},
      {"textdata", ErrorKind::ModelNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = registry->load_model(c.name, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.load);
  }
  auto bad_list = registry->list_versions("bad");
  ASSERT_FALSE(bad_list.has_value());
  EXPECT_EQ(bad_list.error().kind(), ErrorKind::InvalidPath);
  auto int_list = registry->list_versions("int");  // a meta value of another kind is skipped
  ASSERT_TRUE(int_list.has_value());
  EXPECT_TRUE(int_list->empty());
  auto bad_stage = registry->set_stage("bad", 1, ModelStage::Staging);
  ASSERT_FALSE(bad_stage.has_value());
  EXPECT_EQ(bad_stage.error().kind(), ErrorKind::InvalidPath);
}

TEST(ModelRegistryTest, NamesAtTheEdges) {
  TempDir dir;
  const std::string path = dir.file("models.db");
  {
    auto db = open_db(path);
    ASSERT_TRUE(db->append("model/full/v4294967295/meta", Atom::from_text(record_text("full", 4294967295u))).has_value());
  }
  auto registry = open_registry(path);
  // File size before the failed saves, to show they write nothing.
  const uint64_t size = std::filesystem::file_size(path);

  // No version number is left: the save fails before anything is written.
  auto full = registry->save_model("full", bytes_of("x"), {});
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind(), ErrorKind::InvalidInput);

  // A 65536-character name makes the keys too long; the error comes before any write, as the
  // unchanged size shows.
  auto too_long = registry->save_model(std::string(65536, 'n'), bytes_of("x"), {});
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind(), ErrorKind::KeyTooLong);
  EXPECT_EQ(std::filesystem::file_size(path), size);

  // The empty name has nothing between "model/" and "/v" and numbers its versions as any other.
  for (uint32_t want : {1u, 2u}) {
    auto saved = registry->save_model("", bytes_of("e"), {});
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->version, want);
  }
  // Destroys the registry before the file is opened directly.
  registry.reset();
  auto db = open_db(path);
  // Both entries of version 2 exist under keys with the empty segment.
  EXPECT_TRUE(db->exists("model//v2/meta"));
  EXPECT_TRUE(db->exists("model//v2/data"));
}

}  // namespace
}  // namespace vorn::ml
