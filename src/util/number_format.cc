/*
 * Turns a finite float into its shortest round-trip digits and decimal exponent through
 * std::to_chars, then lays them out in plain or exponent form by the width's range. The append and
 * format functions wrap the char-buffer writers, which fill a stack buffer of kMaxFloatText bytes.
 */
#include "util/number_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace vorn {
namespace {

// Writes at `w` the significant digits `digits` (no point, no leading zero unless the value is
// zero) whose first digit has decimal exponent `exp`, and returns the end.
char* lay_out(char* w, bool negative, std::string_view digits, int exp, int plain_min, int plain_max) {
  auto put = [&](std::string_view s) { w = std::copy(s.begin(), s.end(), w); };
  if (negative) *w++ = '-';
  if (exp >= plain_min && exp <= plain_max) {
    if (exp < 0) {
      put("0.");
      // Exponent -4 with digits "25" gives "0.", three zeros, then "25": 0.00025.
      w = std::fill_n(w, -exp - 1, '0');
      put(digits);
      return w;
    }
    const size_t int_len = static_cast<size_t>(exp) + 1;
    // Digits that end before the point are padded with zeros and get ".0": digits "1" at exponent
    // 3 become 1000.0.
    if (digits.size() <= int_len) {
      put(digits);
      w = std::fill_n(w, int_len - digits.size(), '0');
      put(".0");
    } else {
      put(digits.substr(0, int_len));
      *w++ = '.';
      put(digits.substr(int_len));
    }
    return w;
  }
  *w++ = digits[0];
  if (digits.size() > 1) {
    *w++ = '.';
    put(digits.substr(1));
  }
  *w++ = 'e';
  *w++ = exp < 0 ? '-' : '+';
  // The exponent has no leading zeros because it was parsed back to an int: 1e+16, 1.5e-7.
  return std::to_chars(w, w + 8, exp < 0 ? -exp : exp).ptr;
}

template <class F>
char* write_float(char* out, F value, int plain_min, int plain_max) {
  if (std::isnan(value)) return std::copy_n("NaN", 3, out);
  if (std::isinf(value)) return value < 0 ? std::copy_n("-inf", 4, out) : std::copy_n("inf", 3, out);
  // The sign comes from the sign bit, so -0.0 keeps its '-', while the digits come from the
  // absolute value.
  const bool negative = std::signbit(value);
  // Shortest round-trip digits in scientific form: "d[.ddd]e±XX", read back without a search.
  char sci[64];
  const char* end = std::to_chars(sci, sci + sizeof sci, std::fabs(value), std::chars_format::scientific).ptr;
  const char* e = end - 1;
  while (*e != 'e') --e;
  char digits[40];
  size_t n = 0;
  digits[n++] = sci[0];
  // Skips sci[1], the point, when there is one; a single digit such as "1e+03" leaves the loop
  // empty because e is sci+1.
  for (const char* p = sci + 2; p < e && n < sizeof digits; ++p) digits[n++] = *p;
  int exp = 0;
  for (const char* p = e + 2; p < end; ++p) exp = exp * 10 + (*p - '0');
  if (e[1] == '-') exp = -exp;
  return lay_out(out, negative, std::string_view(digits, n), exp, plain_min, plain_max);
}

}  // namespace

char* write_f64(char* out, double value) { return write_float(out, value, -5, 15); }

char* write_f32(char* out, float value) { return write_float(out, value, -6, 12); }

void append_f64(std::string& out, double value) {
  char text[kMaxFloatText];
  out.append(text, static_cast<size_t>(write_f64(text, value) - text));
}

void append_f32(std::string& out, float value) {
  char text[kMaxFloatText];
  out.append(text, static_cast<size_t>(write_f32(text, value) - text));
}

std::string format_f64(double value) {
  std::string out;
  append_f64(out, value);
  return out;
}

std::string format_f32(float value) {
  std::string out;
  append_f32(out, value);
  return out;
}

}  // namespace vorn
