// Decimal text of floating-point numbers: the shortest digits that read back to the same value,
// in plain or exponent notation by the decimal exponent of the first significant digit.
//
//   plain     when the exponent lies in the width's plain range (64-bit: -5..15, 32-bit: -6..12):
//             the digits with a decimal point and at least one digit after it
//             (1.0, 1000.0, 0.00025, 1000000000000000.0)
//   exponent  otherwise: the first digit, ".rest" when there are more digits, "e", a sign and
//             the exponent without leading zeros (1e+16, 1.5e-7, 9.999999747378752e-6)
//   zero      0.0 and -0.0; a negative value starts with '-'
//
// Non-finite values have no number form; they are written as "NaN", "inf" and "-inf" here, and
// JSON writers replace them with null before they get this far.
#pragma once

#include <cstddef>
#include <string>

namespace vorn {

// Appends the shortest round-trip text of a 64-bit float to `out`.
void append_f64(std::string& out, double value);

// Appends the shortest text that reads back to the same 32-bit float (its own width: 0.1f is
// written 0.1, not with the digits of its widening).
void append_f32(std::string& out, float value);

// The same texts written at `out`, which has room for kMaxFloatText bytes; returns their end.
inline constexpr size_t kMaxFloatText = 32;
char* write_f64(char* out, double value);
char* write_f32(char* out, float value);

std::string format_f64(double value);
std::string format_f32(float value);

}  // namespace vorn
