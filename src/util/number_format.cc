#include "util/number_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace vorn {
namespace {

// Lays out the significant digits `digits` (no point, no leading zero unless the value is zero)
// whose first digit has decimal exponent `exp`.
void lay_out(std::string& out, bool negative, std::string_view digits, int exp, int plain_min, int plain_max) {
  if (negative) out.push_back('-');
  if (exp >= plain_min && exp <= plain_max) {
    if (exp < 0) {
      out.append("0.");
      out.append(static_cast<size_t>(-exp - 1), '0');
      out.append(digits);
      return;
    }
    const size_t int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out.append(digits);
      out.append(int_len - digits.size(), '0');
      out.append(".0");
    } else {
      out.append(digits.substr(0, int_len));
      out.push_back('.');
      out.append(digits.substr(int_len));
    }
    return;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits.substr(1));
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  out.append(std::to_string(exp < 0 ? -exp : exp));
}

template <class F>
void append_float(std::string& out, F value, int plain_min, int plain_max) {
  if (std::isnan(value)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(value)) {
    out.append(value < 0 ? "-inf" : "inf");
    return;
  }
  const bool negative = std::signbit(value);
  // Shortest round-trip digits in scientific form: "d[.ddd]e±XX".
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  const std::string_view sci(buf, res.ptr - buf);
  const size_t e_pos = sci.find('e');
  char digits[40];
  size_t n = 0;
  for (size_t i = 0; i < e_pos && n < sizeof digits; ++i) {
    if (sci[i] != '.') digits[n++] = sci[i];
  }
  int exp = 0;
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  lay_out(out, negative, std::string_view(digits, n), exp, plain_min, plain_max);
}

}  // namespace

void append_f64(std::string& out, double value) { append_float(out, value, -5, 15); }

void append_f32(std::string& out, float value) { append_float(out, value, -6, 12); }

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
