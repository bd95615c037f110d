/*
 * Checks format_f64 and format_f32 against fixed texts and by random round trips. Finite values
 * get the shortest digits that read back exactly. Plain notation covers decimal exponents -5 to 15
 * for doubles and -6 to 12 for floats, with ".0" added to integral values. Outside that range the
 * text is exponential, with a signed, unpadded exponent. Non-finite values print as NaN, inf and
 * -inf.
 */
#include "util/number_format.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(NumberFormatTest, DoubleNotation) {
  struct Case {
    double value;
    const char* want;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-3.25, "-3.25"},
      {1000.0, "1000.0"},
      {123456.789, "123456.789"},
      {0.00025, "0.00025"},
      {0.1 + 0.2, "0.30000000000000004"},
      // The plain range ends at decimal exponents -5 and 15.
      {0.00001, "0.00001"},
      {0.0000123, "0.0000123"},
      {0.000001, "1e-6"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e+16"},
      {-1e16, "-1e+16"},
      {1.5e-7, "1.5e-7"},
      {2.5e100, "2.5e+100"},
      {1e21, "1e+21"},
      // 32-bit values widened keep every digit of the wider value.
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {static_cast<double>(1e-5f), "9.999999747378752e-6"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(format_f64(c.value), c.want);
  }
}

TEST(NumberFormatTest, FloatNotationAtItsOwnWidth) {
  struct Case {
    float value;
    const char* want;
  };
  const Case cases[] = {
      {0.1f, "0.1"},
      {-0.0f, "-0.0"},
      {0.5f, "0.5"},
      {16777216.0f, "16777216.0"},
      // The 32-bit plain range is -6..12.
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(format_f32(c.value), c.want);
  }
}

TEST(NumberFormatTest, NonFiniteValuesHaveNames) {
  EXPECT_EQ(format_f64(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(format_f64(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(format_f32(-std::numeric_limits<float>::infinity()), "-inf");
}

// Every finite value reads back bit for bit, and every text shows it is not an integer.
template <class F, class Bits>
void check_round_trips(std::string (*format)(F), uint64_t seed) {
  // Raw bit patterns reach every exponent and sign, and the fixed seed makes any failure repeat.
  std::mt19937_64 rng(seed);
  int checked = 0;
  while (checked < 20000) {
    const F value = std::bit_cast<F>(static_cast<Bits>(rng()));
    // Infinities and NaNs are skipped without counting, so exactly 20000 finite values are
    // checked.
    if (!std::isfinite(value)) continue;
    ++checked;
    const std::string text = format(value);
    F back{};
    const auto res = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(res.ec, std::errc()) << text;
    // The whole text must be consumed, not just a prefix that happens to parse.
    ASSERT_EQ(res.ptr, text.data() + text.size()) << text;
    // Comparing bits rather than values also tells -0.0 from 0.0 and catches a last digit that is
    // one ulp off.
    ASSERT_EQ(std::bit_cast<Bits>(back), std::bit_cast<Bits>(value)) << text;
    ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
  }
}

TEST(NumberFormatTest, RandomValuesReadBackExactly) {
  check_round_trips<double, uint64_t>(&format_f64, 1);
  check_round_trips<float, uint32_t>(&format_f32, 2);
}

}  // namespace
}  // namespace vorn
