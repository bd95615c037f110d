/*
 * Writes JSON text. append_json_string quotes and escapes a string, and JsonWriter appends values
 * to out_ while a stack of first-element flags decides where commas go.
 */
#include "util/json_writer.h"

#include <charconv>
#include <cmath>

#include "util/number_format.h"

namespace vorn {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the pending run of bytes copied unchanged
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Printable bytes, including bytes 0x80 and above, stay in the pending run and are copied in
    // one append.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case 0x08: out.append("\\b"); break;
      case 0x09: out.append("\\t"); break;
      case 0x0A: out.append("\\n"); break;
      case 0x0C: out.append("\\f"); break;
      case 0x0D: out.append("\\r"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
}

// A value right after key() takes no comma; otherwise each value but the first in its container
// does. begin_object, key("a"), integer(1), key("b") writes {"a":1,"b":
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

void JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  first_.push_back(true);
}

void JsonWriter::end_object() {
  out_.push_back('}');
  // The guard keeps an unmatched end from popping an empty stack; the brace is written either way.
  if (!first_.empty()) first_.pop_back();
}

void JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  first_.push_back(true);
}

void JsonWriter::end_array() {
  out_.push_back(']');
  if (!first_.empty()) first_.pop_back();
}

void JsonWriter::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
}

void JsonWriter::string(std::string_view text) {
  before_value();
  append_json_string(out_, text);
}

void JsonWriter::integer(int64_t v) {
  before_value();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void JsonWriter::unsigned_integer(uint64_t v) {
  before_value();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void JsonWriter::boolean(bool v) {
  before_value();
  out_.append(v ? "true" : "false");
}

void JsonWriter::null() {
  before_value();
  out_.append("null");
}

void JsonWriter::number(double v) {
  before_value();
  // JSON has no NaN or infinity, so those values are written as null.
  if (std::isfinite(v)) {
    append_f64(out_, v);
  } else {
    out_.append("null");
  }
}

void JsonWriter::number_f32(float v) {
  before_value();
  if (std::isfinite(v)) {
    append_f32(out_, v);
  } else {
    out_.append("null");
  }
}

}  // namespace vorn
