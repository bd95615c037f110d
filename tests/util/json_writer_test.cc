#include "util/json_writer.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace vorn {
namespace {

// Each case starts from an empty buffer; the result includes the surrounding quotes.
std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

TEST(JsonWriterTest, StringEscapes) {
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  };
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"named controls", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"delete and slash unchanged", "\x7f/", "\"\x7f/\""},
      {"utf-8 unchanged", "h\xc3\xa9llo \xe2\x82\xac", "\"h\xc3\xa9llo \xe2\x82\xac\""},
      {"mixed run", "ab\x01" "cd\"", R"("ab\u0001cd\"")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_string(c.text), c.want);
  }
}

TEST(JsonWriterTest, NestedContainersAreCompactAndOrdered) {
  JsonWriter w;
  w.begin_array();
  w.begin_object();
  w.key("z");
  w.string("k");
  w.key("a");
  w.begin_array();
  w.integer(-1);
  w.unsigned_integer(18446744073709551615u);
  w.boolean(true);
  w.null();
  w.end_array();
  w.key("e");
  w.begin_object();
  w.end_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.end_array();
  EXPECT_EQ(w.text(), R"([{"z":"k","a":[-1,18446744073709551615,true,null],"e":{}},[]])");
}

// number prints a double and number_widened prints a float at double width, so 0.1f gives
// 0.10000000149011612. number_f32 prints the float's own shortest text, 0.1. NaN and the
// infinities print as null at every width.
TEST(JsonWriterTest, FloatWidthsAndNonFiniteValues) {
  const float inf = std::numeric_limits<float>::infinity();
  JsonWriter w;
  w.begin_array();
  w.number(0.0);
  w.number(-0.0);
  w.number(1e16);
  w.number(std::nan(""));
  w.number_widened(0.1f);
  w.number_widened(-inf);
  w.number_f32(0.1f);
  w.number_f32(2.0f);
  w.number_f32(std::nanf(""));
  w.end_array();
  EXPECT_EQ(w.text(), "[0.0,-0.0,1e+16,null,0.10000000149011612,null,0.1,2.0,null]");
}

}  // namespace
}  // namespace vorn
