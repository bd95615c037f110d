// The model registry functions driven through the public header and the shared library, as a
// host program uses them.
#include <cstring>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "testutil.h"
#include "vorndb/vorndb.h"

namespace {

using vorn::testing::InDirectory;
using vorn::testing::TempDir;

constexpr char kEmptySha256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const char* const kBadText = "m\xC0\xAF";  // overlong "/"

// Result of one save: the status code from VORN_model_save, plus the version and checksum, which
// are filled only when the code is 1.
struct Saved {
  int64_t code = 0;
  uint32_t version = 0;
  std::string checksum;
};

// Calls VORN_model_save with metadata defaulting to null. On success it checks that the checksum
// is 64 characters and ends at the returned length, copies it, and releases the library's buffer
// with VORN_free_text and that same length.
Saved save(const std::string& path, const char* name, const std::string& data, const char* metadata = nullptr) {
  Saved out;
  char* checksum = nullptr;
  size_t len = 0;
  out.code = VORN_model_save(path.c_str(), name, reinterpret_cast<const uint8_t*>(data.data()), data.size(), metadata,
                             &out.version, &checksum, &len);
  // Only a successful save hands out a checksum buffer; the Codes test shows failures leave the
  // out-pointers untouched, so there is nothing to copy or free then.
  if (out.code == 1) {
    EXPECT_EQ(len, 64u);
    EXPECT_EQ(std::strlen(checksum), 64u);
    out.checksum.assign(checksum, len);
    VORN_free_text(checksum, len);
  }
  return out;
}

// Result of one load; data_null records whether the library returned a null data pointer, which a
// zero-length model does.
struct Loaded {
  int32_t code = 0;
  std::string data;
  bool data_null = false;
  std::string meta;
};

// Version 0 asks for the newest version, as the first test shows. On success both buffers are
// copied, then each is released with its own length.
Loaded load(const std::string& path, const char* name, uint32_t version) {
  Loaded out;
  uint8_t* data = nullptr;
  size_t len = 0;
  char* meta = nullptr;
  size_t meta_len = 0;
  out.code = VORN_model_load(path.c_str(), name, version, &data, &len, &meta, &meta_len);
  if (out.code == 1) {
    out.data_null = data == nullptr;
    if (data != nullptr) out.data.assign(reinterpret_cast<const char*>(data), len);
    // The record text must be NUL-terminated exactly at meta_len.
    EXPECT_EQ(std::strlen(meta), meta_len);
    out.meta.assign(meta, meta_len);
    // Reached with data null for an empty model as well.
    VORN_free_bytes(data, len);
    VORN_free_text(meta, meta_len);
  }
  return out;
}

struct Listed {
  int32_t code = 0;
  std::string json;
};

// The code is the number of records listed, or a negative error. The text is copied whenever a
// buffer came back, so a name with no versions still yields "[]" with code 0. VORN_free_json takes
// no length.
Listed list(const std::string& path, const char* name) {
  Listed out;
  char* json = nullptr;
  size_t len = 0;
  out.code = VORN_model_list(path.c_str(), name, &json, &len);
  if (json != nullptr) {
    EXPECT_EQ(std::strlen(json), len);
    out.json.assign(json, len);
    VORN_free_json(json);
  }
  return out;
}

// The value of the unsigned member `name` in a record text.
uint64_t number_member(const std::string& json, const std::string& name) {
  // Finds the first `"name":` and parses from just after it; the extra 3 skips two quotes and the
  // colon. For "version" that is 10 characters, and stoull stops at the following comma or brace.
  const size_t at = json.find("\"" + name + "\":");
  EXPECT_NE(at, std::string::npos) << json;
  return std::stoull(json.substr(at + name.size() + 3));
}

TEST(ModelExportsTest, SaveLoadListAndStage) {
  TempDir dir;
  const std::string path = dir.file("models.db");
  ASSERT_EQ(VORN_model_registry_open(path.c_str()), 1);

  // Each save of the same name takes the next number, so these become versions 1, 2 and 3 in save
  // order.
  for (const char* data : {"one", "two", "three"}) ASSERT_EQ(save(path, "net", data, R"({"acc":"0.9"})").code, 1);
  const Loaded latest = load(path, "net", 0);
  ASSERT_EQ(latest.code, 1);
  EXPECT_EQ(latest.data, "three");
  EXPECT_EQ(number_member(latest.meta, "version"), 3u);
  // A fresh save starts in the Development stage, and metadata is the member just before stage.
  EXPECT_NE(latest.meta.find(R"("metadata":{"acc":"0.9"},"stage":"Development"})"), std::string::npos) << latest.meta;
  EXPECT_EQ(load(path, "net", 1).data, "one");

  // Arguments are the version, then a stage number; 2 gives Production.
  ASSERT_EQ(VORN_model_set_stage(path.c_str(), "net", 2, 2), 1);
  EXPECT_NE(load(path, "net", 2).meta.find(R"("stage":"Production")"), std::string::npos);
  ASSERT_EQ(VORN_model_set_stage(path.c_str(), "net", 2, 7), 1);  // 4 and above mean Development
  EXPECT_NE(load(path, "net", 2).meta.find(R"("stage":"Development")"), std::string::npos);

  const Listed listed = list(path, "net");
  EXPECT_EQ(listed.code, 3);
  EXPECT_EQ(listed.json.front(), '[');
  // The trailing comma keeps "version":1 from also matching the start of a longer number; the
  // order checks show versions are listed ascending.
  EXPECT_LT(listed.json.find("\"version\":1,"), listed.json.find("\"version\":2,"));
  EXPECT_LT(listed.json.find("\"version\":2,"), listed.json.find("\"version\":3,"));

  // Opening the same text again replaces the registry; the versions are the file's.
  ASSERT_EQ(VORN_model_registry_open(path.c_str()), 1);
  // After the reopen the count is still 3 and the next save takes 4, continuing after the highest
  // stored version.
  EXPECT_EQ(list(path, "net").code, 3);
  EXPECT_EQ(save(path, "net", "four").version, 4u);
}

// Metadata that is not an object of string values is stored as {} while the save still succeeds;
// with a repeated name the last value wins and members come back ordered by name.
TEST(ModelExportsTest, MetadataTextsAndEmptyModels) {
  TempDir dir;
  const std::string path = dir.file("models.db");
  ASSERT_EQ(VORN_model_registry_open(path.c_str()), 1);
  struct Case {
    const char* name;
    const char* metadata;
    const char* want;  // the stored metadata member
  };
  const Case cases[] = {
      {"NULL", nullptr, R"("metadata":{})"},
      {"not JSON", "not json", R"("metadata":{})"},
      {"an array", R"(["a"])", R"("metadata":{})"},
      {"a number value", R"({"a":1})", R"("metadata":{})"},
      {"not UTF-8", "{\"a\":\"\xFF\"}", R"("metadata":{})"},
      {"repeated name", R"({"b":"1","a":"x","b":"2"})", R"("metadata":{"a":"x","b":"2"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case label is the model name, so every case has a single version and load 0 returns it.
    const Saved saved = save(path, c.name, "x", c.metadata);
    ASSERT_EQ(saved.code, 1);
    EXPECT_NE(load(path, c.name, 0).meta.find(c.want), std::string::npos);
  }

  uint32_t version = 0;
  char* checksum = nullptr;
  size_t len = 0;
  // A null data pointer is accepted when the length is 0; the Codes test rejects null with length
  // 5.
  ASSERT_EQ(VORN_model_save(path.c_str(), "empty", nullptr, 0, nullptr, &version, &checksum, &len), 1);
  EXPECT_EQ(std::string(checksum, len), kEmptySha256);
  VORN_free_text(checksum, len);
  const Loaded empty = load(path, "empty", 1);
  ASSERT_EQ(empty.code, 1);
  // Zero-length bytes come back as a null pointer.
  EXPECT_TRUE(empty.data_null);
  EXPECT_EQ(number_member(empty.meta, "size_bytes"), 0u);
}

// The list text, byte for byte, for records another writer stored with known times.
TEST(ModelExportsTest, ListTextIsExact) {
  TempDir dir;
  const std::string path = dir.file("models.db");
  // v1 is already in record form and is expected back verbatim, escaped quote included.
  const std::string v1 = std::string(R"({"name":"m","version":1,"created_at":1700000000,"checksum":")") + kEmptySha256 +
                         R"(","size_bytes":0,"metadata":{"k":"v\"w"},"stage":"Production"})";
  // Members in another order, an unknown member, non-ASCII text: written again in the record's form.
  const std::string v2_stored = std::string(R"({"stage":"Archived","x":[1],"metadata":{},"size_bytes":0,"checksum":")") +
                                kEmptySha256 + R"(","created_at":5,"version":2,"name":"m\u00e9"})";
  const std::string v2 = std::string(R"({"name":"m)") + "\xC3\xA9" + R"(","version":2,"created_at":5,"checksum":")" +
                         kEmptySha256 + R"(","size_bytes":0,"metadata":{},"stage":"Archived"})";
  // Records are written under model/<name>/v<N>/meta through the key/value functions, and the file
  // is closed before the registry opens it.
  ASSERT_EQ(VORN_open(path.c_str()), 1);
  // v2 is written before v1, so the list order comes from the version numbers, not the write
  // order.
  ASSERT_GE(VORN_put_text(path.c_str(), "model/m/v2/meta", v2_stored.c_str()), 0);
  ASSERT_GE(VORN_put_text(path.c_str(), "model/m/v1/meta", v1.c_str()), 0);
  ASSERT_EQ(VORN_close(path.c_str()), 1);
  ASSERT_EQ(VORN_model_registry_open(path.c_str()), 1);

  const Listed listed = list(path, "m");
  // Only meta entries exist for these versions, with no data keys, yet both are listed.
  EXPECT_EQ(listed.code, 2);
  EXPECT_EQ(listed.json, "[" + v1 + "," + v2 + "]");

  // An unknown name is not an error: code 0 with an empty array.
  const Listed none = list(path, "nothing");
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.json, "[]");
}

// Bytes superseded under the data key through the key/value functions fail the checksum on load
// (0, not -5).
TEST(ModelExportsTest, SupersededBytesFailTheLoad) {
  TempDir dir;
  const std::string path = dir.file("models.db");
  ASSERT_EQ(VORN_model_registry_open(path.c_str()), 1);
  ASSERT_EQ(save(path, "m", "original").code, 1);
  ASSERT_EQ(VORN_open(path.c_str()), 1);
  const uint8_t other[] = {1, 2, 3};
  // Replaces the bytes of version 1 under its data key, so they no longer match the stored
  // checksum.
  ASSERT_GT(VORN_put_bytes(path.c_str(), "model/m/v1/data", other, sizeof other), 0);
  ASSERT_EQ(VORN_close(path.c_str()), 1);
  // Objects of this process on one file share it: the open registry sees the other writer's entry.
  EXPECT_EQ(load(path, "m", 1).code, 0);
  // After a fresh open the mismatch remains, and version 0 resolves to version 1, the only one.
  ASSERT_EQ(VORN_model_registry_open(path.c_str()), 1);
  EXPECT_EQ(load(path, "m", 1).code, 0);
  EXPECT_EQ(load(path, "m", 0).code, 0);
}

TEST(ModelExportsTest, Codes) {
  TempDir dir;
  const std::string path = dir.file("models.db");
  ASSERT_EQ(VORN_model_registry_open(path.c_str()), 1);
  ASSERT_EQ(save(path, "m", "bytes").code, 1);
  const std::string never = dir.file("never.db");
  const char* p = path.c_str();
  const uint8_t data[1] = {9};
  // Sentinels: 0x1 pointers are only compared, never dereferenced. Every case below fails, so none
  // of them may change these.
  uint32_t version = 77;
  char* text = reinterpret_cast<char*>(0x1);
  size_t len = 55;
  uint8_t* bytes = reinterpret_cast<uint8_t*>(0x1);
  char* meta = reinterpret_cast<char*>(0x1);
  size_t meta_len = 55;

  struct Case {
    const char* name;
    int64_t got;
    int64_t want;
  };
  // The calls run in order while the array is built. The codes seen are -2 for null or non-UTF-8
  // arguments, -1 for a path never opened, -5 for an absent model or version, and 0 for a
  // directory path or a 70,000-byte name.
  const Case cases[] = {
      {"open NULL", VORN_model_registry_open(nullptr), -2},
      {"open not UTF-8", VORN_model_registry_open(kBadText), -2},
      {"open a directory", VORN_model_registry_open(dir.path().string().c_str()), 0},
      {"save NULL path", VORN_model_save(nullptr, "m", data, 1, nullptr, &version, &text, &len), -2},
      {"save bad name", VORN_model_save(p, kBadText, data, 1, nullptr, &version, &text, &len), -2},
      {"save NULL data", VORN_model_save(p, "m", nullptr, 5, nullptr, &version, &text, &len), -2},
      {"save NULL version", VORN_model_save(p, "m", data, 1, nullptr, nullptr, &text, &len), -2},
      {"save NULL checksum", VORN_model_save(p, "m", data, 1, nullptr, &version, nullptr, &len), -2},
      {"save NULL length", VORN_model_save(p, "m", data, 1, nullptr, &version, &text, nullptr), -2},
      {"save not open", VORN_model_save(never.c_str(), "m", data, 1, nullptr, &version, &text, &len), -1},
      {"save long name", VORN_model_save(p, std::string(70000, 'n').c_str(), data, 1, nullptr, &version, &text, &len), 0},
      {"load NULL name", VORN_model_load(p, nullptr, 0, &bytes, &len, &meta, &meta_len), -2},
      {"load NULL data", VORN_model_load(p, "m", 0, nullptr, &len, &meta, &meta_len), -2},
      {"load NULL meta", VORN_model_load(p, "m", 0, &bytes, &len, nullptr, &meta_len), -2},
      {"load NULL meta length", VORN_model_load(p, "m", 0, &bytes, &len, &meta, nullptr), -2},
      {"load not open", VORN_model_load(never.c_str(), "m", 0, &bytes, &len, &meta, &meta_len), -1},
      {"load no model", VORN_model_load(p, "x", 0, &bytes, &len, &meta, &meta_len), -5},
      {"load no version", VORN_model_load(p, "m", 2, &bytes, &len, &meta, &meta_len), -5},
      {"list NULL out", VORN_model_list(p, "m", nullptr, &len), -2},
      {"list bad path", VORN_model_list(kBadText, "m", &text, &len), -2},
      {"list not open", VORN_model_list(never.c_str(), "m", &text, &len), -1},
      {"stage NULL name", VORN_model_set_stage(p, nullptr, 1, 1), -2},
      {"stage not open", VORN_model_set_stage(never.c_str(), "m", 1, 1), -1},
      {"stage no version", VORN_model_set_stage(p, "m", 9, 1), -5},
      {"stage no model", VORN_model_set_stage(p, "x", 1, 1), -5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  // No failure wrote through an out-pointer.
  EXPECT_EQ(version, 77u);
  EXPECT_EQ(text, reinterpret_cast<char*>(0x1));
  EXPECT_EQ(len, 55u);
  EXPECT_EQ(bytes, reinterpret_cast<uint8_t*>(0x1));
  EXPECT_EQ(meta, reinterpret_cast<char*>(0x1));
  EXPECT_EQ(meta_len, 55u);
}

// The path text is the key: the same file under another spelling is not open.
TEST(ModelExportsTest, PathTextIsTheKey) {
  TempDir dir;
  InDirectory here(dir.path());
  ASSERT_EQ(VORN_model_registry_open("rel-models.db"), 1);
  ASSERT_EQ(save("rel-models.db", "m", "x").code, 1);
  // The other spelling gets -1 even though the save just before succeeded on the same file.
  EXPECT_EQ(save("./rel-models.db", "m", "x").code, -1);
  EXPECT_EQ(load("./rel-models.db", "m", 0).code, -1);
  EXPECT_EQ(list("./rel-models.db", "m").code, -1);
}

// The "version" members of a list text, in order.
std::vector<uint64_t> listed_versions(const std::string& json) {
  std::vector<uint64_t> out;
  // Each search restarts one past the last match. The 10 skips `"version":`, and stoull reads the
  // digits up to the comma.
  for (size_t at = json.find("\"version\":"); at != std::string::npos; at = json.find("\"version\":", at + 1)) {
    out.push_back(std::stoull(json.substr(at + 10)));
  }
  return out;
}

// Other writers of a registry's file: the key/value functions writing a version's entries, and a
// second registry under another spelling of the path. No version is numbered twice, and each
// registry lists and loads what the other saved.
TEST(ModelExportsTest, OtherWritersOfTheFileNeverShareAVersion) {
  TempDir dir;
  const std::string path = dir.file("models.db");
  // Another spelling of the same file, which gives a second registry when opened.
  const std::string other = dir.file("./models.db");
  ASSERT_EQ(VORN_model_registry_open(path.c_str()), 1);
  ASSERT_EQ(save(path, "m", "one").version, 1u);

  ASSERT_EQ(VORN_open(path.c_str()), 1);
  // Version 2 gets zero-length data with a record carrying the matching checksum, so it loads with
  // code 1 and as "" in the final loop.
  ASSERT_GE(VORN_put_bytes(path.c_str(), "model/m/v2/data", nullptr, 0), 0);
  ASSERT_GE(VORN_put_text(path.c_str(), "model/m/v2/meta",
                          (std::string("{\"name\":\"m\",\"version\":2,\"created_at\":1700000000,\"checksum\":\"") +
                           kEmptySha256 + "\",\"size_bytes\":0,\"metadata\":{},\"stage\":\"Development\"}")
                              .c_str()),
            0);
  EXPECT_EQ(VORN_close(path.c_str()), 1);
  // The registry numbers past the version written through the key/value functions.
  EXPECT_EQ(save(path, "m", "three").version, 3u);
  EXPECT_EQ(save(path, "m", "four").version, 4u);

  // Opened while path is still open, so both registries write the file in turn; its first save
  // continues at 5.
  ASSERT_EQ(VORN_model_registry_open(other.c_str()), 1);
  EXPECT_EQ(save(other, "m", "five").version, 5u);
  EXPECT_EQ(load(path, "m", 5).data, "five");
  EXPECT_EQ(load(path, "m", 0).data, "five");
  EXPECT_EQ(save(path, "m", "six").version, 6u);
  EXPECT_EQ(load(other, "m", 6).data, "six");
  EXPECT_EQ(load(other, "m", 2).code, 1);
  EXPECT_EQ(save(other, "m", "seven").version, 7u);

  const std::vector<uint64_t> all{1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(listed_versions(list(path, "m").json), all);
  EXPECT_EQ(listed_versions(list(other, "m").json), all);
  const char* const texts[] = {"one", "", "three", "four", "five", "six", "seven"};
  for (uint32_t v = 1; v <= 7; ++v) {
    SCOPED_TRACE(v);
    EXPECT_EQ(load(path, "m", v).data, texts[v - 1]);
  }
}

#ifndef _WIN32
// A version another process saved (through its own open of the file) is not numbered again, and
// its bytes stay readable.
TEST(ModelExportsTest, AVersionAnotherProcessSavedIsNotNumberedAgain) {
  TempDir dir;
  const std::string path = dir.file("models.db");
  ASSERT_EQ(VORN_model_registry_open(path.c_str()), 1);
  ASSERT_EQ(save(path, "m", "one").version, 1u);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child opens its own registry and must save version 2. It reports through its exit status
  // and leaves with _exit, so none of the parent's inherited exit handlers or static destructors
  // run in it.
  if (child == 0) {
    const std::string data = "two";
    uint32_t version = 0;
    char* checksum = nullptr;
    size_t len = 0;
    const bool ok = VORN_model_registry_open(path.c_str()) == 1 &&
                    VORN_model_save(path.c_str(), "m", reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                    nullptr, &version, &checksum, &len) == 1 &&
                    version == 2;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The parent's registry was opened before the child saved, yet it numbers 3, not 2.
  EXPECT_EQ(save(path, "m", "three").version, 3u);
  EXPECT_EQ(load(path, "m", 2).data, "two");
  EXPECT_EQ(load(path, "m", 3).data, "three");
  EXPECT_EQ(listed_versions(list(path, "m").json), (std::vector<uint64_t>{1, 2, 3}));
}
#endif

}  // namespace
