// Compact JSON text (no spaces, no line breaks) written member by member, in the order the
// caller writes them. Every JSON text the library hands out is built here.
//
// Strings: '"' and '\' are escaped with a backslash; 0x08, 0x09, 0x0A, 0x0C, 0x0D become \b \t
// \n \f \r; every other byte below 0x20 becomes \u00xx (lower-case hex); everything else,
// 0x7F and non-ASCII UTF-8 included, is copied unchanged.
// Numbers: integers in plain decimal; floats through util/number_format, NaN and infinities
// as null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// Appends `text` as a quoted, escaped JSON string.
void append_json_string(std::string& out, std::string_view text);

// Builds one JSON text. The caller keeps the nesting balanced; a value written inside an object
// must be preceded by key(). Commas are placed by the writer.
class JsonWriter {
 public:
  JsonWriter() = default;

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();

  // The member name of the next value inside an object.
  void key(std::string_view name);

  void string(std::string_view text);
  void integer(int64_t v);
  void unsigned_integer(uint64_t v);
  void boolean(bool v);
  void null();
  // A 64-bit float; null when not finite.
  void number(double v);
  // A 32-bit float at its own width (shortest digits of the 32-bit value); null when not finite.
  void number_f32(float v);
  // A 32-bit float widened to 64 bits first (0.1f is written 0.10000000149011612).
  void number_widened(float v) { number(static_cast<double>(v)); }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }
  // Reserves room for `bytes` more characters.
  void reserve(size_t bytes) { out_.reserve(out_.size() + bytes); }

 private:
  // Writes the comma between values of the current container.
  void before_value();

  std::string out_;
  // One entry per open container: true until its first value is written.
  std::vector<bool> first_;
  // A key was just written: the next value follows it without a comma.
  bool after_key_ = false;
};

}  // namespace vorn
