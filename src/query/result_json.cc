/*
 * Writes a QueryResult as the JSON text described in its header. result_json first sizes the
 * output from row_estimate. It then writes each row through append_plain_row, falling back to
 * append_json_string and append_atom_json for rows that path declines, and ends with the metadata
 * object. Non-finite floats are written as null everywhere.
 */
#include "query/result_json.h"

#include <charconv>
#include <algorithm>
#include <cmath>
#include <string_view>

#include "util/number_format.h"

namespace vorn::query {

namespace {

template <class Int>
void append_integer(std::string& out, Int v) {
  // 24 bytes fit any 64-bit integer in decimal: 20 digits plus a sign.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void append_number(std::string& out, double v) {
  if (std::isfinite(v)) {
    append_f64(out, v);
  } else {
    out += "null";
  }
}

}  // namespace

void append_atom_json(std::string& out, const Atom& atom) {
  switch (atom.kind()) {
    // Null is a bare string with no wrapping object, so it returns before the closing brace that
    // the other kinds share.
    case Atom::Kind::Null: out += "\"Null\""; return;
    case Atom::Kind::Float:
      out += "{\"Float\":";
      append_number(out, atom.as_float());
      break;
    case Atom::Kind::Int:
      out += "{\"Int\":";
      append_integer(out, atom.as_int());
      break;
    case Atom::Kind::Text:
      out += "{\"Text\":";
      append_json_string(out, atom.as_text());
      break;
    case Atom::Kind::Bytes: {
      out += "{\"Bytes\":[";
      bool first = true;
      for (uint8_t b : atom.as_bytes()) {
        if (!first) out += ',';
        first = false;
        append_integer(out, b);
      }
      out += ']';
      break;
    }
    case Atom::Kind::Vector: {
      // The inner array holds the components, and the outer array adds the dimension count after
      // them.
      out += "{\"Vector\":[[";
      bool first = true;
      for (float f : atom.as_vector().data) {
        if (!first) out += ',';
        first = false;
        if (std::isfinite(f)) {
          append_f32(out, f);
        } else {
          out += "null";
        }
      }
      out += "],";
      append_integer(out, atom.as_vector().dims);
      out += ']';
      break;
    }
  }
  out += '}';
}

namespace {

// Room for a row's text in most cases; a longer row only makes the text grow once more.
size_t row_estimate(const ResultRow& row) {
  size_t value = 32;
  switch (row.value.kind()) {
    case Atom::Kind::Text: value += row.value.as_text().size() + row.value.as_text().size() / 8; break;
    // About four characters per byte, as in "255,".
    case Atom::Kind::Bytes: value += 4 * row.value.as_bytes().size(); break;
    case Atom::Kind::Vector: value += 16 * row.value.as_vector().data.size(); break;
    default: break;
  }
  // Adds fixed text, the key with an eighth extra for escapes, and the value. Key "t:1" with an
  // Int value gives 48 + 3 + 0 + 32 = 83 bytes.
  return 48 + row.key.size() + row.key.size() / 8 + value;
}

char* put(char* w, std::string_view text) { return std::copy(text.begin(), text.end(), w); }

// The common row, a short key that needs no escape and a number or Null value, is written
// into a local buffer and appended at once; false for any other row, which nothing then wrote.
constexpr size_t kShortKey = 64;
bool append_plain_row(std::string& out, const ResultRow& row, bool first) {
  const Atom::Kind kind = row.value.kind();
  if (row.key.size() > kShortKey || (kind != Atom::Kind::Float && kind != Atom::Kind::Int && kind != Atom::Kind::Null)) {
    return false;
  }
  char buf[kShortKey + 160];
  char* w = put(buf, first ? "{\"key\":\"" : ",{\"key\":\"");
  for (char c : row.key) {
    // A key byte that JSON would escape sends the row to the general path; the partly filled local
    // buffer is simply dropped.
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') return false;
    *w++ = c;
  }
  w = put(w, "\",\"value\":");
  switch (kind) {
    case Atom::Kind::Float:
      w = put(w, "{\"Float\":");
      w = std::isfinite(row.value.as_float()) ? write_f64(w, row.value.as_float()) : put(w, "null");
      *w++ = '}';
      break;
    case Atom::Kind::Int:
      w = put(w, "{\"Int\":");
      w = std::to_chars(w, w + 24, row.value.as_int()).ptr;
      *w++ = '}';
      break;
    default: w = put(w, "\"Null\""); break;
  }
  w = put(w, ",\"timestamp\":");
  w = std::to_chars(w, w + 24, row.timestamp).ptr;
  *w++ = '}';
  // The whole row reaches out in one append, which is what makes this path cheaper than the many
  // appends of the general one.
  out.append(buf, static_cast<size_t>(w - buf));
  return true;
}

}  // namespace

std::string result_json(const QueryResult& result) {
  // The 160 bytes cover the row array's brackets and the metadata object. The reserve is only a
  // hint, so a low estimate costs a reallocation, not correctness.
  size_t estimate = 160;
  for (const ResultRow& row : result.rows) estimate += row_estimate(row);
  std::string out;
  out.reserve(estimate);
  out += "{\"rows\":[";
  // Every row but the first is preceded by a comma, whichever path writes it.
  bool first = true;
  for (const ResultRow& row : result.rows) {
    if (append_plain_row(out, row, first)) {
      first = false;
      continue;
    }
    out += first ? "{\"key\":" : ",{\"key\":";
    first = false;
    append_json_string(out, row.key);
    out += ",\"value\":";
    append_atom_json(out, row.value);
    out += ",\"timestamp\":";
    append_integer(out, row.timestamp);
    out += '}';
  }
  const QueryMetadata& m = result.metadata;
  out += "],\"metadata\":{\"execution_time_us\":";
  append_integer(out, m.execution_time_us);
  out += ",\"rows_scanned\":";
  append_integer(out, m.rows_scanned);
  out += ",\"rows_returned\":";
  append_integer(out, m.rows_returned);
  // The closing braces of metadata and of the whole result are written with the last member.
  out += m.index_used ? ",\"index_used\":true}}" : ",\"index_used\":false}}";
  return out;
}

}  // namespace vorn::query
