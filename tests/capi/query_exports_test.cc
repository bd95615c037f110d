// The query functions driven through the public header and the shared library, as a host
// program uses them.
#include <cstring>
#include <string>

#include "testutil.h"
#include "vorndb/vorndb.h"

namespace {

using vorn::testing::TempDir;

// The result text with execution_time_us replaced by 0, or "<code N>" when the call failed;
// checks that a failed call wrote nothing through the out-pointers.
std::string query(bool emq, const char* path, const char* text) {
  // Sentinels that let a failed call be checked for having written nothing.
  char* json = reinterpret_cast<char*>(0x1);
  size_t len = 7;
  int32_t code = emq ? VORN_query_emq(path, text, &json, &len) : VORN_query_eql(path, text, &json, &len);
  if (code != 1) {
    EXPECT_EQ(json, reinterpret_cast<char*>(0x1));
    EXPECT_EQ(len, 7u);
    return "<code " + std::to_string(code) + ">";
  }
  // The text is copied before it is freed, and must be NUL-terminated exactly at len.
  std::string out(json, len);
  EXPECT_EQ(std::strlen(json), len);
  VORN_query_free_result(json);
  const std::string field = "\"execution_time_us\":";
  // The time differs between runs, so its digits up to the next comma become 0. For example,
  // "execution_time_us":137, turns into "execution_time_us":0,. Text without the field is returned
  // unchanged.
  size_t at = out.find(field);
  if (at != std::string::npos) {
    size_t end = out.find(',', at);
    out.replace(at + field.size(), end - at - field.size(), "0");
  }
  return out;
}

std::string eql(const char* path, const char* text) { return query(false, path, text); }
std::string emq(const char* path, const char* text) { return query(true, path, text); }

// Each test gets a fresh q.db opened with config 0 and closed in TearDown; a failed open in SetUp
// stops the test.
class QueryExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("q.db");
    ASSERT_EQ(VORN_open_with_config(path_.c_str(), 0), 1);
  }
  void TearDown() override { VORN_close(path_.c_str()); }
  const char* path() const { return path_.c_str(); }

  TempDir dir_;
  std::string path_;
};

TEST_F(QueryExportsTest, RowsAndMetadata) {
  ASSERT_GT(VORN_put_float(path(), "a", 1.5), -1);
  ASSERT_GT(VORN_put_int(path(), "b", 3), -1);
  ASSERT_GT(VORN_put_text(path(), "c", "q\"\n\x01\xC3\xA9"), -1);
  // An exact FROM key uses the index and scans one row.
  EXPECT_EQ(eql(path(), "SELECT * FROM 'a'"),
            R"({"rows":[{"key":"a","value":{"Float":1.5},"timestamp":0}],)"
            R"("metadata":{"execution_time_us":0,"rows_scanned":1,"rows_returned":1,"index_used":true}})");
  // With the explain prefix rows still come back; a key range scans all 3 rows without the index,
  // in descending key order.
  EXPECT_EQ(eql(path(), "explain SELECT * WHERE key > 'a' ORDER BY key DESC"),
            "{\"rows\":[{\"key\":\"c\",\"value\":{\"Text\":\"q\\\"\\n\\u0001\xC3\xA9\"},\"timestamp\":0},"
            R"({"key":"b","value":{"Int":3},"timestamp":0}],)"
            R"("metadata":{"execution_time_us":0,"rows_scanned":3,"rows_returned":2,"index_used":false}})");
  // No key matches, yet both aggregates return a row each: SUM as Float -0.0 and COUNT as Int 0.
  EXPECT_EQ(eql(path(), "SELECT SUM, COUNT FROM 'z*'"),
            R"({"rows":[{"key":"Sum","value":{"Float":-0.0},"timestamp":0},{"key":"Count","value":{"Int":0},)"
            R"("timestamp":0}],"metadata":{"execution_time_us":0,"rows_scanned":0,"rows_returned":2,"index_used":true}})");
  // Sort key 1 gives ascending key order; the text row is among the matches.
  EXPECT_EQ(emq(path(), R"({"from":"*","filter":{"value":{"$gte":3}},"sort":{"key":1}})"),
            "{\"rows\":[{\"key\":\"b\",\"value\":{\"Int\":3},\"timestamp\":0},"
            "{\"key\":\"c\",\"value\":{\"Text\":\"q\\\"\\n\\u0001\xC3\xA9\"},\"timestamp\":0}],"
            R"("metadata":{"execution_time_us":0,"rows_scanned":3,"rows_returned":2,"index_used":true}})");
  // A $group with $max yields one row keyed "Max".
  EXPECT_EQ(emq(path(), R"({"from":"a","aggregate":[{"$group":{"_id":"$key","s":{"$max":1}}}]})"),
            R"({"rows":[{"key":"Max","value":{"Float":1.5},"timestamp":0}],)"
            R"("metadata":{"execution_time_us":0,"rows_scanned":1,"rows_returned":1,"index_used":true}})");
  // No match gives an empty row array after scanning all 3 rows.
  EXPECT_EQ(eql(path(), "SELECT * WHERE key = 'none'"),
            R"({"rows":[],"metadata":{"execution_time_us":0,"rows_scanned":3,"rows_returned":0,"index_used":false}})");
}

// Results that were wrong before: a key holding a line feed escaped the "*" pattern, EMQ
// arrays took the JSON reader's number notation, and EQL numbers beyond a double's range
// whose first digit sits after the point read as zero.
TEST_F(QueryExportsTest, WildcardsArraysAndHugeNumbers) {
  ASSERT_GT(VORN_put_float(path(), "line\nfeed", 2.0), -1);
  ASSERT_GT(VORN_put_text(path(), "t", "[0.00001,1e+16,1.0]"), -1);
  // Without FROM, COUNT takes both keys, including the one holding a line feed.
  const std::string count_all = eql(path(), "SELECT COUNT");
  EXPECT_NE(count_all.find(R"({"Int":2})"), std::string::npos) << count_all;
  // The first 60 characters span just the row list, so the two metadata parts may differ.
  EXPECT_EQ(eql(path(), "SELECT COUNT FROM '*'").substr(0, 60), count_all.substr(0, 60));
  // The filter writes 1e16, yet it matches text that spells it 1e+16.
  EXPECT_EQ(emq(path(), R"({"from":"*","filter":{"value":[0.00001,1e16,1.0]}})"),
            R"({"rows":[{"key":"t","value":{"Text":"[0.00001,1e+16,1.0]"},"timestamp":0}],)"
            R"("metadata":{"execution_time_us":0,"rows_scanned":2,"rows_returned":1,"index_used":true}})");
  // Both bounds lie beyond a double's range, one huge positive and one huge negative, so the Float
  // 2.0 passes both.
  EXPECT_EQ(eql(path(), "SELECT key WHERE value < 0.5e400 AND value > -.1e999"),
            R"({"rows":[{"key":"line\nfeed","value":{"Float":2.0},"timestamp":0}],)"
            R"("metadata":{"execution_time_us":0,"rows_scanned":2,"rows_returned":1,"index_used":false}})");
}

TEST_F(QueryExportsTest, Codes) {
  TempDir other;
  const std::string never_opened = other.file("never.db");
  char* json = nullptr;
  size_t len = 0;
  struct Case {
    const char* name;
    bool emq;
    const char* path;
    const char* text;
    const char* want;
  };
  // -100 comes for an unopened or empty path and for a document without from; parse and argument
  // failures give -10. A bad query on an unopened path also gives -10, so the text is checked
  // before the path.
  const Case cases[] = {
      {"never opened", false, never_opened.c_str(), "SELECT *", "<code -100>"},
      {"empty path", false, "", "SELECT *", "<code -100>"},
      {"document kind", true, path(), R"({"filter":{"key":"a"}})", "<code -100>"},
      {"empty query", false, path(), "", "<code -10>"},
      {"parse error", false, path(), "SELECT", "<code -10>"},
      {"bad json", true, path(), "{", "<code -10>"},
      {"unknown operator", true, path(), R"({"sort":{},"filter":{"v":{"$x":1}}})", "<code -10>"},
      {"parse before path", false, never_opened.c_str(), "junk", "<code -10>"},
      {"NULL path", false, nullptr, "SELECT *", "<code -10>"},
      {"NULL query", true, path(), nullptr, "<code -10>"},
      {"non-UTF-8 query", false, path(), "SELECT * FROM '\xFF'", "<code -10>"},
      {"non-UTF-8 path", true, "\xC0\xAF", "{}", "<code -10>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(query(c.emq, c.path, c.text), c.want);
  }
  // A null out-pointer gives -10, and json is left null.
  EXPECT_EQ(VORN_query_eql(path(), "SELECT *", &json, nullptr), -10);
  EXPECT_EQ(VORN_query_emq(path(), "{}", nullptr, &len), -10);
  EXPECT_EQ(json, nullptr);
  // Freeing a null result is accepted.
  VORN_query_free_result(nullptr);
}

}  // namespace
